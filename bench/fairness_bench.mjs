// Control requests while transfers run. A velmo peer serves thousands of slow readers (many
// source addresses, each reading about 1.5 KiB a second through a small receive buffer, so
// their windows really close) and a few hundred full-speed downloads over a link capped with
// tc, while another machine times the requests a peer or a phone waits on: signed POST
// "/host", signed POST "/share/sync" with a small record, HEAD of a share, and the start of an
// upload (until "100 Continue", when the client may send its body). Then nginx, in the same
// namespace, serves the same files to the same readers and the same downloads, for the
// aggregate throughput the capped link allows.
//
//   sudo node bench/fairness_bench.mjs [slow readers, default 2000] [downloads, default 200]
//        [download MiB, default 12] [download link Mbit/s, default 400] [control rounds, default 100]
//
// Peers come from the LAN test harness (tests/lan/harness.mjs: one network namespace each
// behind a private switch namespace with no uplink, everything named "vlt-<pid>-…" and removed
// on every exit); nothing runs in the machine's own namespace:
//   p1  velmo and nginx
//   p2  the slow readers, from readers/20 extra addresses (10.<subnet+100>.1.x; 20 per address
//       stays under the server's 32 per address); TCP receive buffers of 4 KiB in this
//       namespace only
//   p3  the downloads (curl), from downloads/20 extra addresses (10.<subnet+100>.2.x); the
//       switch's port towards p3 sends at most the given rate (tbf), so that copying stays
//       well below what the machine's cores can do and the figure measures the server
//   p4  the control requests, on a link of its own
import { createHash } from 'node:crypto'
import { closeSync, ftruncateSync, mkdirSync, openSync, readdirSync, readFileSync, writeFileSync } from 'node:fs'
import { execFileSync } from 'node:child_process'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { run, startLan, until } from '../tests/lan/harness.mjs'
import { protocol } from '../tests/lan/protocol.mjs'

const [readers = 2000, downloads = 200, downloadMiB = 12, rateMbit = 400, controlRounds = 100] = process.argv
  .slice(2)
  .map(Number)
const SIGN_KEY = 'BenchSignKey-0004'
const SUBNET = 95
const EXTRA = `10.${SUBNET + 100}` // the readers' and downloaders' extra addresses, a /16
const PER_ADDRESS = 20
const READER_PROCESSES = 2
const READ_RATE = 1536 // bytes a second per slow reader
const NGINX_PORT = 8080
const MiB = 1024 * 1024
const client = join(fileURLToPath(new URL('.', import.meta.url)), '..', 'tests', 'lan', 'http_client.mjs')

const statusOf = (pid) => readFileSync(`/proc/${pid}/status`, 'utf8')
const vmHwmMiB = (pid) => Number(/VmHWM:\s+(\d+)/.exec(statusOf(pid))[1]) / 1024
// CPU seconds (user + system) a process has used so far; clock ticks are 1/100 s on Linux.
const cpuSeconds = (pid) => {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')
  return (Number(fields[11]) + Number(fields[12])) / 100
}
// Each thread's time on a CPU and waiting for one (run queue), in ms, and its times scheduled
// in, from /proc/PID/task/*/schedstat: whether a slow reply waited for the server's own work
// or for a CPU the machine's other work held.
const schedOf = (pid) =>
  readdirSync(`/proc/${pid}/task`).map((tid) => {
    const [run, wait, slices] = readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').trim().split(' ').map(Number)
    return { tid, run: run / 1e6, wait: wait / 1e6, slices }
  })
const schedSince = (pid, before) => {
  const sum = { run: 0, wait: 0, slices: 0 }
  for (const now of schedOf(pid)) {
    const was = before.find((b) => b.tid === now.tid) ?? { run: 0, wait: 0, slices: 0 }
    sum.run += now.run - was.run
    sum.wait += now.wait - was.wait
    sum.slices += now.slices - was.slices
  }
  return sum
}
const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))]
const loadAverage = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms))
const signing = () => {
  const time = String(Math.floor(Date.now() / 1000))
  return { sign: createHash('md5').update(time + SIGN_KEY).digest('hex'), time }
}
const addresses = (third, count) => Array.from({ length: count }, (_, i) => `${EXTRA}.${third}.${i + 1}`)

if (readers / PER_ADDRESS > 250 || downloads / PER_ADDRESS > 250) throw new Error('at most 5000 readers and 5000 downloads')
console.log(`load average at start: ${loadAverage()}`)

const lan = await startLan({ peers: 4, subnet: SUBNET, start: false })
const inNs = (ns, command, args, timeoutMs) => run('ip', ['netns', 'exec', ns, command, ...args], { timeoutMs })
const must = async (what, result) => {
  const r = await result
  if (r.code !== 0) throw new Error(`${what}: ${r.stderr.trim()}`)
  return r
}
try {
  const [server, readerPeer, downloader, measurer] = lan.peers
  await lan.startPeer(server, { args: ['--sign-key', SIGN_KEY] })
  await lan.call(server, 'Init')
  const idleMiB = vmHwmMiB(server.velmo.pid)

  // The files: a large sparse one the slow readers never get far into, and the downloads' one,
  // of random bytes, in the page cache from the start.
  const folder = join(server.dir, 'files')
  mkdirSync(folder, { recursive: true })
  const large = join(folder, 'large.bin')
  const fd = openSync(large, 'w')
  ftruncateSync(fd, 1 << 30)
  closeSync(fd)
  const downloadFile = join(folder, 'download.bin')
  const out = openSync(downloadFile, 'w')
  try {
    execFileSync('head', ['-c', String(downloadMiB * MiB), '/dev/urandom'], { stdio: ['ignore', out, 'inherit'] })
  } finally {
    closeSync(out)
  }
  const downloadBytes = downloadMiB * MiB
  const adding = lan.call(server, 'AddShare')
  await lan.answerDialog(server, [large, downloadFile])
  await adding
  const rows = (await lan.call(server, 'GetShareList', server.ip, '', [], 100, 0)).downLoadHistory
  const shareOf = (title) => rows.find((row) => row.share.title === title).share.shareId

  // Addresses, routes, receive buffers and the shaped link.
  const readerSources = addresses(1, Math.ceil(readers / PER_ADDRESS))
  const downloadSources = addresses(2, Math.ceil(downloads / PER_ADDRESS))
  for (const [peer, list] of [[readerPeer, readerSources], [downloader, downloadSources]]) {
    for (const address of list) await must('address', lan.exec(peer, 'ip', ['addr', 'add', `${address}/32`, 'dev', 'eth0']))
  }
  await must('route', lan.exec(server, 'ip', ['route', 'add', `${EXTRA}.0.0/16`, 'dev', 'eth0']))
  await must('receive buffers', lan.exec(readerPeer, 'sysctl', ['-q', '-w', 'net.ipv4.tcp_rmem=4096 4096 4096']))
  await must('link cap', inNs(lan.switchNs, 'tc', ['qdisc', 'add', 'dev', `port${downloader.index}`, 'root', 'tbf',
    'rate', `${rateMbit}mbit`, 'burst', '256kb', 'latency', '50ms']))

  // nginx beside velmo, serving the same folder.
  const conf = join(server.dir, 'nginx')
  mkdirSync(conf, { recursive: true })
  writeFileSync(
    join(conf, 'nginx.conf'),
    `user root;\nworker_processes 2;\nworker_rlimit_nofile 20000;\npid ${conf}/nginx.pid;\nerror_log ${conf}/error.log;\n` +
      `events { worker_connections 8192; }\n` +
      `http { access_log off; sendfile on; tcp_nopush on; client_body_temp_path ${conf}/body; proxy_temp_path ${conf}/proxy;\n` +
      `fastcgi_temp_path ${conf}/fastcgi; uwsgi_temp_path ${conf}/uwsgi; scgi_temp_path ${conf}/scgi;\n` +
      `server { listen ${server.ip}:${NGINX_PORT}; root ${folder}; } }\n`,
  )
  lan.spawnIn(server, 'nginx', ['-p', conf, '-c', join(conf, 'nginx.conf'), '-g', 'daemon off;'], { stdio: 'ignore' })
  await until(async () => (await lan.exec(downloader, 'curl', ['-s', '-o', '/dev/null', '-I', `http://${server.ip}:${NGINX_PORT}/download.bin`])).code === 0, {
    what: 'nginx',
  })
  const nginxWorkers = () =>
    execFileSync('pgrep', ['-P', readFileSync(join(conf, 'nginx.pid'), 'utf8').trim()], { encoding: 'utf8' })
      .split('\n')
      .filter(Boolean)
      .map(Number)

  // The slow readers, split over a few processes; resolves with them once every reply has begun.
  const startReaders = async (target) => {
    const share = [...Array(READER_PROCESSES).keys()]
    const children = share.map((p) => {
      const count = Math.floor(readers / READER_PROCESSES) + (p < readers % READER_PROCESSES ? 1 : 0)
      const sources = readerSources.filter((_, i) => i % READER_PROCESSES === p).join(',')
      const { sign, time } = signing()
      const args =
        target === 'velmo'
          ? ['slow-download', server.ip, String(protocol.kApiPort), String(shareOf('large.bin')), String(count), String(READ_RATE), sign, time, sources]
          : ['slow-get', server.ip, String(NGINX_PORT), '/large.bin', String(count), String(READ_RATE), sources]
      return lan.spawnIn(readerPeer, process.execPath, [client, ...args])
    })
    for (const child of children) await child.waitForLine(/^ready$/, 600000, 'slow readers')
    return children
  }

  // The downloads, all at once from p3: one curl per source address running its share of them
  // side by side (--parallel), so that two hundred downloads cost a few processes, not two
  // hundred; resolves {seconds, bytes, failures, firstByte, total}.
  const runDownloads = (target) => {
    const { sign, time } = signing()
    const [options, url] =
      target === 'velmo'
        ? [`-H '${protocol.kHeaderSign}: ${sign}' -H '${protocol.kHeaderClientTime}: ${time}' -H 'Range: bytes=0-' ` +
            `--data '{"shareId":${shareOf('download.bin')}}'`, `http://${server.ip}:${protocol.kApiPort}${protocol.kPathRequestFile}`]
        : ['', `http://${server.ip}:${NGINX_PORT}/download.bin`]
    const curls = downloadSources.map((source, s) => {
      const count = downloadSources.length === 0 ? 0 : Math.floor(downloads / downloadSources.length) + (s < downloads % downloadSources.length ? 1 : 0)
      // --retry: a server may answer a burst of new requests "503, Retry-After" (velmo's queue of
      // requests waiting for a worker is bounded), and a downloader asks again as a peer does.
      return `curl -sS --retry 3 --parallel --parallel-immediate --parallel-max ${count} --max-time 1200 --interface ${source} ` +
        `-w '%{http_code} %{size_download} %{time_starttransfer} %{time_total}\\n' ${options}` +
        ` -o /dev/null ${url}`.repeat(count) + ' &'
    })
    const script = ['started=$(date +%s%N)', ...curls, 'wait', 'echo "took $(( $(date +%s%N) - started ))"'].join('\n')
    return lan.exec(downloader, 'bash', ['-c', script], { timeoutMs: 1800000 }).then(({ stdout, stderr }) => {
      // Parallel curl draws its progress meter even when silent; its errors start with "curl:".
      const errors = stderr.split(/[\r\n]+/).filter((line) => line.startsWith('curl:'))
      if (errors.length > 0) console.log(`${target} downloads, curl said: ${errors.slice(0, 5).join(' | ')}`)
      const lines = stdout.trim().split('\n')
      const took = Number(/^took (\d+)$/.exec(lines.pop())[1]) / 1e9
      const replies = lines.map((line) => line.split(' ').map(Number))
      const failures = downloads - replies.filter(([status, size]) => status === 200 && size === downloadBytes).length
      const odd = replies.filter(([status, size]) => status !== 200 || size !== downloadBytes)
      if (odd.length > 0) console.log(`${target} downloads not whole: ${odd.slice(0, 5).map(([status, size]) => `${status} with ${size} bytes`).join(', ')}`)
      const firstByte = replies.map((r) => r[2]).sort((a, b) => a - b)
      const total = replies.map((r) => r[3]).sort((a, b) => a - b)
      return { seconds: took, bytes: replies.reduce((sum, [, size]) => sum + size, 0), failures, firstByte, total }
    })
  }

  const phase = async (target) => {
    const load = [loadAverage()]
    const readerChildren = await startReaders(target)
    const pids = target === 'velmo' ? [server.velmo.pid] : nginxWorkers()
    const cpuBefore = pids.reduce((sum, pid) => sum + cpuSeconds(pid), 0)
    let downloadsDone = false
    const downloading = runDownloads(target).finally(() => {
      downloadsDone = true
    })
    let control = null
    if (target === 'velmo') {
      await sleep(3000) // every download under way
      const { sign, time } = signing()
      const schedBefore = schedOf(server.velmo.pid)
      const timer = lan.spawnIn(measurer, process.execPath,
        [client, 'control', server.ip, String(protocol.kApiPort), String(controlRounds), sign, time, String(shareOf('large.bin')), '20'])
      control = { took: JSON.parse(await timer.waitForLine(/^\{/, 600000, 'control requests')) }
      control.sched = schedSince(server.velmo.pid, schedBefore)
      control.overlapped = !downloadsDone
    }
    const result = await downloading
    const cpu = pids.reduce((sum, pid) => sum + cpuSeconds(pid), 0) - cpuBefore
    load.push(loadAverage())
    for (const child of readerChildren) await child.stop(2000)
    await sleep(2000) // the server lets go of the readers' connections
    return { ...result, cpu, control, load }
  }

  const velmo = await phase('velmo')
  const nginx = await phase('nginx')

  console.log(`${readers} slow readers at ${READ_RATE} B/s from ${readerSources.length} addresses; ` +
    `${downloads} downloads of ${downloadMiB} MiB from ${downloadSources.length} addresses over a ${rateMbit} Mbit/s link`)
  for (const [kind, took] of Object.entries(velmo.control.took)) {
    const sorted = [...took].sort((a, b) => a - b)
    console.log(`  ${kind.padEnd(6)} p50 ${percentile(sorted, 50).toFixed(1)} ms, p95 ${percentile(sorted, 95).toFixed(1)} ms, ` +
      `max ${sorted.at(-1).toFixed(1)} ms (${sorted.length} requests)`)
  }
  if (!velmo.control.overlapped) console.log('  (the downloads ended before the control requests did)')
  const { run: onCpu, wait, slices } = velmo.control.sched
  console.log(`  meanwhile velmo's threads ran ${onCpu.toFixed(0)} ms and waited ${wait.toFixed(0)} ms for a CPU ` +
    `(${slices} times scheduled, ${(wait / Math.max(1, slices)).toFixed(2)} ms waited on average)`)
  const rate = (r) => r.bytes / MiB / r.seconds
  for (const [name, r] of [['velmo', velmo], ['nginx', nginx]]) {
    console.log(`${name}: ${rate(r).toFixed(1)} MiB/s in all (${r.seconds.toFixed(1)} s, ${r.failures} failed), ` +
      `${(r.cpu / (r.bytes / 1024 / MiB)).toFixed(2)} CPU s per GiB; load average ${r.load.join(' → ')}`)
  }
  for (const [name, r] of [['velmo', velmo], ['nginx', nginx]]) {
    const spread = (sorted) => `${sorted[0].toFixed(2)} / ${percentile(sorted, 50).toFixed(2)} / ${sorted.at(-1).toFixed(2)} s`
    console.log(`  ${name} per download, min / median / max: first byte ${spread(r.firstByte)}, whole ${spread(r.total)}`)
  }
  const ratio = rate(velmo) / rate(nginx)
  console.log(`throughput velmo/nginx: ${ratio.toFixed(3)} (goal >= 0.95: ${ratio >= 0.95 ? 'met' : 'MISSED'})`)
  console.log(`velmo VmHWM: ${idleMiB.toFixed(1)} MiB before, ${vmHwmMiB(server.velmo.pid).toFixed(1)} MiB after`)
} finally {
  await lan.close()
}
