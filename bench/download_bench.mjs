// The download engine against curl + nginx on the same files, link and disks (see
// download_bench.sh, which installs nginx and runs this). Peers come from the LAN test harness:
// one network namespace each behind a private switch; nothing runs in the machine's own one.
//
//   node bench/download_bench.mjs <single MiB> <parallel MiB> <parallel count>
import { execFileSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import { closeSync, createReadStream, mkdirSync, openSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { startLan, until } from '../tests/lan/harness.mjs'
import { protocol } from '../tests/lan/protocol.mjs'

const [singleMiB = 2048, parallelMiB = 400, parallelCount = 5] = process.argv.slice(2).map(Number)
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
const fmt = (bytes, seconds) => `${(bytes / MiB / seconds).toFixed(1)} MiB/s`

const lan = await startLan({ peers: 2, subnet: 93 })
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
    for (const path of paths) {
      const local = join(folder, path.split('/').pop())
      if ((await sha256(local)) !== (await sha256(path))) throw new Error(`${local} differs`)
    }
    rmSync(folder, { recursive: true, force: true })
    return seconds
  }
  const curlRun = async (paths, tag) => {
    const folder = join(out, `curl-${tag}`)
    mkdirSync(folder, { recursive: true })
    settle()
    const started = Date.now()
    const runs = paths.map((path) =>
      lan.exec(b, 'curl', ['-sS', '--fail', '-o', join(folder, path.split('/').pop()), `http://${a.ip}:8080/${path.split('/').pop()}`], {
        timeoutMs: 1800000,
      }),
    )
    for (const r of await Promise.all(runs)) if (r.code !== 0) throw new Error(`curl: ${r.stderr}`)
    const seconds = (Date.now() - started) / 1000
    rmSync(folder, { recursive: true, force: true })
    return seconds
  }

  // curl fetching the same share from A's velmo as B's engine does (one signed POST from offset
  // 0): separates the serving side from the downloading side.
  const curlFromVelmo = async (path) => {
    const sign = await lan.call(b, 'GetHttpSign')
    settle()
    const started = Date.now()
    const r = await lan.exec(
      b,
      'curl',
      ['-sS', '--fail', '-o', join(out, 'from-velmo.bin'), '-H', `${protocol.kHeaderSign}: ${sign[protocol.kHeaderSign]}`, '-H', `${protocol.kHeaderClientTime}: ${sign[protocol.kHeaderClientTime]}`,
        '-H', 'Range: bytes=0-', '--data', `{"shareId":${rowOf(path).share.shareId}}`, `http://${a.ip}:${protocol.kApiPort}${protocol.kPathRequestFile}`],
      { timeoutMs: 1800000 },
    )
    if (r.code !== 0) throw new Error(`curl from velmo: ${r.stderr}`)
    const seconds = (Date.now() - started) / 1000
    rmSync(join(out, 'from-velmo.bin'), { force: true })
    return seconds
  }

  const singleBytes = statSync(single).size
  const v1 = await velmoRun([single], 'single')
  const c1 = await curlRun([single], 'single')
  const s1 = await curlFromVelmo(single)
  console.log(`one ${singleMiB} MiB file: velmo ${v1.toFixed(2)} s (${fmt(singleBytes, v1)}), curl+nginx ${c1.toFixed(2)} s (${fmt(singleBytes, c1)}), ratio ${(c1 / v1).toFixed(3)} (goal >= 0.95)`)
  console.log(`  curl from A's velmo into a file on B: ${s1.toFixed(2)} s (${fmt(singleBytes, s1)}) (A's server with curl's client)`)
  const manyBytes = parallelCount * parallelMiB * MiB
  // As many downloads at once as curls (a fresh profile runs 3; the user may choose up to 8).
  await lan.call(b, 'SetSettings', { downloadRoutine: Math.min(parallelCount, 8) })
  const v5 = await velmoRun(many, 'many')
  const c5 = await curlRun(many, 'many')
  console.log(`${parallelCount} x ${parallelMiB} MiB at once: velmo ${v5.toFixed(2)} s (${fmt(manyBytes, v5)}), ${parallelCount} parallel curls ${c5.toFixed(2)} s (${fmt(manyBytes, c5)}), ratio ${(c5 / v5).toFixed(3)}`)
  console.log(`B's peak memory (VmHWM): ${vmHwmMiB(b.velmo.pid).toFixed(1)} MiB`)
} finally {
  await lan.close()
}

