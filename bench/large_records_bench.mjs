// Signed "/host" latency on a velmo peer that twenty small hosts and eight senders of large
// valid host records (about 59 MiB each, inside every per-record limit) have synced with: first
// with only the small hosts, then right after the large senders sent their records every
// second for a few rounds. Prints p50, p95 and the slowest, and velmo's peak memory growth.
// Peers come from the LAN test harness (network namespaces behind a private switch).
//
//   sudo node bench/large_records_bench.mjs [rounds of the large senders, default 5] [requests, default 200]
import { readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { startLan } from '../tests/lan/harness.mjs'
import { protocol } from '../tests/lan/protocol.mjs'
import { addAddresses, signedArgs, smallRecord, syncFrom, writeLargeRecord } from '../tests/lan/record_senders.mjs'

const [rounds = 5, requests = 200] = process.argv.slice(2).map(Number)
const SIGN_KEY = 'BenchSignKey-0005'
const client = join(fileURLToPath(new URL('.', import.meta.url)), '..', 'tests', 'lan', 'http_client.mjs')
const vmHwmMiB = (pid) => Number(/VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024
const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))]

const lan = await startLan({ peers: 3, subnet: 95, start: false })
try {
  const [server, senders, measurer] = lan.peers
  await lan.startPeer(server, { args: ['--sign-key', SIGN_KEY] })
  await lan.call(server, 'Init')
  const small = await addAddresses(lan, senders, 120, 20)
  for (const [i, from] of small.entries()) await syncFrom(lan, senders, server, from, smallRecord(`small-${i}`), { signKey: SIGN_KEY })

  const timeRequests = async () => {
    const [, sign, , time] = signedArgs(SIGN_KEY).map((arg) => arg.split(': ')[1])
    const run = lan.spawnIn(measurer, process.execPath, [client, 'time', server.ip, String(protocol.kApiPort), String(requests), sign, time])
    const took = JSON.parse(await run.waitForLine(/^\[/, 600000, 'timed requests')).sort((a, b) => a - b)
    return { p50: percentile(took, 50), p95: percentile(took, 95), max: took.at(-1) }
  }
  const show = (what, t) => console.log(`${what}: p50 ${t.p50.toFixed(1)} ms, p95 ${t.p95.toFixed(1)} ms, max ${t.max.toFixed(1)} ms`)

  show('twenty small hosts', await timeRequests())
  const large = await addAddresses(lan, senders, 100, 8)
  const file = join(senders.dir, 'large.json')
  writeLargeRecord(file)
  writeFileSync(`/proc/${server.velmo.pid}/clear_refs`, '5')
  const before = vmHwmMiB(server.velmo.pid)
  const outcomes = {}
  for (let round = 0; round < rounds; round++) {
    const started = Date.now()
    for (const { status, reply } of await Promise.all(large.map((from) => syncFrom(lan, senders, server, from, { file }, { signKey: SIGN_KEY })))) {
      const what = status === 200 ? reply.msg || 'taken' : String(status)
      outcomes[what] = (outcomes[what] ?? 0) + 1
    }
    await new Promise((ok) => setTimeout(ok, Math.max(0, 1000 - (Date.now() - started))))
  }
  console.log(`large records sent: ${JSON.stringify(outcomes)}`)
  console.log(`peak memory growth during them: ${(vmHwmMiB(server.velmo.pid) - before).toFixed(1)} MiB`)
  show('right after eight large senders', await timeRequests())
  const listed = (await lan.call(server, 'GetHostList', '')).map((host) => host.ip)
  console.log(`small hosts still listed: ${small.filter((ip) => listed.includes(ip)).length} of ${small.length}`)
} finally {
  await lan.close()
}
