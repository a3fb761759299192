// A host added by its address is one that no announcement reaches (another subnet, a VPN):
// here B speaks another packet key, so A can neither read B's datagrams nor B A's, and only the
// signed HTTP exchange joins them. A remembers B across a restart and asks it again by itself;
// once forgotten, B stays out after the next restart. Added and removed with the command line.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { lanSkipReason, startLan, until } from './harness.mjs'

const SIGN_KEY = 'Remember-Hosts-17'

describe('hosts added by address', { skip: lanSkipReason() }, () => {
  let lan, a, b

  // The command line of A's computer.
  const velmo = (...args) => lan.exec(a, lan.binary, args, { env: { VELMO_DATA_DIR: a.dataDir } })
  const listed = async (peer, ip) => (await lan.call(peer, 'GetHostList', '')).some((h) => h.ip === ip)
  const restart = async (peer) => {
    await lan.stopPeer(peer)
    await lan.startPeer(peer)
    await lan.call(peer, 'Init')
  }

  before(async () => {
    lan = await startLan({ peers: 2, subnet: 93, start: false })
    ;[a, b] = lan.peers
    await lan.startPeer(a, { args: ['--sign-key', SIGN_KEY, '--packet-key', 'packets-of-host-a-123456'] })
    await lan.startPeer(b, { args: ['--sign-key', SIGN_KEY, '--packet-key', 'packets-of-host-b-654321'] })
    await lan.call(a, 'Init')
    await lan.call(b, 'Init')
  })

  after(async () => {
    await lan?.close()
  })

  test('are remembered across a restart and synchronised again; forgotten ones are not', async () => {
    // Without the address nothing joins them: their datagrams are unreadable to each other.
    await new Promise((resolve) => setTimeout(resolve, 3000))
    assert.equal(await listed(a, b.ip), false, 'A found B without being told its address')

    const added = await velmo('hosts', 'add', b.ip)
    assert.equal(added.code, 0, added.stderr)
    assert.ok(await listed(a, b.ip))
    assert.deepEqual(await lan.call(a, 'GetRememberedHosts'), [b.ip])

    await restart(a)
    await until(() => listed(a, b.ip), { what: 'A asking B again after its restart', timeoutMs: 20000 })
    assert.deepEqual(await lan.call(a, 'GetRememberedHosts'), [b.ip])

    const refused = await velmo('hosts', 'remove', 'not-an-address')
    assert.equal(refused.code, 4, 'a bad address is bad input')
    const removed = await velmo('--quiet', 'hosts', 'remove', b.ip)
    assert.equal(removed.code, 0, removed.stderr)
    assert.equal(removed.stdout, '')
    assert.equal(await listed(a, b.ip), false, 'a forgotten host leaves the list')
    assert.deepEqual((await lan.call(a, 'GetRememberedHosts')) ?? [], [])
    await restart(a)
    await new Promise((resolve) => setTimeout(resolve, 3000))
    assert.equal(await listed(a, b.ip), false, 'A asked a forgotten host again')
  })
})
