// N velmo peers (default 50) on one private switch, built by the LAN test harness (one network
// namespace per peer, nothing leaves the machine), started and initialised one after another.
// Prints the time from the last Init to a full mesh, the time for a new share to reach every
// other peer, and each idle peer's threads, resident memory and CPU.
//
//   sudo node bench/scale_bench.mjs [peers, default 50] [velmo binary, default build/velmo]
//
// Every namespace shares the kernel's one neighbour table (1,024 entries by default); N peers
// need about N² entries. The limits are raised for the run and restored on every way out.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { startLan, until } from '../tests/lan/harness.mjs'

const count = Number(process.argv[2] ?? 50)
if (process.argv[3]) process.env.VELMO_BIN = resolve(process.argv[3])
if (!Number.isInteger(count) || count < 2 || count > 200) {
  console.error('usage: node bench/scale_bench.mjs [peers 2-200] [velmo binary]')
  process.exit(2)
}

// ---- kernel neighbour limits: raised for the run, restored on every exit ----

const NEIGH = '/proc/sys/net/ipv4/neigh/default'
const thresholds = ['gc_thresh1', 'gc_thresh2', 'gc_thresh3']
const saved = Object.fromEntries(thresholds.map((name) => [name, readFileSync(join(NEIGH, name), 'utf8').trim()]))
let restored = false
function restoreNeighbourLimits() {
  if (restored) return
  restored = true
  // Highest first on the way down, so that thresh1 <= thresh2 <= thresh3 holds throughout.
  for (const name of [...thresholds].reverse()) writeFileSync(join(NEIGH, name), saved[name])
}
process.on('exit', restoreNeighbourLimits)
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => {
    restoreNeighbourLimits()
    process.exit(130)
  })
}
const needed = 4 * count * count
for (const [name, value] of [['gc_thresh3', needed * 4], ['gc_thresh2', needed * 2], ['gc_thresh1', needed]]) {
  writeFileSync(join(NEIGH, name), String(Math.max(value, Number(saved[name]))))
}

// ---- per-process figures from /proc ----

const ticksPerSecond = 100
function procStatus(pid) {
  const text = readFileSync(`/proc/${pid}/status`, 'utf8')
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(text)?.[1] ?? NaN)
  return { threads: field('Threads'), rssKiB: field('VmRSS'), hwmKiB: field('VmHWM') }
}
function cpuTicks(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
  return Number(fields[11]) + Number(fields[12]) // utime + stime
}
const median = (values) => [...values].sort((x, y) => x - y)[Math.floor(values.length / 2)]
const seconds = (ms) => `${(ms / 1000).toFixed(2)} s`

const lan = await startLan({ peers: count, subnet: 86, start: false })
try {
  const hostCount = async (peer) => (await lan.call(peer, 'GetHostList', '')).length
  const started = Date.now()
  for (const peer of lan.peers) {
    await lan.startPeer(peer)
    await lan.call(peer, 'Init')
  }
  const lastInit = Date.now()
  console.log(`${count} peers started and initialised one after another in ${seconds(lastInit - started)}`)

  // Full mesh: every peer lists every peer (itself included).
  let missing = count * count
  await until(
    async () => {
      const counts = await Promise.all(lan.peers.map(hostCount))
      missing = counts.reduce((sum, n) => sum + (count - n), 0)
      return missing === 0
    },
    { timeoutMs: 120000, intervalMs: 250, what: `a full mesh (${missing} entries missing)` },
  )
  const meshed = Date.now()
  console.log(`full mesh ${seconds(meshed - lastInit)} after the last Init (goal < 10 s)`)

  // A new share on the first peer, until every other peer has announced it to its page.
  const sharer = lan.peers[0]
  const dir = join(sharer.dir, 'bench-share')
  mkdirSync(dir, { recursive: true })
  const file = join(dir, 'scale-bench.bin')
  if (!existsSync(file)) writeFileSync(file, 'scale bench\n')
  const since = lan.peers.map((peer) => lan.events(peer).length)
  const adding = lan.call(sharer, 'AddShare')
  const dialog = await lan.nextDialog(sharer, 20000)
  const shared = Date.now() // the moment the user picks the file
  await lan.sendDialogAnswer(sharer, dialog, { paths: [file] })
  await adding
  const arrivals = await Promise.all(
    lan.peers.slice(1).map((peer) =>
      lan.waitForEvent(peer, 'NewShare', (data) => data.title === 'scale-bench.bin', 30000, { since: since[peer.index - 1] }),
    ),
  )
  const lastArrival = Math.max(...arrivals.map((event) => event.at))
  console.log(`new share on all ${count - 1} other peers ${seconds(lastArrival - shared)} after the file was picked (goal < 2 s)`)

  // Idle: let the repeated joins (last one 30 s after each Init) pass, then measure 10 s.
  const quietFrom = lastInit + 32000
  if (Date.now() < quietFrom) await new Promise((ok) => setTimeout(ok, quietFrom - Date.now()))
  const pids = lan.peers.map((peer) => peer.velmo.pid)
  const before = pids.map(cpuTicks)
  const window = 10000
  await new Promise((ok) => setTimeout(ok, window))
  const cpuPercent = pids.map((pid, i) => ((cpuTicks(pid) - before[i]) / ticksPerSecond / (window / 1000)) * 100)
  const status = pids.map(procStatus)
  const threads = status.map((s) => s.threads)
  const rssMiB = status.map((s) => s.rssKiB / 1024)
  console.log(
    `idle peer: threads median ${median(threads)} max ${Math.max(...threads)} (goal < 64); ` +
      `RSS median ${median(rssMiB).toFixed(1)} MiB max ${Math.max(...rssMiB).toFixed(1)} MiB (goal < 64 MiB); ` +
      `CPU median ${median(cpuPercent).toFixed(2)} % max ${Math.max(...cpuPercent).toFixed(2)} % of one core`,
  )
} finally {
  await lan.close()
  restoreNeighbourLimits()
}
