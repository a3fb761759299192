// A join that is lost, or that the others cannot answer at first, is recovered without any
// command: the newcomer sends its join again a few seconds after Init, and every peer that
// hears the repeat exchanges records with it.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { lanSkipReason, run, startLan, until } from './harness.mjs'
import { protocol } from './protocol.mjs'

describe('recovering a lost join', { skip: lanSkipReason() }, () => {
  let lan, a, b, c

  const hostsOf = async (peer) => (await lan.call(peer, 'GetHostList', '')).map((h) => h.ip).sort()
  const fullMesh = async () => {
    const everyone = lan.peers.map((peer) => peer.ip).sort()
    for (const peer of lan.peers) {
      if (JSON.stringify(await hostsOf(peer)) !== JSON.stringify(everyone)) return false
    }
    return true
  }
  // Waits until a and b have exchanged records with c because of a join from c.
  async function joinedByC(since, timeoutMs) {
    for (const [i, peer] of [a, b].entries()) {
      await lan.waitForEvent(peer, protocol.kEventHostJoinGroup, (data) => data.ip === c.ip, timeoutMs, { since: since[i] })
    }
  }
  before(async () => {
    lan = await startLan({ peers: 3, subnet: 85 })
    ;[a, b, c] = lan.peers
    await lan.call(a, 'Init')
    await lan.call(b, 'Init')
    await until(async () => (await hostsOf(a)).length === 2, { timeoutMs: 15000, what: 'a and b to meet' })
  })

  after(async () => {
    await lan?.close()
  })

  // Runs `ip args` in the switch namespace.
  async function onSwitch(...args) {
    const { code, stderr } = await run('ip', ['-n', lan.switchNs, ...args])
    assert.equal(code, 0, stderr)
  }

  test("a peer whose switch port is detached while it runs Init is known both ways within 20 s", async () => {
    const since = [a, b].map((peer) => lan.events(peer).length)
    await onSwitch('link', 'set', `port${c.index}`, 'nomaster')
    try {
      await lan.call(c, 'Init') // its join goes nowhere
      await new Promise((ok) => setTimeout(ok, 500))
      assert.deepEqual(await hostsOf(c), [c.ip], 'c knows nobody yet')
    } finally {
      await onSwitch('link', 'set', `port${c.index}`, 'master', 'br0')
    }
    const reattached = Date.now()
    await joinedByC(since, 20000)
    await until(fullMesh, { timeoutMs: 20000, what: 'a full mesh' })
    assert.ok(Date.now() - reattached < 20000, `full mesh ${Date.now() - reattached} ms after reattaching`)
  })

  test('a join the others cannot answer at first still ends in a full mesh', async () => {
    // c starts again; for its first 7 s its replies to a and b are refused by its own routing
    // table, so every exchange they start with it then fails (after the 5 s time limit).
    await lan.stopPeer(c)
    await until(async () => (await hostsOf(a)).length === 2, { timeoutMs: 10000, what: 'c to leave' })
    await lan.startPeer(c)
    const block = (verb) => Promise.all([a, b].map((peer) => lan.exec(c, 'ip', ['route', verb, 'prohibit', `${peer.ip}/32`])))
    const added = await block('add')
    for (const { code, stderr } of added) assert.equal(code, 0, stderr)
    const since = [a, b].map((peer) => lan.events(peer).length)
    const started = Date.now()
    try {
      await lan.call(c, 'Init')
      await new Promise((ok) => setTimeout(ok, 7000))
      assert.deepEqual(await hostsOf(c), [c.ip], 'no exchange has succeeded while c could not answer')
      assert.match(a.logText(), /同步数据错误/)
    } finally {
      await block('del')
    }
    await joinedByC(since, 30000)
    await until(fullMesh, { timeoutMs: 30000, what: 'a full mesh' })
    assert.ok(Date.now() - started < 35000)
  })
})
