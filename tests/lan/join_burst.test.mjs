// A burst of joins whose exchanges can never succeed must not hide a real newcomer: joins come
// at 50/s from 200 addresses, half of them black-holed (nothing comes back from them) and half
// accepting the connection and never answering, and a velmo that joins in the middle of the
// burst is known to the target within 5 s.
import assert from 'node:assert/strict'
import { writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { fileURLToPath } from 'node:url'
import { lanSkipReason, startLan, until } from './harness.mjs'
import { protocol } from './protocol.mjs'

const PACKET_KEY = 'b8$Kq3!Zm7#Rw2&Xt5*Lp9@N'
const here = fileURLToPath(new URL('.', import.meta.url))
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms))

const BURST_SECONDS = 18
const JOINS_PER_SECOND = 50 // both senders together
const ADDRESSES_EACH = 100
const NEWCOMER_AFTER_MS = 6000 // every burst address has sent by then, most more than once

describe('a burst of joins that never answer', { skip: lanSkipReason() }, () => {
  let lan, target, newcomer, blackHoled, mute

  // `count` extra addresses for a namespace, from `first` on in the LAN's /24.
  function addresses(first, count) {
    return Array.from({ length: count }, (_, i) => `10.${lan.subnet}.0.${first + i}`)
  }
  async function addAddresses(peer, list) {
    const batch = join(peer.dir, 'addresses.batch')
    writeFileSync(batch, list.map((address) => `addr add ${address}/24 dev eth0\n`).join(''))
    const { code, stderr } = await lan.exec(peer, 'ip', ['-batch', batch])
    assert.equal(code, 0, stderr)
  }
  function flood(peer, list, extra) {
    const args = [join(here, 'join_flood.mjs'), PACKET_KEY, String(JOINS_PER_SECOND / 2), String(BURST_SECONDS), ...extra, ...list]
    return lan.spawnIn(peer, process.execPath, args, { stdio: ['ignore', 'pipe', 'inherit'] })
  }
  const syncFailures = () => target.logText().split('\n').filter((line) => line.includes('同步数据错误')).length

  before(async () => {
    lan = await startLan({ peers: 4, subnet: 87, start: false })
    ;[target, newcomer, blackHoled, mute] = lan.peers
    const args = ['--packet-key', PACKET_KEY]
    await lan.startPeer(target, { args })
    newcomer.velmoOptions = { args }
    await lan.call(target, 'Init')
    await addAddresses(blackHoled, addresses(40, ADDRESSES_EACH))
    await addAddresses(mute, addresses(140, ADDRESSES_EACH))
    // Whatever the black-holed namespace would send back to the target is refused by its own
    // routing table: the target's connection attempts to its addresses hear nothing at all.
    const { code, stderr } = await lan.exec(blackHoled, 'ip', ['route', 'add', 'prohibit', `${target.ip}/32`])
    assert.equal(code, 0, stderr)
  })

  after(async () => {
    await lan?.close()
  })

  test('a newcomer that joins 6 s into the burst is known within 5 s', async () => {
    const floods = [flood(blackHoled, addresses(40, ADDRESSES_EACH), []), flood(mute, addresses(140, ADDRESSES_EACH), ['--mute'])]
    await Promise.all(floods.map((child) => child.waitForLine(/^ready$/, 15000, 'a join flood')))
    const burstStarted = Date.now()
    // Started while the burst runs; its start-up is not what is measured, its join is.
    await sleep(NEWCOMER_AFTER_MS / 2)
    await lan.startPeer(newcomer)
    await sleep(Math.max(0, burstStarted + NEWCOMER_AFTER_MS - Date.now()))
    const since = lan.events(target).length
    const joinedAt = Date.now()
    await lan.call(newcomer, 'Init')
    const initTook = Date.now() - joinedAt
    const known = await lan.waitForEvent(target, protocol.kEventHostJoinGroup, (data) => data.ip === newcomer.ip, 20000, { since })
    const delay = known.at - joinedAt
    console.log(
      `newcomer known ${delay} ms after its Init began (Init took ${initTook} ms), ` +
        `${joinedAt - burstStarted} ms into the burst; ${syncFailures()} failed exchanges so far`,
    )
    assert.ok(delay < 5000, `the newcomer was known ${delay} ms after it joined`)

    // The burst did reach the target: exchanges with its addresses were tried and failed.
    await Promise.all(floods.map((child) => child.waitForLine(/^sent \d+$/, (BURST_SECONDS + 10) * 1000, 'the end of a join flood')))
    const sent = floods.map((child) => Number(/^sent (\d+)$/.exec(child.lines.find((line) => line.startsWith('sent ')))[1]))
    assert.ok(sent.every((count) => count >= (JOINS_PER_SECOND / 2) * BURST_SECONDS * 0.9), `joins sent: ${sent}`)
    await until(() => syncFailures() >= 2 * ADDRESSES_EACH, { timeoutMs: 15000, what: 'an exchange with every burst address to fail' })
    const hosts = (await lan.call(target, 'GetHostList', '')).map((h) => h.ip).sort()
    assert.deepEqual(hosts, [target.ip, newcomer.ip].sort(), 'the target lists itself and the newcomer only')
  })
})
