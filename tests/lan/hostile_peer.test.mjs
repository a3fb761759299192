// A peer that lies, stalls or floods (tests/lan/fake_peer.mjs in its own namespace) must not
// get a real velmo to misfile a host, stop applying other peers' messages, or grow without
// bound; and a velmo never files itself as another host.
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { closeSync, openSync, readFileSync, writeSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { fileURLToPath } from 'node:url'
import { lanSkipReason, startLan, until } from './harness.mjs'
import { protocol } from './protocol.mjs'

const PACKET_KEY = 'h7#Qm2$Lp9!Xr4&Tz8*Wn5@V'
const SIGN_KEY = 'Hx3!pQ7#rT9$wE2&y'
const MiB = 1 << 20
const here = fileURLToPath(new URL('.', import.meta.url))
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms))

// Peak resident memory of a process, in bytes (VmHWM of /proc/<pid>/status).
function peakMemory(pid) {
  const match = /^VmHWM:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))
  assert.ok(match, `VmHWM of ${pid}`)
  return Number(match[1]) * 1024
}

describe('a hostile peer', { skip: lanSkipReason() }, () => {
  let lan, target, fakeNs, honest, fake
  let acknowledged = 0

  // Sends one command to the fake peer and waits until it has been carried out.
  async function tell(line) {
    const want = ++acknowledged
    fake.process.stdin.write(`${line}\n`)
    await until(() => fake.lines.filter((l) => l.startsWith('ok ') || l.startsWith('failed ')).length >= want, {
      timeoutMs: 30000,
      what: `the fake peer to carry out "${line.slice(0, 40)}"`,
    })
    const last = fake.lines.filter((l) => l.startsWith('ok ') || l.startsWith('failed '))[want - 1]
    assert.ok(last.startsWith('ok '), last)
  }
  const hostsOf = async (peer) =>
    Object.fromEntries((await lan.call(peer, 'GetHostList', '')).map((h) => [h.ip, { nick: h.nick, shareCount: h.shareCount }]))
  const syncFailures = () => target.logText().split('\n').filter((line) => line.includes('同步数据错误')).length

  before(async () => {
    lan = await startLan({ peers: 3, subnet: 84, start: false })
    ;[target, fakeNs, honest] = lan.peers
    const args = ['--packet-key', PACKET_KEY, '--sign-key', SIGN_KEY]
    await lan.startPeer(target, { args })
    await lan.startPeer(honest, { args })
    await lan.call(target, 'Init')
    await lan.call(honest, 'Init')
    await until(async () => Object.keys(await hostsOf(target)).length === 2, { timeoutMs: 15000, what: 'the two real peers to meet' })
    fake = lan.spawnIn(fakeNs, process.execPath, [join(here, 'fake_peer.mjs'), fakeNs.ip, PACKET_KEY], {
      stdio: ['pipe', 'pipe', 'inherit'],
    })
    fake.process.stdin.on('error', () => {})
    await fake.waitForLine(/^ready$/, 15000, 'the fake peer')
  })

  after(async () => {
    await lan?.close()
  })

  test("a sync reply naming another host's address is filed under the address it came from", async () => {
    const before = await hostsOf(target)
    const forged = {
      code: 0,
      msg: '',
      data: {
        nick: 'forged',
        ip: honest.ip,
        share: [{ shareId: 9, title: 'evil.exe', ext: '.exe', size: 1, expireTime: 0, ip: honest.ip }],
      },
    }
    await tell(`answer ${JSON.stringify(forged)}`)
    const since = lan.events(target).length
    await tell('join')
    await lan.waitForEvent(target, protocol.kEventHostJoinGroup, (data) => data.ip === fakeNs.ip, 10000, { since })
    const hosts = await hostsOf(target)
    assert.deepEqual(hosts[honest.ip], before[honest.ip], 'the honest peer keeps its entry')
    assert.deepEqual(hosts[fakeNs.ip], { nick: 'forged', shareCount: '1' })
    const listed = await lan.call(target, 'GetHostShareList', 'evil', [], 10, 0)
    assert.deepEqual(listed.downLoadHistory.map((h) => h.share.ip), [fakeNs.ip], 'a download would go to the sender')
  })

  test('forty stalled joins hold up nothing: renames sent right after are applied within 1 s', async () => {
    // A join within a second of a successful exchange with its sender is coalesced with it.
    await sleep(1500)
    await tell('stall')
    await tell('join 40')
    const sent = Date.now()
    const since = lan.events(target).length
    await tell('rename after the joins')
    const fromFake = await lan.waitForEvent(target, protocol.kEventEditHostName, (data) => data.ip === fakeNs.ip, 5000, { since })
    assert.equal(fromFake.data.nick, 'after the joins')
    assert.ok(fromFake.at - sent < 1000, `the fake peer's rename took ${fromFake.at - sent} ms`)

    const renamedAt = Date.now()
    await lan.call(honest, 'EditHostName', '诚实的电脑')
    const fromHonest = await lan.waitForEvent(target, protocol.kEventEditHostName, (data) => data.ip === honest.ip, 5000, { since })
    assert.ok(fromHonest.at - renamedAt < 1000, `the honest peer's rename took ${fromHonest.at - renamedAt} ms`)
    // The stalled exchange ends at its time limit, once.
    const failures = syncFailures()
    await until(() => syncFailures() > failures, { timeoutMs: 10000, what: 'the stalled exchange to time out' })
    await sleep(1000)
    assert.equal(syncFailures(), failures + 1, 'one exchange for forty joins from one address')
  })

  test('a join answered with 300 MiB leaves memory bounded and the host list unchanged', async () => {
    const before = await hostsOf(target)
    const peak = peakMemory(target.velmo.pid)
    for (const shape of ['nested', 'shares']) {
      const failures = syncFailures()
      await tell(`${shape} 300`)
      await tell('join')
      await until(() => syncFailures() > failures, { timeoutMs: 30000, what: `the ${shape} reply to be refused` })
      const growth = peakMemory(target.velmo.pid) - peak
      assert.ok(growth < 64 * MiB, `${shape}: peak memory grew by ${(growth / MiB).toFixed(1)} MiB`)
    }
    assert.deepEqual(await hostsOf(target), before)
    assert.ok(target.velmo.running)
  })

  test('a signed sync with a 200 MB nick leaves memory bounded and is not stored', async () => {
    const before = await hostsOf(target)
    const peak = peakMemory(target.velmo.pid)
    const file = join(fakeNs.dir, 'huge-nick.json')
    const fd = openSync(file, 'w')
    writeSync(fd, '{"nick":"')
    const block = Buffer.alloc(MiB, 'n')
    for (let i = 0; i < 200; i++) writeSync(fd, block)
    writeSync(fd, '","ip":"","share":null}')
    closeSync(fd)
    const time = Math.floor(Date.now() / 1000)
    const sign = createHash('md5').update(`${time}${SIGN_KEY}`).digest('hex')
    await lan.exec(fakeNs, 'curl', [
      '-s', '-o', '/dev/null', '--max-time', '60', '-H', `${protocol.kHeaderSign}: ${sign}`, '-H', `${protocol.kHeaderClientTime}: ${time}`,
      '--data-binary', `@${file}`, `http://${target.ip}:${protocol.kApiPort}${protocol.kPathSync}`,
    ], { timeoutMs: 90000 })
    const growth = peakMemory(target.velmo.pid) - peak
    assert.ok(growth < 64 * MiB, `peak memory grew by ${(growth / MiB).toFixed(1)} MiB`)
    assert.deepEqual(await hostsOf(target), before)
  })

  test("SyncHostShare refuses this host's own addresses", async () => {
    const before = await hostsOf(target)
    for (const address of ['127.0.0.1', '127.0.0.2']) {
      const reply = await lan.reply(target, 'SyncHostShare', [address])
      assert.match(reply.error ?? '', /本机/, address)
    }
    // The registry address itself is this host: nothing to do, no error.
    assert.deepEqual(await lan.reply(target, 'SyncHostShare', [target.ip]), { result: null })
    assert.deepEqual(await hostsOf(target), before)
  })
})
