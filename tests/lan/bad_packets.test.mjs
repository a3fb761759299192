// Hostile and broken multicast datagrams sent from inside one peer's namespace must change
// nothing on the other peers and must not bring any of them down; a well-formed datagram from
// the same sender, sent last, is accepted, which proves the sender reaches them.
//
// Datagram layout (every integer 8-byte two's-complement little-endian):
//   0 Type(1)  1 Time(8)  9 Sign(16) = MD5(Type | Time | Length | 24 key bytes)  25 Length(8)
//   kind 3 body: 33 ShareId(8)  41 Ext(32, zero padded)  73 Size(8)  81 ExpireTime(8)  89 Title
//   kind 5 body: 33 nickname (Length bytes)
import assert from 'node:assert/strict'
import { createHash, randomBytes } from 'node:crypto'
import { writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { lanSkipReason, startLan, until } from './harness.mjs'
import { protocol } from './protocol.mjs'

const PACKET_KEY = 'k7#Qm2$Lp9!Xr4&Tz8*Wn5@V'
const OTHER_KEY = 'a1#Bc2$De3!Fg4&Hi5*Jk6@L'

const int64 = (value) => {
  const bytes = Buffer.alloc(8)
  bytes.writeBigInt64LE(BigInt(value))
  return bytes
}
const nowSeconds = () => Math.floor(Date.now() / 1000)

// The 33-byte header of a datagram of `type` whose variable text is `length` bytes.
function header(type, { time = nowSeconds(), length = 0, key = PACKET_KEY } = {}) {
  const sign = createHash('md5')
    .update(Buffer.concat([Buffer.from([type]), int64(time), int64(length), Buffer.from(key, 'latin1')]))
    .digest()
  return Buffer.concat([Buffer.from([type]), int64(time), sign, int64(length)])
}
const rename = (nick, options = {}) => {
  const text = Buffer.from(nick, 'utf8')
  return Buffer.concat([header(5, { length: text.length, ...options }), text])
}
const leave = (options = {}) => header(2, options)
// A kind-3 datagram; `length` may lie about the title's size, `cut` ends the datagram early.
function newShare(title, { length, cut, ...options } = {}) {
  const text = Buffer.from(title, 'utf8')
  const ext = Buffer.alloc(32)
  ext.write('.txt')
  const whole = Buffer.concat([
    header(3, { length: length ?? text.length, ...options }),
    int64(424242), ext, int64(1000), int64(0), text,
  ])
  return cut === undefined ? whole : whole.subarray(0, cut)
}

// Sends the datagrams in `file` (each preceded by its 16-bit little-endian size) to the group,
// one after another, out of the namespace's own address.
const SENDER = `
const dgram = require('node:dgram')
const fs = require('node:fs')
const [file, address] = process.argv.slice(1)
const data = fs.readFileSync(file)
const socket = dgram.createSocket({ type: 'udp4', reuseAddr: true })
socket.bind(0, address, async () => {
  socket.setMulticastInterface(address)
  let sent = 0
  for (let at = 0; at < data.length; ) {
    const size = data.readUInt16LE(at)
    const datagram = data.subarray(at + 2, at + 2 + size)
    at += 2 + size
    await new Promise((ok, fail) => socket.send(datagram, ${protocol.kMulticastPort}, '${protocol.kMulticastGroup}', (err) => (err ? fail(err) : ok())))
    sent++
  }
  console.log('sent ' + sent)
  socket.close()
})
`

describe('bad multicast packets', { skip: lanSkipReason() }, () => {
  let lan, targets, sender
  let batch = 0

  async function send(datagrams) {
    const file = join(sender.dir, `datagrams-${++batch}.bin`)
    writeFileSync(file, Buffer.concat(datagrams.flatMap((d) => [Buffer.from([d.length & 0xff, d.length >> 8]), d])))
    const { code, stdout, stderr } = await lan.exec(sender, process.execPath, ['-e', SENDER, file, sender.ip], { timeoutMs: 60000 })
    assert.equal(code, 0, stderr)
    assert.equal(stdout.trim(), `sent ${datagrams.length}`)
  }
  const hostsOf = async (peer) =>
    Object.fromEntries((await lan.call(peer, 'GetHostList', '')).map((h) => [h.ip, { nick: h.nick, shareCount: h.shareCount }]))

  before(async () => {
    lan = await startLan({ peers: 3, subnet: 82, velmo: { args: ['--packet-key', PACKET_KEY] } })
    for (const peer of lan.peers) await lan.call(peer, 'Init')
    targets = lan.peers.slice(0, 2)
    sender = lan.peers[2]
    for (const peer of lan.peers) {
      await until(async () => Object.keys(await hostsOf(peer)).length === 3, {
        timeoutMs: 10000,
        what: `${peer.name} to list all three peers`,
      })
    }
  })

  after(async () => {
    await lan?.close()
  })

  test('forged, stale, truncated and random datagrams change nothing; a good one does', async () => {
    const before = await Promise.all(targets.map(hostsOf))
    for (const hosts of before) assert.equal(Object.keys(hosts).length, 3)
    const since = targets.map((peer) => lan.events(peer).length)
    const now = nowSeconds()

    await send([
      // Signed with another packet key.
      leave({ key: OTHER_KEY }),
      rename('wrong key', { key: OTHER_KEY }),
      newShare('wrong-key.txt', { key: OTHER_KEY }),
      // Stale: 30 s old is already too old; far behind or far ahead as well.
      leave({ time: now - 30 }),
      rename('stale', { time: now - 45 }),
      newShare('stale.txt', { time: now - 31 * 60 }),
      leave({ time: now + 31 * 60 }),
      // Kind 3 with a good signature that ends before its declared title, or lies about it.
      newShare('short.txt', { length: 40 }),
      newShare('short.txt', { cut: 60 }),
      newShare('short.txt', { cut: 88, length: 0 }),
      newShare('short.txt', { length: -1 }),
      newShare('short.txt', { length: 2 ** 53 }),
      // Kind 5 that ends before its nickname.
      Buffer.concat([header(5, { length: 30 }), Buffer.from('too short')]),
      // Only part of a header.
      leave().subarray(0, 32),
    ])

    // Random bytes, half of them with a current time in place so they reach the digest check.
    const random = []
    for (let i = 0; i < 10000; i++) {
      const size = i % 100 === 0 ? 1400 + (i % 200) : Math.floor(Math.random() * 200)
      const datagram = randomBytes(size)
      if (i % 2 === 0 && size >= 33) int64(nowSeconds()).copy(datagram, 1)
      random.push(datagram)
    }
    await send(random)

    // The control: a well-formed rename from the same sender. The peers drop datagrams when
    // their handler queue is full, so it is repeated until every target has taken it.
    const control = 'control-名字'
    for (const [i, peer] of targets.entries()) {
      for (let attempt = 0; ; attempt++) {
        await send([rename(control)])
        try {
          await lan.waitForEvent(peer, protocol.kEventEditHostName, (d) => d.ip === sender.ip, 2000, { since: since[i] })
          break
        } catch (err) {
          if (attempt >= 5) throw err
        }
      }
    }

    for (const [i, peer] of targets.entries()) {
      assert.ok(peer.velmo.running, `${peer.name} still runs`)
      const expected = structuredClone(before[i])
      expected[sender.ip].nick = control
      assert.deepEqual(await hostsOf(peer), expected, `${peer.name} host list`)
      const events = lan.events(peer).slice(since[i])
      const changes = events.filter((e) => [protocol.kEventHostLeaveGroup, protocol.kEventNewShare, protocol.kEventNewShareCount, protocol.kEventDelShare].includes(e.name))
      assert.deepEqual(changes, [], `${peer.name} saw no other change`)
      for (const event of events.filter((e) => e.name === protocol.kEventEditHostName)) {
        assert.deepEqual(event.data, { ip: sender.ip, nick: control })
      }
      assert.equal((await lan.call(peer, 'GetLocalInfo')).ip, peer.ip)
    }
    assert.ok(sender.velmo.running, 'the sending peer ignores its own datagrams and still runs')
    assert.equal((await lan.call(sender, 'GetLocalInfo')).ip, sender.ip)
  })
})
