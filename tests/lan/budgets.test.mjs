// Limits in total, not only per item: eight other machines sending large valid host records
// every second, and thirty-two huge sync bodies without a length at once, leave the peer's
// peak memory bounded and its small hosts and its own record listed.
import assert from 'node:assert/strict'
import { readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { lanSkipReason, startLan } from './harness.mjs'
import { protocol } from './protocol.mjs'
import { addAddresses, signedArgs, smallRecord, syncFrom, writeEndlessRecord, writeLargeRecord } from './record_senders.mjs'

const SIGN_KEY = 'Budget!Key#202612'
const MiB = 1 << 20
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms))

const peakMemory = (pid) => Number(/^VmHWM:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024
// Starts the peak over from what the process holds now.
const resetPeakMemory = (pid) => writeFileSync(`/proc/${pid}/clear_refs`, '5')

describe('budgets in total', { skip: lanSkipReason() }, () => {
  let lan, server, senders, small

  const hostList = async () => (await lan.call(server, 'GetHostList', '')).map((host) => host.ip)
  async function listedBySignedHost() {
    const { stdout } = await lan.exec(senders, 'curl', ['-s', '--max-time', '20', '-X', 'POST', '--data-binary', '',
      ...signedArgs(SIGN_KEY), `http://${server.ip}:${protocol.kApiPort}${protocol.kPathHost}`], { timeoutMs: 30000 })
    return Object.keys(JSON.parse(stdout).data.host)
  }
  function assertSmallHostsAndSelfListed(listed, what) {
    for (const address of [...small, server.ip]) assert.ok(listed.includes(address), `${what} lists ${address}`)
  }

  before(async () => {
    lan = await startLan({ peers: 2, subnet: 89, start: false })
    ;[server, senders] = lan.peers
    await lan.startPeer(server, { args: ['--sign-key', SIGN_KEY] })
    await lan.call(server, 'Init')
    small = await addAddresses(lan, senders, 120, 20)
    for (const [i, from] of small.entries()) {
      const { status, reply } = await syncFrom(lan, senders, server, from, smallRecord(`small-${i}`), { signKey: SIGN_KEY })
      assert.equal(status, 200, from)
      assert.equal(reply.code, 0, `${from}: ${JSON.stringify(reply)}`)
    }
  })

  after(async () => {
    await lan?.close()
  })

  test('eight senders of 59 MiB records every second evict no small host and leave memory bounded', async (t) => {
    const large = await addAddresses(lan, senders, 100, 8)
    const file = join(senders.dir, 'large.json')
    writeLargeRecord(file)
    resetPeakMemory(server.velmo.pid)
    const before = peakMemory(server.velmo.pid)
    for (let round = 0; round < 3; round++) {
      const replies = await Promise.all(large.map((from) => syncFrom(lan, senders, server, from, { file }, { signKey: SIGN_KEY })))
      // Taken in, or turned away for the budget before the body is read: never misread.
      for (const { status, reply } of replies) {
        assert.equal(status, 200)
        assert.ok(reply.code === 0 || reply.msg === '主机繁忙，请稍后再试。', JSON.stringify(reply).slice(0, 200))
      }
      await sleep(1000)
    }
    const growth = peakMemory(server.velmo.pid) - before
    t.diagnostic(`peak memory grew by ${(growth / MiB).toFixed(1)} MiB`)
    assert.ok(growth < 256 * MiB, `peak memory grew by ${(growth / MiB).toFixed(1)} MiB`)
    assertSmallHostsAndSelfListed(await hostList(), 'the host list')
    assertSmallHostsAndSelfListed(await listedBySignedHost(), 'signed /host')
  })

  test('thirty-two 300 MB sync bodies without a length at once are refused and leave memory bounded', async (t) => {
    const from = await addAddresses(lan, senders, 150, 4)
    const file = join(senders.dir, 'endless.json')
    writeEndlessRecord(file, 300 * 1000 * 1000)
    resetPeakMemory(server.velmo.pid)
    const before = peakMemory(server.velmo.pid)
    const replies = await Promise.all(Array.from({ length: 32 }, (_, i) =>
      syncFrom(lan, senders, server, from[i % from.length], { file }, { signKey: SIGN_KEY, chunked: true, timeoutMs: 240000 })))
    const counts = {}
    for (const { status, reply } of replies) {
      const what = status === 200 ? reply.msg : String(status)
      counts[what] = (counts[what] ?? 0) + 1
    }
    t.diagnostic(`replies: ${JSON.stringify(counts)}`)
    for (const { status, reply } of replies) {
      // Over the body limit (413), or out of room (the busy answer): never taken.
      assert.ok(status === 413 || (status === 200 && reply.code !== 0), `${status} ${JSON.stringify(reply).slice(0, 200)}`)
    }
    const growth = peakMemory(server.velmo.pid) - before
    t.diagnostic(`peak memory grew by ${(growth / MiB).toFixed(1)} MiB`)
    assert.ok(growth < 256 * MiB, `peak memory grew by ${(growth / MiB).toFixed(1)} MiB`)
    assertSmallHostsAndSelfListed(await hostList(), 'the host list')
    assert.ok(!(await hostList()).some((address) => from.includes(address)), 'no endless record is listed')
  })
})
