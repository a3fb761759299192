// The peer's HTTP servers as another machine on the LAN meets them: the file route's Range
// rules and header order on the wire, service that floods of slow, idle or oversized headers
// cannot hold up, a huge body refused in bounded memory, and uploads that a stop or a crash
// cuts off leaving nothing behind. Misbehaving clients come from http_client.mjs in a
// namespace of their own; the measuring client from a third.
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { fileURLToPath } from 'node:url'
import { lanSkipReason, startLan, until } from './harness.mjs'
import { protocol } from './protocol.mjs'

const SIGN_KEY = 'Zx3!pQ7#rT9$wE2&y'
const here = fileURLToPath(new URL('.', import.meta.url))
const clientScript = join(here, 'http_client.mjs')
const md5 = (text) => createHash('md5').update(text, 'utf8').digest('hex')
const nowSeconds = () => Math.floor(Date.now() / 1000)
const signing = () => {
  const time = String(nowSeconds())
  return { sign: md5(time + SIGN_KEY), time }
}
const signedArgs = () => {
  const { sign, time } = signing()
  return ['-H', `${protocol.kHeaderSign}: ${sign}`, '-H', `${protocol.kHeaderClientTime}: ${time}`]
}
const CORS_NAMES = ['access-control-allow-origin', 'access-control-allow-headers', 'access-control-expose-headers', 'access-control-allow-methods']

describe('peer HTTP servers on the wire', { skip: lanSkipReason() }, () => {
  let lan, server, attacker, client, shareId
  const content = Buffer.from(Array.from({ length: 300 }, (_, i) => i % 251))

  // One exchange with curl from `from`'s namespace: {status, fields (in order, [lower-case
  // name, value]), headers (by lower-case name), body (Buffer)}.
  let exchanges = 0
  async function curl(from, method, path, extra = [], port = protocol.kApiPort) {
    const hasBody = extra.some((arg) => arg.startsWith('--data'))
    const empty = method === 'POST' && !hasBody ? ['--data-binary', ''] : []
    // Header and body go to files: the body is bytes, not text.
    const headFile = join(from.dir, `head-${++exchanges}.txt`)
    const bodyFile = join(from.dir, `body-${exchanges}.bin`)
    const args = ['-s', '--max-time', '15', '-D', headFile, '-o', bodyFile,
      ...(method === 'HEAD' ? ['-I'] : ['-X', method]), ...empty, ...extra, `http://${server.ip}:${port}${path}`]
    const { code, stderr } = await lan.exec(from, 'curl', args)
    assert.equal(code, 0, `curl ${method} ${path}: ${stderr}`)
    const head = readFileSync(headFile, 'utf8').split('\r\n\r\n')[0]
    const [statusLine, ...lines] = head.split('\r\n')
    const fields = lines.map((line) => {
      const colon = line.indexOf(':')
      return [line.slice(0, colon).trim().toLowerCase(), line.slice(colon + 1).trim()]
    })
    return {
      status: Number(statusLine.split(' ')[1]),
      fields,
      headers: Object.fromEntries(fields),
      body: existsSync(bodyFile) ? readFileSync(bodyFile) : Buffer.alloc(0),
    }
  }
  const requestFile = (from, range, extra = signedArgs()) =>
    curl(from, 'POST', protocol.kPathRequestFile, [...extra, ...(range === undefined ? [] : ['-H', `Range: ${range}`]),
      '--data', JSON.stringify({ shareId })])

  const vmHwmKiB = (pid) => Number(/VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1])
  const tempFiles = () => {
    // Uploads in progress live in the share folder's hidden folder of their own.
    const folder = join(server.dataDir, 'share', '.velmo-incoming')
    return existsSync(folder) ? readdirSync(folder) : []
  }
  const startServer = async () => {
    await lan.startPeer(server, { args: ['--sign-key', SIGN_KEY] })
    await lan.call(server, 'Init')
  }

  before(async () => {
    lan = await startLan({ peers: 3, subnet: 84, start: false })
    ;[server, attacker, client] = lan.peers
    await startServer()
    const folder = join(server.dir, 'files')
    mkdirSync(folder, { recursive: true })
    const path = join(folder, 'range.bin')
    writeFileSync(path, content)
    const adding = lan.call(server, 'AddShare')
    await lan.answerDialog(server, [path])
    await adding
    const rows = (await lan.call(server, 'GetShareList', server.ip, '', [], 100, 0)).downLoadHistory
    shareId = rows.find((row) => row.share.title === 'range.bin').share.shareId
  })

  after(async () => {
    await lan?.close()
  })

  test('Range: exclusive end, always 200, whole file or 500 for the values the route does not take', async () => {
    const cases = [
      // [range header, status, [start, end) of the body or null, Content-Disposition]
      [undefined, 200, [0, 300], true],
      ['bytes=100-', 200, [100, 300], false],
      ['bytes=0-99', 200, [0, 99], false],
      ['bytes=300-', 200, [300, 300], false],
      ['bytes=301-', 500, null, false],
      ['bytes=-5', 500, null, false],
      ['bytes=5-3', 500, null, false],
      ['items=0-10', 200, [0, 300], true],
      ['bytes=abc', 200, [0, 300], false],
      ['bytes=10', 200, [0, 300], false],
      ['bytes=0-10,20-30', 200, [0, 300], false],
      ['bytes=0-10=20', 200, [0, 300], true],
    ]
    for (const [range, status, span, disposition] of cases) {
      const reply = await requestFile(client, range)
      const what = `Range ${range}`
      assert.equal(reply.status, status, what)
      assert.equal(reply.headers['content-range'], undefined, what)
      if (!span) {
        assert.equal(reply.body.length, 0, what)
        continue
      }
      assert.deepEqual(reply.body, content.subarray(span[0], span[1]), what)
      assert.equal(reply.headers['content-length'], String(span[1] - span[0]), what)
      assert.equal(reply.headers['content-disposition'], disposition ? 'attachment; filename="range.bin"' : undefined, what)
      // The fields in the route's order, nothing added (no Keep-Alive).
      const names = reply.fields.map(([name]) => name)
      assert.deepEqual(names, [...CORS_NAMES, 'accept-ranges', 'last-modified', 'connection', 'content-type',
        ...(disposition ? ['content-disposition'] : []), 'content-length'], what)
      assert.equal(reply.headers.connection, 'keep-alive', what)
    }
  })

  test('admission and preflight come before any Range rule', async () => {
    for (const range of ['bytes=301-', 'bytes=abc', 'items=0-10', 'bytes=5-3']) {
      const unsigned = await requestFile(client, range, [])
      assert.equal(unsigned.status, 401, range)
      assert.equal(unsigned.body.length, 0, range)
      const preflight = await curl(client, 'OPTIONS', protocol.kPathRequestFile, ['-H', `Range: ${range}`])
      assert.equal(preflight.status, 200, range)
      assert.deepEqual(preflight.fields.map(([name]) => name).slice(0, 4), CORS_NAMES, range)
    }
    // HEAD: the route's field order; unknown methods after admission: the not-found reply.
    const head = await curl(client, 'HEAD', `${protocol.kPathRequestFile}?${protocol.kParamShareId}=${shareId}`, signedArgs())
    assert.equal(head.status, 200)
    assert.deepEqual(head.fields.map(([name]) => name), ['last-modified', 'accept-ranges', 'connection', 'content-type', 'content-length'])
    for (const method of ['TRACE', 'PROPFIND']) {
      const unknown = await curl(client, method, protocol.kPathHost, signedArgs())
      assert.equal(unknown.status, 404, method)
      assert.equal(unknown.body.toString(), '404 page not found', method)
      assert.equal((await curl(client, method, protocol.kPathHost)).status, 401, method)
    }
  })

  test('slow, idle and oversized header floods on both ports do not hold up a signed request', async () => {
    for (const kind of ['slow', 'idle', 'big']) {
      const before = vmHwmKiB(server.velmo.pid)
      const floods = [protocol.kApiPort, protocol.kPagePort].map((port) =>
        lan.spawnIn(attacker, process.execPath, [clientScript, 'flood', server.ip, String(port), kind, '300']))
      try {
        for (const flood of floods) await flood.waitForLine(/^ready$/, 60000, `${kind} flood`)
        const { sign, time } = signing()
        const timed = lan.spawnIn(client, process.execPath, [clientScript, 'time', server.ip, String(protocol.kApiPort), '20', sign, time])
        const line = await timed.waitForLine(/^\[/, 60000, 'timed requests')
        const took = JSON.parse(line).sort((a, b) => a - b)
        // A bound, not a speed goal (bench/ measures the percentiles): without the core's
        // deadlines and caps these requests waited for minutes.
        assert.ok(took[took.length - 1] < 2000, `${kind}: slowest signed /host took ${took.at(-1)} ms`)
        const page = await curl(client, 'GET', '/', [], protocol.kPagePort)
        assert.equal(page.status, 200, `${kind}: phone page`)
      } finally {
        for (const flood of floods) await flood.stop(2000)
      }
      const grown = vmHwmKiB(server.velmo.pid) - before
      assert.ok(grown < 64 * 1024, `${kind} flood grew the peak memory by ${grown} KiB`)
    }
  })

  test('a signed 300 MB body to /share/sync is refused with 413 before it is read', async () => {
    const before = vmHwmKiB(server.velmo.pid)
    const { sign, time } = signing()
    const { code, stdout } = await lan.exec(attacker, process.execPath,
      [clientScript, 'body', server.ip, String(protocol.kApiPort), protocol.kPathSync, String(300 * 1024 * 1024), sign, time], { timeoutMs: 60000 })
    assert.equal(code, 0)
    const result = JSON.parse(stdout.trim())
    assert.equal(result.status, 413)
    const grown = vmHwmKiB(server.velmo.pid) - before
    assert.ok(grown < 16 * 1024, `peak memory grew by ${grown} KiB`)
    // The peer still serves.
    assert.equal((await curl(client, 'POST', protocol.kPathHost, signedArgs())).status, 200)
  })

  test('a killed upload leaves a temporary file that the next start removes', async () => {
    const { sign, time } = signing()
    const upload = lan.spawnIn(attacker, process.execPath, [clientScript, 'trickle-upload', server.ip, String(protocol.kApiPort), sign, time])
    await upload.waitForLine(/^started$/, 20000, 'upload start')
    await until(() => tempFiles().length > 0, { timeoutMs: 10000, what: 'the temporary upload file' })
    server.velmo.child.process.kill('SIGKILL')
    await server.velmo.child.exited
    await upload.stop(2000)
    assert.equal(tempFiles().length, 1)
    await lan.stopPeer(server)
    await startServer()
    assert.deepEqual(tempFiles(), [])
  })

  test('SIGTERM during a trickling upload ends the process at once with code 0 and no temporary file', async () => {
    const { sign, time } = signing()
    const upload = lan.spawnIn(attacker, process.execPath, [clientScript, 'trickle-upload', server.ip, String(protocol.kApiPort), sign, time])
    await upload.waitForLine(/^started$/, 20000, 'upload start')
    await until(() => tempFiles().length > 0, { timeoutMs: 10000, what: 'the temporary upload file' })
    const started = Date.now()
    const code = await lan.stopPeer(server, { timeoutMs: 10000 })
    const took = Date.now() - started
    await upload.stop(2000)
    assert.equal(code, 0)
    assert.ok(took < 2000, `stopping took ${took} ms`)
    assert.deepEqual(tempFiles(), [])
  })
})
