// A LAN without a default route (an isolated office network): the system has no route to choose
// this host's address by, so Velmo names itself by its LAN adapter's address — the desktop shows
// it, the phone link carries it — and the peers still find each other.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { lanSkipReason, startLan, until } from './harness.mjs'

describe('a LAN without a default route', { skip: lanSkipReason() }, () => {
  let lan, a, b

  before(async () => {
    lan = await startLan({ peers: 2, subnet: 98, start: false })
    ;[a, b] = lan.peers
    for (const peer of [a, b]) {
      const { code, stderr } = await lan.exec(peer, 'ip', ['route', 'del', 'default'])
      assert.equal(code, 0, stderr)
    }
    await lan.startPeer(a)
    await lan.startPeer(b)
  })

  after(async () => {
    await lan?.close()
  })

  test("each peer is named by its adapter's address and finds the other", async () => {
    assert.equal((await lan.call(a, 'Init')).ip, a.ip)
    assert.equal((await lan.call(b, 'Init')).ip, b.ip)
    assert.match(await lan.call(a, 'GetPhoneLink'), new RegExp(`^http://${a.ip.replaceAll('.', '\\.')}:35287/`))
    await until(async () => (await lan.call(b, 'GetHostList', '')).some((h) => h.ip === a.ip), {
      timeoutMs: 15000,
      what: 'B to list A',
    })
  })
})
