// Peers finding each other over real multicast and exchanging host records over HTTP.
import assert from 'node:assert/strict'
import { hostname } from 'node:os'
import { after, before, describe, test } from 'node:test'
import { lanSkipReason, startLan } from './harness.mjs'
import { protocol } from './protocol.mjs'

describe('peers on one LAN', { skip: lanSkipReason() }, () => {
  let lan

  before(async () => {
    lan = await startLan({ peers: 3, subnet: 78, start: false })
  })

  after(async () => {
    await lan?.close()
  })

  test('peers started one after another learn each other from the join exchange', async () => {
    const [a, b, c] = lan.peers
    for (const peer of lan.peers) {
      await lan.startPeer(peer)
      await lan.call(peer, 'Init') // Init sends the join message
    }
    const lastStart = Date.now()

    // Every peer hears of every other one: the newcomer through the records the others post
    // to it ("FindHost"), the others through the newcomer's answer ("HostJoinGroup").
    const expectations = [
      [a, protocol.kEventHostJoinGroup, b], [a, protocol.kEventHostJoinGroup, c],
      [b, protocol.kEventFindHost, a], [b, protocol.kEventHostJoinGroup, c],
      [c, protocol.kEventFindHost, a], [c, protocol.kEventFindHost, b],
    ]
    for (const [peer, name, other] of expectations) {
      const event = await lan.waitForEvent(peer, name, (data) => data.ip === other.ip, 10000)
      assert.deepEqual(
        { ip: event.data.ip, nick: event.data.nick, shareCount: event.data.shareCount },
        { ip: other.ip, nick: hostname(), shareCount: '0' },
        `${peer.name} ${name} about ${other.name}`,
      )
      assert.ok(event.at - lastStart < 2000, `${peer.name} heard of ${other.name} within 2 s`)
    }
  })
})
