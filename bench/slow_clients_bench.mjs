// Signed "/host" latency on a velmo peer while another machine holds hundreds of connections
// that trickle their headers (one byte a second), on both peer ports at once, against the same
// requests with nothing else going on. Peers come from the LAN test harness: one network
// namespace each behind a private switch; nothing runs in the machine's own one.
//
//   sudo node bench/slow_clients_bench.mjs [slow connections per port, default 300] [requests, default 200]
import { createHash } from 'node:crypto'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { startLan } from '../tests/lan/harness.mjs'
import { protocol } from '../tests/lan/protocol.mjs'

const [slow = 300, requests = 200] = process.argv.slice(2).map(Number)
const SIGN_KEY = 'BenchSignKey-0003'
const client = join(fileURLToPath(new URL('.', import.meta.url)), '..', 'tests', 'lan', 'http_client.mjs')
const vmHwmMiB = (pid) => Number(/VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024
const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))]

const lan = await startLan({ peers: 3, subnet: 94, start: false })
try {
  const [server, attacker, measurer] = lan.peers
  await lan.startPeer(server, { args: ['--sign-key', SIGN_KEY] })
  await lan.call(server, 'Init')
  const idleMiB = vmHwmMiB(server.velmo.pid)

  const timeRequests = async () => {
    const time = String(Math.floor(Date.now() / 1000))
    const sign = createHash('md5').update(time + SIGN_KEY).digest('hex')
    const run = lan.spawnIn(measurer, process.execPath, [client, 'time', server.ip, String(protocol.kApiPort), String(requests), sign, time])
    const took = JSON.parse(await run.waitForLine(/^\[/, 600000, 'timed requests')).sort((a, b) => a - b)
    return { p50: percentile(took, 50), p95: percentile(took, 95), max: took.at(-1) }
  }
  const show = (what, t) => console.log(`${what}: p50 ${t.p50.toFixed(1)} ms, p95 ${t.p95.toFixed(1)} ms, max ${t.max.toFixed(1)} ms`)

  show('quiet', await timeRequests())
  const floods = [protocol.kApiPort, protocol.kPagePort].map((port) =>
    lan.spawnIn(attacker, process.execPath, [client, 'flood', server.ip, String(port), 'slow', String(slow)]))
  for (const flood of floods) await flood.waitForLine(/^ready$/, 120000, 'flood')
  show(`${slow} slow-header connections on each port`, await timeRequests())
  for (const flood of floods) await flood.stop(2000)
  console.log(`velmo VmHWM: ${idleMiB.toFixed(1)} MiB idle, ${vmHwmMiB(server.velmo.pid).toFixed(1)} MiB after`)
} finally {
  await lan.close()
}
