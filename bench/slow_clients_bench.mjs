// Signed "/host" latency on a velmo peer while another machine holds hundreds of connections
// that trickle their headers (one byte a second), on both peer ports at once, then while two
// other machines each hold twenty downloads of a large share that they read at 1.5 KiB/s,
// against the same requests with nothing else going on. Peers come from the LAN test harness:
// one network namespace each behind a private switch; nothing runs in the machine's own one.
//
//   sudo node bench/slow_clients_bench.mjs [slow connections per port, default 300] [requests, default 200] [slow downloads per address, default 20]
import { createHash } from 'node:crypto'
import { closeSync, ftruncateSync, mkdirSync, openSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { startLan } from '../tests/lan/harness.mjs'
import { protocol } from '../tests/lan/protocol.mjs'

const [slow = 300, requests = 200, downloads = 20] = process.argv.slice(2).map(Number)
const SIGN_KEY = 'BenchSignKey-0003'
const client = join(fileURLToPath(new URL('.', import.meta.url)), '..', 'tests', 'lan', 'http_client.mjs')
const vmHwmMiB = (pid) => Number(/VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024
const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))]

const lan = await startLan({ peers: 4, subnet: 94, start: false })
try {
  const [server, attacker, measurer, secondReader] = lan.peers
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

  // A share far larger than what the slow readers take in the run (sparse: no disk used).
  const folder = join(server.dir, 'files')
  mkdirSync(folder, { recursive: true })
  const path = join(folder, 'large.bin')
  const fd = openSync(path, 'w')
  ftruncateSync(fd, 1 << 30)
  closeSync(fd)
  const adding = lan.call(server, 'AddShare')
  await lan.answerDialog(server, [path])
  await adding
  const rows = (await lan.call(server, 'GetShareList', server.ip, '', [], 100, 0)).downLoadHistory
  const shareId = rows.find((row) => row.share.title === 'large.bin').share.shareId
  const readers = [attacker, secondReader].map((peer) => {
    const time = String(Math.floor(Date.now() / 1000))
    const sign = createHash('md5').update(time + SIGN_KEY).digest('hex')
    return lan.spawnIn(peer, process.execPath,
      [client, 'slow-download', server.ip, String(protocol.kApiPort), shareId, String(downloads), '1536', sign, time])
  })
  for (const reader of readers) await reader.waitForLine(/^ready$/, 120000, 'slow downloads')
  show(`${2 * downloads} downloads read at 1.5 KiB/s from two addresses`, await timeRequests())
  for (const reader of readers) await reader.stop(2000)
  console.log(`velmo VmHWM: ${idleMiB.toFixed(1)} MiB idle, ${vmHwmMiB(server.velmo.pid).toFixed(1)} MiB after`)
} finally {
  await lan.close()
}
