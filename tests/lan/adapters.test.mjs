// Adapters that come and go while a peer runs, and a peer limited to chosen adapters.
//
//   main LAN 10.<K>.0.0/24 (the harness's switch) ── A ── eth1: 10.201.0.10/24 ── C (10.201.0.13)
//
// C is on the second subnet only, so it can know of A only through A's second adapter.
import assert from 'node:assert/strict'
import { readFileSync, mkdirSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before, describe, test } from 'node:test'
import { lanSkipReason, startLan, until } from './harness.mjs'

const A_SECOND = '10.201.0.10'
const C_SECOND = '10.201.0.13'
const here = dirname(fileURLToPath(import.meta.url))

// Takes C off the main LAN: no address, link down, no route.
async function onlyOnSecondSubnet(lan, c) {
  for (const args of [['addr', 'flush', 'dev', 'eth0'], ['link', 'set', 'eth0', 'down']]) {
    const { code, stderr } = await lan.exec(c, 'ip', args)
    assert.equal(code, 0, `ip ${args.join(' ')}: ${stderr}`)
  }
}

async function ipIn(lan, peer, ...args) {
  const { code, stderr } = await lan.exec(peer, 'ip', args)
  assert.equal(code, 0, `ip ${args.join(' ')} in ${peer.name}: ${stderr}`)
}

const lists = async (lan, peer, ip) => (await lan.call(peer, 'GetHostList', '')).some((h) => h.ip === ip)
const phoneAddresses = async (lan, peer) => (await lan.call(peer, 'GetPhoneLinks')).map((l) => `${l.adapter} ${l.ip}`)

describe('an adapter added while running', { skip: lanSkipReason() }, () => {
  let lan, a, c

  const inPeer = async (peer, args) => {
    const { code, stdout, stderr } = await lan.exec(peer, lan.binary, args, { timeoutMs: 60000, env: { VELMO_DATA_DIR: peer.dataDir } })
    assert.equal(code, 0, `${args.join(' ')}: ${stderr}`)
    return stdout
  }

  before(async () => {
    lan = await startLan({ peers: 2, subnet: 95, start: false })
    ;[a, c] = lan.peers
    await onlyOnSecondSubnet(lan, c)
    // The link to A is made inside C, its other end waiting there until it is moved into A.
    await ipIn(lan, c, 'link', 'add', 'eth1', 'type', 'veth', 'peer', 'name', 'toa')
    await ipIn(lan, c, 'addr', 'add', `${C_SECOND}/24`, 'dev', 'eth1')
    await ipIn(lan, c, 'link', 'set', 'eth1', 'up')
    await lan.startPeer(a)
    await lan.startPeer(c)
    await lan.call(a, 'Init')
    await lan.call(c, 'Init')
  })

  after(async () => {
    await lan?.close()
  })

  test('is joined: a peer there finds this host, downloads from it and the QR list gains it; the chosen adapters hold; removing it drops it', async () => {
    assert.deepEqual(await phoneAddresses(lan, a), [`eth0 ${a.ip}`])
    assert.equal(await lists(lan, c, A_SECOND), false)
    const file = join(a.dir, 'notes.txt')
    writeFileSync(file, 'from A over its new adapter\n')
    await inPeer(a, ['share', file])

    await ipIn(lan, c, 'link', 'set', 'toa', 'netns', a.ns)
    await ipIn(lan, a, 'link', 'set', 'toa', 'name', 'eth1')
    await ipIn(lan, a, 'addr', 'add', `${A_SECOND}/24`, 'dev', 'eth1')
    await ipIn(lan, a, 'link', 'set', 'eth1', 'up')

    // A announces itself on the new link: C, which started before it, finds A there.
    await until(() => lists(lan, c, A_SECOND), { timeoutMs: 15000, intervalMs: 250, what: 'C to find A on the new adapter' })
    const gained = await lan.waitForEvent(a, 'LanAddresses', (payload) => payload.some((entry) => entry.ip === A_SECOND), 15000)
    assert.deepEqual(await phoneAddresses(lan, a), [`eth0 ${a.ip}`, `eth1 ${A_SECOND}`])
    assert.equal((await lan.call(a, 'GetLocalInfo')).ip, a.ip, "A's own address stays")

    const folder = join(c.dir, 'downloads')
    mkdirSync(folder, { recursive: true })
    await inPeer(c, ['get', 'notes.txt', '-o', folder, '--host', A_SECOND])
    assert.equal(readFileSync(join(folder, 'notes.txt'), 'utf8'), 'from A over its new adapter\n')

    // The adapters chosen in the settings hold within a few seconds, without a restart.
    const waitForAddresses = (expected, what) =>
      until(async () => JSON.stringify(await phoneAddresses(lan, a)) === JSON.stringify(expected), { timeoutMs: 15000, intervalMs: 250, what })
    await inPeer(a, ['settings', 'set', 'adapters', 'eth0'])
    await waitForAddresses([`eth0 ${a.ip}`], 'A to keep to the chosen adapter')
    const hasSecond = (payload) => payload.some((entry) => entry.ip === A_SECOND)
    const limited = await lan.waitForEvent(a, 'LanAddresses', (payload) => !hasSecond(payload), 15000, { since: gained.index + 1 })
    await inPeer(a, ['settings', 'set', 'adapters', ''])
    await waitForAddresses([`eth0 ${a.ip}`, `eth1 ${A_SECOND}`], 'A to use every adapter again')
    const regained = await lan.waitForEvent(a, 'LanAddresses', hasSecond, 15000, { since: limited.index + 1 })

    await ipIn(lan, a, 'link', 'del', 'eth1')
    await until(async () => !(await phoneAddresses(lan, a)).includes(`eth1 ${A_SECOND}`), {
      timeoutMs: 15000,
      intervalMs: 250,
      what: "the gone adapter to leave A's QR list",
    })
    await lan.waitForEvent(a, 'LanAddresses', (payload) => !hasSecond(payload), 15000, { since: regained.index + 1 })
  })
})

describe('a peer limited to one adapter', { skip: lanSkipReason() }, () => {
  let lan, a, b, c, listener

  before(async () => {
    lan = await startLan({ peers: 3, subnet: 94, start: false })
    ;[a, b, c] = lan.peers
    await onlyOnSecondSubnet(lan, c)
    await ipIn(lan, a, 'link', 'add', 'eth1', 'type', 'veth', 'peer', 'name', 'eth1', 'netns', c.ns)
    await ipIn(lan, a, 'addr', 'add', `${A_SECOND}/24`, 'dev', 'eth1')
    await ipIn(lan, a, 'link', 'set', 'eth1', 'up')
    await ipIn(lan, c, 'addr', 'add', `${C_SECOND}/24`, 'dev', 'eth1')
    await ipIn(lan, c, 'link', 'set', 'eth1', 'up')
    listener = lan.spawnIn(c, process.execPath, [join(here, 'group_listener.mjs'), C_SECOND])
    await listener.waitForLine(/^ready$/, 10000, 'the group listener on the second subnet')
    await lan.startPeer(a, { args: ['--interface', 'eth0'] })
    await lan.startPeer(b)
    await lan.startPeer(c)
    for (const peer of [a, b, c]) await lan.call(peer, 'Init')
  })

  after(async () => {
    await lan?.close()
  })

  test('--interface: found on the chosen subnet, neither found nor heard on the other', async () => {
    await until(() => lists(lan, b, a.ip), { timeoutMs: 15000, intervalMs: 250, what: 'B to find A on the chosen adapter' })
    // Past the first repeat of A's join (3 s after Init) and C's own joins.
    await new Promise((ok) => setTimeout(ok, 5000))
    assert.equal(await lists(lan, c, A_SECOND), false, 'C does not know A')
    const heard = listener.lines.filter((line) => line.startsWith('from '))
    assert.ok(heard.includes(`from ${C_SECOND}`), `the listener hears the second subnet (${heard})`)
    assert.deepEqual(heard.filter((line) => line !== `from ${C_SECOND}`), [], 'nothing from A on the second subnet')
    assert.deepEqual(await phoneAddresses(lan, a), [`eth0 ${a.ip}`])
  })

  test('--interface naming no adapter of this computer is refused at once', async () => {
    const { code, stderr } = await lan.exec(a, lan.binary, ['--headless', '--interface', 'eth9,wlan7'], {
      env: { VELMO_DATA_DIR: join(a.dir, 'unused-data') },
    })
    assert.equal(code, 2, stderr)
    assert.match(stderr, /--interface: no network adapter named eth9, wlan7 \(this computer has: .*eth0.*\)/)
  })
})
