// Presence over real multicast: a rename reaches every other peer, a peer that closes leaves
// every host list, and a peer that starts again is found again, with the name it kept.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { lanSkipReason, startLan, until } from './harness.mjs'
import { protocol } from './protocol.mjs'

describe('presence of peers on one LAN', { skip: lanSkipReason() }, () => {
  let lan, a, b, c

  // Every host a peer lists, by address: {nick, shareCount}.
  const hostsOf = async (peer) =>
    Object.fromEntries((await lan.call(peer, 'GetHostList', '')).map((h) => [h.ip, { nick: h.nick, shareCount: h.shareCount }]))
  const waitForHosts = (peer, predicate, what) =>
    until(async () => predicate(await hostsOf(peer)), { timeoutMs: 10000, what: `${peer.name}: ${what}` })

  before(async () => {
    lan = await startLan({ peers: 3, subnet: 81 })
    for (const peer of lan.peers) await lan.call(peer, 'Init')
    ;[a, b, c] = lan.peers
    for (const peer of lan.peers) {
      await waitForHosts(peer, (hosts) => Object.keys(hosts).length === 3, 'all three peers listed')
    }
  })

  after(async () => {
    await lan?.close()
  })

  test('a rename reaches the other peers as an event and in their host lists', async () => {
    const name = '会议室电脑 A'
    const since = [b, c].map((peer) => lan.events(peer).length)
    assert.equal(await lan.call(a, 'EditHostName', name), null)
    assert.equal((await lan.call(a, 'GetLocalInfo')).nick, name)
    for (const [i, peer] of [b, c].entries()) {
      const event = await lan.waitForEvent(peer, protocol.kEventEditHostName, (data) => data.ip === a.ip, 10000, { since: since[i] })
      assert.deepEqual(event.data, { ip: a.ip, nick: name })
      assert.equal((await hostsOf(peer))[a.ip].nick, name)
      // The host search finds it under its new name.
      const found = await lan.call(peer, 'GetHostList', '会议室电脑')
      assert.deepEqual(found.map((h) => h.ip), [a.ip])
    }
    // The same name again changes nothing and sends nothing.
    const before = lan.events(b).length
    assert.equal(await lan.call(a, 'EditHostName', name), null)
    // An empty name is refused.
    await assert.rejects(lan.call(a, 'EditHostName', ''), /电脑名称不能为空。/)
    // A later message from a proves the repeated rename would have arrived by now.
    await lan.call(a, 'SyncHost')
    await lan.waitForEvent(b, protocol.kEventHostJoinGroup, (data) => data.ip === a.ip, 10000, { since: before })
    assert.equal(lan.events(b).slice(before).filter((e) => e.name === protocol.kEventEditHostName).length, 0)
  })

  test('a peer that closes is removed everywhere, and found again when it starts again', async () => {
    const since = [a, b].map((peer) => lan.events(peer).length)
    await lan.stopPeer(c)
    for (const [i, peer] of [a, b].entries()) {
      const event = await lan.waitForEvent(peer, protocol.kEventHostLeaveGroup, (data) => data === c.ip, 10000, { since: since[i] })
      assert.equal(event.data, c.ip)
      const hosts = await hostsOf(peer)
      assert.equal(hosts[c.ip], undefined, `${peer.name} no longer lists ${c.name}`)
      assert.deepEqual(Object.keys(hosts).sort(), [a.ip, b.ip].sort())
    }

    const again = [a, b].map((peer) => lan.events(peer).length)
    await lan.startPeer(c)
    await lan.call(c, 'Init')
    for (const [i, peer] of [a, b].entries()) {
      const event = await lan.waitForEvent(peer, protocol.kEventHostJoinGroup, (data) => data.ip === c.ip, 10000, { since: again[i] })
      assert.equal(event.data.ip, c.ip)
    }
    // The newcomer learns both others, with a's new name, from their posts.
    await waitForHosts(c, (hosts) => Object.keys(hosts).length === 3, 'all three peers listed again')
    assert.equal((await hostsOf(c))[a.ip].nick, '会议室电脑 A')
  })

  test('a renamed peer keeps its name across a restart', async () => {
    const since = [b, c].map((peer) => lan.events(peer).length)
    await lan.stopPeer(a)
    for (const [i, peer] of [b, c].entries()) {
      await lan.waitForEvent(peer, protocol.kEventHostLeaveGroup, (data) => data === a.ip, 10000, { since: since[i] })
    }
    const again = [b, c].map((peer) => lan.events(peer).length)
    await lan.startPeer(a)
    const init = await lan.call(a, 'Init')
    assert.equal(init.nick, '会议室电脑 A')
    for (const [i, peer] of [b, c].entries()) {
      const event = await lan.waitForEvent(peer, protocol.kEventHostJoinGroup, (data) => data.ip === a.ip, 10000, { since: again[i] })
      assert.equal(event.data.nick, '会议室电脑 A')
    }
  })
})
