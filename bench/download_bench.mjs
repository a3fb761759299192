// The download engine against curl + nginx on the same files, link and disks (see
// download_bench.sh, which installs nginx and runs this). Peers come from the LAN test harness:
// one network namespace each behind a private switch; nothing runs in the machine's own one.
//
//   node bench/download_bench.mjs <single MiB> <parallel MiB> <parallel count> <rounds>
import { execFileSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import { closeSync, createReadStream, mkdirSync, openSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { startLan, until } from '../tests/lan/harness.mjs'
import { protocol } from '../tests/lan/protocol.mjs'

const [singleMiB = 2048, parallelMiB = 400, parallelCount = 5, rounds = 3] = process.argv.slice(2).map(Number)
const MiB = 1024 * 1024

const sha256 = (path) =>
  new Promise((ok, fail) => {
    const hash = createHash('sha256')
    createReadStream(path).on('data', (d) => hash.update(d)).on('end', () => ok(hash.digest('hex'))).on('error', fail)
  })
const vmHwmMiB = (pid) => {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmHWM:'))
  return Number(line.split(/\s+/)[1]) / 1024
}
// CPU seconds (user + system) a process has used so far; clock ticks are 1/100 s on Linux.
const cpuSeconds = (pid) => {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')
  return (Number(fields[11]) + Number(fields[12])) / 100
}
// nginx's workers, whose CPU is the serving side's for curl+nginx.
const nginxWorkers = (masterPid) =>
  execFileSync('pgrep', ['-P', String(masterPid)], { encoding: 'utf8' }).split('\n').filter(Boolean).map(Number)
const cpuOf = (pids) => pids.reduce((sum, pid) => sum + cpuSeconds(pid), 0)
// curl's CPU seconds, from bash's `time` on the last line of its stderr.
const curlCpu = (result) => {
  const match = /cpu ([\d.]+) ([\d.]+)\s*$/.exec(result.stderr)
  if (!match) throw new Error(`no CPU time from curl: ${result.stderr}`)
  return Number(match[1]) + Number(match[2])
}
const fmt = (bytes, seconds) => `${(bytes / MiB / seconds).toFixed(1)} MiB/s`

const lan = await startLan({ peers: 2, subnet: 93 })
const timedCurl = (peer, args) =>
  lan.exec(peer, 'bash', ['-c', 'TIMEFORMAT="cpu %3U %3S"; time curl "$@"', 'bash', ...args], { timeoutMs: 1800000 })
try {
  const [a, b] = lan.peers
  for (const peer of lan.peers) await lan.call(peer, 'Init')

  // The files, written once into A's folder; nginx serves the same folder.
  const www = join(a.dir, 'www')
  mkdirSync(www, { recursive: true })
  const makeFile = (name, mib) => {
    const path = join(www, name)
    const fd = openSync(path, 'w')
    try {
      execFileSync('head', ['-c', String(mib * MiB), '/dev/urandom'], { stdio: ['ignore', fd, 'inherit'] })
    } finally {
      closeSync(fd)
    }
    return path
  }
  const single = makeFile('single.bin', singleMiB)
  const many = Array.from({ length: parallelCount }, (_, i) => makeFile(`part${i}.bin`, parallelMiB))
  // Each measurement starts with no dirty pages, so none pays for another's write-back.
  const settle = () => execFileSync('sync')
  settle()

  const adding = lan.call(a, 'AddShare')
  await lan.answerDialog(a, [single, ...many])
  await adding
  const titles = [single, ...many].map((p) => p.split('/').pop())
  const rows = await until(
    async () => {
      const list = await lan.call(b, 'GetHostShareList', '', [], 100, 0)
      const found = (list.downLoadHistory ?? []).filter((r) => titles.includes(r.share.title))
      return found.length === titles.length ? found : null
    },
    { timeoutMs: 30000, what: "B lists A's shares" },
  )
  const rowOf = (path) => rows.find((r) => r.share.title === path.split('/').pop())

  // nginx in A's namespace with its own configuration.
  const conf = join(a.dir, 'nginx')
  mkdirSync(conf, { recursive: true })
  writeFileSync(
    join(conf, 'nginx.conf'),
    `user root;\nworker_processes 2;\npid ${conf}/nginx.pid;\nerror_log ${conf}/error.log;\nevents { worker_connections 64; }\n` +
      `http { access_log off; sendfile on; tcp_nopush on; client_body_temp_path ${conf}/body; proxy_temp_path ${conf}/proxy;\n` +
      `fastcgi_temp_path ${conf}/fastcgi; uwsgi_temp_path ${conf}/uwsgi; scgi_temp_path ${conf}/scgi;\n` +
      `server { listen ${a.ip}:8080; root ${www}; } }\n`,
  )
  const nginxPid = () => Number(readFileSync(join(conf, 'nginx.pid'), 'utf8'))
  lan.spawnIn(a, 'nginx', ['-p', conf, '-c', join(conf, 'nginx.conf'), '-g', 'daemon off;'], { stdio: 'ignore' })
  await until(async () => (await lan.exec(b, 'curl', ['-s', '-o', '/dev/null', '-I', `http://${a.ip}:8080/single.bin`])).code === 0, {
    what: 'nginx',
  })

  const out = join(b.dir, 'out')
  // velmo: B downloads `paths` (one DownLoad each) into a fresh folder; seconds until the last
  // completes. The completion event comes from the watcher's last sweep, sent as soon as the
  // last routine has ended.
  const velmoRun = async (paths, tag) => {
    const folder = join(out, `velmo-${tag}`)
    mkdirSync(folder, { recursive: true })
    settle()
    const since = lan.events(b).length
    const started = Date.now()
    const cpuBefore = [cpuSeconds(b.velmo.pid), cpuSeconds(a.velmo.pid)]
    for (const path of paths) {
      const call = lan.call(b, 'DownLoad', rowOf(path), a.ip, 'start')
      await lan.answerDialog(b, [join(folder, path.split('/').pop())])
      await call
    }
    for (const path of paths) {
      const id = rowOf(path).share.shareId
      await lan.waitForEvent(b, protocol.kEventDownloadTask, (d) => d.downLoadHistory.share.shareId === id && d.downLoadHistory.status === 2, 1800000, { since })
    }
    // From the first task's queued event (the save dialog's round trip is not the engine's
    // time) to the last completion.
    const events = lan.events(b).filter((e, i) => i >= since && e.name === protocol.kEventDownloadTask)
    const queuedAt = Math.min(...events.filter((e) => e.data.downLoadHistory.status === 1).map((e) => e.at), Date.now())
    const doneAt = Math.max(...events.filter((e) => e.data.downLoadHistory.status === 2).map((e) => e.at))
    const seconds = (doneAt - Math.max(queuedAt, started)) / 1000
    const clientCpu = cpuSeconds(b.velmo.pid) - cpuBefore[0]
    const serverCpu = cpuSeconds(a.velmo.pid) - cpuBefore[1]
    for (const path of paths) {
      const local = join(folder, path.split('/').pop())
      if ((await sha256(local)) !== (await sha256(path))) throw new Error(`${local} differs`)
    }
    rmSync(folder, { recursive: true, force: true })
    return { seconds, clientCpu, serverCpu }
  }
  const curlRun = async (paths, tag) => {
    const folder = join(out, `curl-${tag}`)
    mkdirSync(folder, { recursive: true })
    settle()
    const workers = nginxWorkers(nginxPid())
    const serverBefore = cpuOf(workers)
    const started = Date.now()
    const runs = paths.map((path) =>
      timedCurl(b, ['-sS', '--fail', '-o', join(folder, path.split('/').pop()), `http://${a.ip}:8080/${path.split('/').pop()}`]),
    )
    const results = await Promise.all(runs)
    for (const r of results) if (r.code !== 0) throw new Error(`curl: ${r.stderr}`)
    const seconds = (Date.now() - started) / 1000
    const serverCpu = cpuOf(workers) - serverBefore
    rmSync(folder, { recursive: true, force: true })
    return { seconds, clientCpu: results.reduce((sum, r) => sum + curlCpu(r), 0), serverCpu }
  }

  // curl fetching the same share from A's velmo as B's engine does (one signed POST from offset
  // 0): separates the serving side from the downloading side.
  const curlFromVelmo = async (path) => {
    const sign = await lan.call(b, 'GetHttpSign')
    settle()
    const serverBefore = cpuSeconds(a.velmo.pid)
    const started = Date.now()
    const r = await timedCurl(
      b,
      ['-sS', '--fail', '-o', join(out, 'from-velmo.bin'), '-H', `${protocol.kHeaderSign}: ${sign[protocol.kHeaderSign]}`, '-H', `${protocol.kHeaderClientTime}: ${sign[protocol.kHeaderClientTime]}`,
        '-H', 'Range: bytes=0-', '--data', `{"shareId":${rowOf(path).share.shareId}}`, `http://${a.ip}:${protocol.kApiPort}${protocol.kPathRequestFile}`],
    )
    if (r.code !== 0) throw new Error(`curl from velmo: ${r.stderr}`)
    const seconds = (Date.now() - started) / 1000
    const serverCpu = cpuSeconds(a.velmo.pid) - serverBefore
    rmSync(join(out, 'from-velmo.bin'), { force: true })
    return { seconds, clientCpu: curlCpu(r), serverCpu }
  }

  // Wall time with its rate, then the CPU seconds per GiB of the downloading side (B) and of
  // the serving side (A): under load the times swing, the CPU cost per byte much less.
  const describe = (run, bytes) => {
    const perGiB = (cpu) => (cpu / (bytes / 1024 / MiB)).toFixed(2)
    return `${run.seconds.toFixed(2)} s (${fmt(bytes, run.seconds)}; CPU s per GiB: B ${perGiB(run.clientCpu)}, A ${perGiB(run.serverCpu)})`
  }
  const singleBytes = statSync(single).size
  const manyBytes = parallelCount * parallelMiB * MiB
  // As many downloads at once as curls (a fresh profile runs 3; the user may choose up to 8).
  await lan.call(b, 'SetSettings', { downloadRoutine: Math.min(parallelCount, 8) })
  // Rounds take turns, velmo then curl, so a slower stretch of the machine touches both.
  const singleRatios = []
  const manyRatios = []
  for (let round = 1; round <= rounds; ++round) {
    const v1 = await velmoRun([single], 'single')
    const c1 = await curlRun([single], 'single')
    const s1 = await curlFromVelmo(single)
    singleRatios.push(c1.seconds / v1.seconds)
    console.log(`round ${round}: one ${singleMiB} MiB file: velmo ${describe(v1, singleBytes)}`)
    console.log(`  curl+nginx ${describe(c1, singleBytes)}`)
    console.log(`  ratio ${singleRatios.at(-1).toFixed(3)}`)
    console.log(`  curl from A's velmo into a file on B: ${describe(s1, singleBytes)} (A's server with curl's client)`)
    const v5 = await velmoRun(many, 'many')
    const c5 = await curlRun(many, 'many')
    manyRatios.push(c5.seconds / v5.seconds)
    console.log(`round ${round}: ${parallelCount} x ${parallelMiB} MiB at once: velmo ${describe(v5, manyBytes)}`)
    console.log(`  ${parallelCount} parallel curls ${describe(c5, manyBytes)}`)
    console.log(`  ratio ${manyRatios.at(-1).toFixed(3)}`)
  }
  const median = (values) => [...values].sort((x, y) => x - y)[Math.floor(values.length / 2)]
  console.log(`median ratio curl+nginx / velmo: one file ${median(singleRatios).toFixed(3)} (goal >= 0.95), ${parallelCount} files ${median(manyRatios).toFixed(3)} (goal >= 0.9)`)
  console.log(`B's peak memory (VmHWM): ${vmHwmMiB(b.velmo.pid).toFixed(1)} MiB`)
} finally {
  await lan.close()
}

