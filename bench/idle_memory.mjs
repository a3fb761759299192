// What an idle velmo keeps resident, and where: one peer from the LAN test harness (its own
// network namespace behind a private switch, nothing leaves the machine), started headless (or
// with the options given), left alone for a while, then read from /proc: VmRSS split into
// anonymous memory, file pages and shared memory, the thread count, and the mappings that hold
// the most resident memory (grouped by file; anonymous ones as "[anon]", the heap as "[heap]").
//
//   sudo node bench/idle_memory.mjs [seconds idle, default 15] [velmo options, default --headless]
//
// The program comes from $VELMO_BIN (default: build/velmo).
import { readFileSync } from 'node:fs'
import { startLan } from '../tests/lan/harness.mjs'

const idleSeconds = Number(process.argv[2] ?? 15)
const args = process.argv.length > 3 ? process.argv.slice(3) : ['--headless']
if (!Number.isFinite(idleSeconds) || idleSeconds < 0) {
  console.error('usage: node bench/idle_memory.mjs [seconds idle] [velmo options]')
  process.exit(2)
}

const kib = (text, name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(text)?.[1] ?? NaN)
const mib = (k) => `${(k / 1024).toFixed(1)} MiB`

// Resident KiB per mapped file (or kind of anonymous mapping), largest first.
function residentByMapping(pid) {
  const totals = new Map()
  let current = null
  for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line)
    if (head) {
      current = head[1] || '[anon]'
      if (current.startsWith('[stack:')) current = '[stack]'
      continue
    }
    const rss = /^Rss:\s+(\d+) kB/.exec(line)
    if (rss && current) totals.set(current, (totals.get(current) ?? 0) + Number(rss[1]))
  }
  return [...totals].sort((a, b) => b[1] - a[1])
}

const lan = await startLan({ peers: 1, subnet: 88, velmo: { browser: false, args } })
try {
  const peer = lan.peers[0]
  await new Promise((ok) => setTimeout(ok, idleSeconds * 1000))
  const pid = peer.velmo.pid
  const status = readFileSync(`/proc/${pid}/status`, 'utf8')
  const threads = Number(/^Threads:\s+(\d+)/m.exec(status)[1])
  console.log(`velmo ${args.join(' ')} idle for ${idleSeconds} s: VmRSS ${mib(kib(status, 'VmRSS'))} ` +
      `(anonymous ${mib(kib(status, 'RssAnon'))}, file ${mib(kib(status, 'RssFile'))}, ` +
      `shared ${mib(kib(status, 'RssShmem'))}), VmHWM ${mib(kib(status, 'VmHWM'))}, ${threads} threads`)
  for (const [name, k] of residentByMapping(pid).slice(0, 15)) console.log(`  ${mib(k).padStart(10)}  ${name}`)
} finally {
  await lan.close()
}
