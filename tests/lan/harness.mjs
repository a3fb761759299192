// Several real velmo peers on a private LAN made of network namespaces, for tests that run the
// program as a person's computer would: its own address, multicast between peers, its own data
// folder and a time server that says what the test wants.
//
//   switch namespace  <name>-sw: Linux bridge br0, 10.K.0.1/24, no uplink (nothing leaves)
//   peer namespace    <name>-pI: eth0 (veth to the switch), 10.K.0.(10+I)/24, lo, default route
//                     via 10.K.0.1, a fake time server on 127.0.0.1:123, velmo --browser
//
// velmo listens on the peer's own loopback, which the test process cannot reach; a relay
// (relay.mjs) inside the namespace forwards a unix socket in the file system to it.
//
//   const skip = lanSkipReason()                 // false, or why this machine cannot run them
//   const lan = await startLan({ peers: 2 })
//   await lan.call(lan.peers[0], 'Init')         // result, or throws Error(error text)
//   await lan.close()                            // also done on SIGINT/SIGTERM and process exit
//
// Everything made here is named after the prefix "vlt-<pid>-", so that a later run can remove
// what a killed run left behind (namespaces, processes inside them, temp folders) without
// touching anything else. The program comes from $VELMO_BIN (default: build/velmo).
import { execFile, spawn, spawnSync } from 'node:child_process'
import {
  chmodSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  openSync,
  closeSync,
  readFileSync,
  readdirSync,
  rmSync,
  writeFileSync,
} from 'node:fs'
import { request as httpRequest } from 'node:http'
import { constants as osConstants, tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'
import { protocol } from './protocol.mjs'

const here = dirname(fileURLToPath(import.meta.url))
export const repoRoot = resolve(here, '..', '..')
export const PREFIX = 'vlt-'
const OWN_NAME = new RegExp(`^${PREFIX}(\\d+)-`)

// The locale variables of a velmo whose system language is Chinese; LC_ALL is cleared, as it
// would decide before LC_MESSAGES.
export const CHINESE_MESSAGES = { LC_ALL: '', LC_MESSAGES: 'zh_CN.UTF-8' }

export function velmoBinary() {
  return process.env.VELMO_BIN || join(repoRoot, 'build', 'velmo')
}

// ---- can this machine run them at all ----

let cachedSkipReason
// false when namespaces can be made here, else a sentence saying why not (for node:test's skip).
export function lanSkipReason() {
  if (cachedSkipReason === undefined) cachedSkipReason = probeNamespaces()
  return cachedSkipReason
}

function probeNamespaces() {
  if (process.platform !== 'linux') return 'LAN tests need Linux network namespaces'
  if (process.getuid() !== 0) return 'LAN tests need root to create network namespaces'
  const name = `${PREFIX}${process.pid}-probe`
  const add = spawnSync('ip', ['netns', 'add', name], { encoding: 'utf8' })
  if (add.error) return `LAN tests need the ip tool (iproute2): ${add.error.message}`
  if (add.status !== 0) return `ip netns is unavailable here: ${add.stderr.trim()}`
  spawnSync('ip', ['netns', 'del', name])
  return false
}

// ---- small process helpers ----

const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms))

// Runs a command to its end; resolves {code, stdout, stderr}, never rejects on a non-zero exit.
export function run(command, args, { timeoutMs = 30000, env } = {}) {
  return new Promise((resolveRun, reject) => {
    execFile(command, args, { timeout: timeoutMs, env, maxBuffer: 16 << 20, encoding: 'utf8' }, (err, stdout, stderr) => {
      if (err && typeof err.code !== 'number') return reject(err)
      resolveRun({ code: err ? err.code : 0, stdout, stderr })
    })
  })
}

async function ip(...args) {
  const { code, stderr, stdout } = await run('ip', args)
  if (code !== 0) throw new Error(`ip ${args.join(' ')}: ${stderr.trim()}`)
  return stdout
}

function isAlive(pid) {
  try {
    process.kill(pid, 0)
    return true
  } catch (err) {
    return err.code === 'EPERM'
  }
}

function killGroup(pgid, signal) {
  try {
    process.kill(-pgid, signal)
  } catch {
    // already gone
  }
}

// Waits for `condition()` to be truthy, polling; throws `what` after `timeoutMs`.
export async function until(condition, { timeoutMs = 20000, intervalMs = 50, what = 'a condition' } = {}) {
  const deadline = Date.now() + timeoutMs
  for (;;) {
    const value = await condition()
    if (value) return value
    if (Date.now() > deadline) throw new Error(`gave up after ${timeoutMs} ms waiting for ${what}`)
    await sleep(intervalMs)
  }
}

// Resolves as `promise` does, or rejects when it has not settled within `timeoutMs`.
export function withTimeout(promise, timeoutMs, what) {
  let timer
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`gave up after ${timeoutMs} ms waiting for ${what}`)), timeoutMs)
  })
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer))
}

// Removes a namespace and ends every process still inside it. Synchronous, for exit paths.
function destroyNamespaceSync(ns) {
  const pids = spawnSync('ip', ['netns', 'pids', ns], { encoding: 'utf8' }).stdout ?? ''
  for (const pid of pids.split(/\s+/).filter(Boolean)) {
    try {
      process.kill(Number(pid), 'SIGKILL')
    } catch {
      // ended meanwhile
    }
  }
  spawnSync('ip', ['netns', 'del', ns])
}

// What earlier runs left when they were killed before cleaning up: namespaces and temp folders
// carrying our prefix and the id of a process that no longer exists.
function sweepLeftovers() {
  const listed = spawnSync('ip', ['netns', 'list'], { encoding: 'utf8' }).stdout ?? ''
  for (const line of listed.split('\n')) {
    const ns = line.split(/\s+/)[0]
    const owner = OWN_NAME.exec(ns)
    if (owner && !isAlive(Number(owner[1]))) destroyNamespaceSync(ns)
  }
  for (const entry of readdirSync(tmpdir())) {
    const owner = OWN_NAME.exec(entry)
    if (owner && !isAlive(Number(owner[1]))) removeFolderSync(join(tmpdir(), entry))
  }
}

// Removes a LAN's temp folder, first undoing the file systems a test mounted inside it.
function removeFolderSync(folder) {
  const mounts = readFileSync('/proc/mounts', 'utf8').split('\n').map((line) => line.split(' ')[1] ?? '')
  for (const path of mounts.filter((path) => path.startsWith(`${folder}/`)).reverse()) spawnSync('umount', ['-l', path])
  rmSync(folder, { recursive: true, force: true })
}

// Harnesses not closed yet; torn down synchronously when the process is about to go.
const live = new Set()
let exitHooksInstalled = false

function installExitHooks() {
  if (exitHooksInstalled) return
  exitHooksInstalled = true
  process.on('exit', () => {
    for (const lan of live) lan.destroySync()
  })
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.once(signal, () => {
      for (const lan of live) lan.destroySync()
      process.exit(128 + osConstants.signals[signal])
    })
  }
}

let harnessCount = 0

// ---- a child process we own ----

// Started in a process group of its own, so that ending the group ends whatever it started.
class Child {
  constructor(lan, command, args, { env, stdio }) {
    this.process = spawn(command, args, { detached: true, env, stdio })
    this.pid = this.process.pid
    this.exitCode = undefined // set on exit: the code, or the signal's name
    this.exited = new Promise((resolveExit) => {
      this.process.on('exit', (code, signal) => {
        this.exitCode = code ?? signal
        resolveExit(this.exitCode)
      })
      this.process.on('error', (err) => {
        this.exitCode = `spawn failed: ${err.message}`
        resolveExit(this.exitCode)
      })
    })
    this.lines = [] // standard output, when it is a pipe
    this.lineListeners = new Set()
    if (this.process.stdout) {
      createInterface({ input: this.process.stdout }).on('line', (line) => {
        this.lines.push(line)
        for (const listener of [...this.lineListeners]) listener(line)
      })
    }
    lan.children.add(this)
    this.exited.then(() => {
      // Anything it started in its group goes with it.
      killGroup(this.pid, 'SIGKILL')
      lan.children.delete(this)
    })
  }

  get running() {
    return this.exitCode === undefined
  }

  // Resolves with the first standard output line matching `pattern` (earlier lines included).
  waitForLine(pattern, timeoutMs, what) {
    const found = this.lines.find((line) => pattern.test(line))
    if (found !== undefined) return Promise.resolve(found)
    let listener
    return withTimeout(
      new Promise((resolveLine, reject) => {
        listener = (line) => {
          if (pattern.test(line)) resolveLine(line)
        }
        this.lineListeners.add(listener)
        this.exited.then((code) => reject(new Error(`${what}: the process ended (${code})`)))
      }),
      timeoutMs,
      what,
    ).finally(() => this.lineListeners.delete(listener))
  }

  // SIGTERM, then SIGKILL to the group after `graceMs`; resolves with the exit code.
  async stop(graceMs = 10000) {
    if (this.running) {
      try {
        this.process.kill('SIGTERM')
      } catch {
        // ended meanwhile
      }
      const timer = setTimeout(() => killGroup(this.pid, 'SIGKILL'), graceMs)
      await this.exited
      clearTimeout(timer)
    }
    return this.exitCode
  }
}

// ---- one running velmo ----

class Velmo {
  constructor(peer, child, { dataDir, outputPath, run }) {
    this.peer = peer
    this.child = child
    this.dataDir = dataDir
    this.outputPath = outputPath
    this.run = run
    this.url = null // http://127.0.0.1:PORT/?token=TOKEN, once written
    this.port = 0
    this.token = ''
    this.relay = null
    this.socketPath = join(peer.dir, `relay-${run}.sock`)
    this.stream = null // the event stream's request
    this.streamOpen = false
    this.stopping = false // set by stopPeer: a stream that ends now is not reopened
  }

  get pid() {
    return this.child.pid
  }

  get running() {
    return this.child.running
  }

  // What velmo printed (standard output and error).
  output() {
    return existsSync(this.outputPath) ? readFileSync(this.outputPath, 'utf8') : ''
  }
}

// ---- one peer: a namespace, its time server, the velmo currently running in it ----

class Peer {
  constructor(lan, index) {
    this.lan = lan
    this.index = index // 1-based
    this.name = `p${index}`
    this.ns = `${lan.name}-p${index}`
    this.ip = `10.${lan.subnet}.0.${10 + index}`
    this.dir = join(lan.dir, this.name)
    this.dataDir = join(this.dir, 'data')
    this.velmo = null // the peer's own velmo (startPeer/stopPeer)
    this.events = [] // {name, data, at, index, run}, every run of the peer's velmo
    this.eventWaiters = new Set()
    this.answeredDialogs = new Set()
    this.ntp = null
    this.ntpRequests = [] // one entry per request the time server read: its offset or 'silent'
    this.velmoOptions = {}
    this.runs = 0
    mkdirSync(this.dataDir, { recursive: true })
  }

  // The text of velmo's log file (log/log.log in the data folder), '' before there is one.
  logText() {
    const file = join(this.dataDir, 'log', 'log.log')
    return existsSync(file) ? readFileSync(file, 'utf8') : ''
  }

  // What the peer's current (or last) velmo printed.
  output() {
    return this.velmo?.output() ?? ''
  }

  get url() {
    return this.velmo?.url ?? null
  }
}

// ---- the harness ----

class Lan {
  constructor({ subnet }) {
    this.id = ++harnessCount
    this.name = `${PREFIX}${process.pid}-${this.id}`
    this.subnet = subnet
    this.switchNs = `${this.name}-sw`
    this.switchIp = `10.${subnet}.0.1`
    this.namespaces = [] // made so far, in order
    this.children = new Set()
    this.browsers = new Set()
    this.peers = []
    this.closed = false
    this.dir = mkdtempSync(join(tmpdir(), `${this.name}-`))
    // The single-instance locks live here instead of the machine's runtime folder.
    this.runtimeDir = join(this.dir, 'run')
    mkdirSync(this.runtimeDir, { mode: 0o700 })
    this.binary = resolve(velmoBinary())
  }

  async build(peerCount) {
    await this.addNamespace(this.switchNs)
    const sw = (...args) => ip('-n', this.switchNs, ...args)
    await sw('link', 'set', 'lo', 'up')
    // Multicast snooping off: the bridge floods every group to every port, as a plain switch.
    await sw('link', 'add', 'br0', 'type', 'bridge', 'mcast_snooping', '0')
    await sw('addr', 'add', `${this.switchIp}/24`, 'dev', 'br0')
    await sw('link', 'set', 'br0', 'up')
    for (let index = 1; index <= peerCount; index++) {
      const peer = new Peer(this, index)
      this.peers.push(peer)
      await this.addNamespace(peer.ns)
      const inPeer = (...args) => ip('-n', peer.ns, ...args)
      // Made inside the switch namespace with its other end moved straight into the peer's:
      // no interface name ever appears in the machine's own namespace.
      await sw('link', 'add', `port${index}`, 'type', 'veth', 'peer', 'name', 'eth0', 'netns', peer.ns)
      await sw('link', 'set', `port${index}`, 'master', 'br0')
      await sw('link', 'set', `port${index}`, 'up')
      await inPeer('link', 'set', 'lo', 'up')
      await inPeer('addr', 'add', `${peer.ip}/24`, 'dev', 'eth0')
      await inPeer('link', 'set', 'eth0', 'up')
      await inPeer('route', 'add', 'default', 'via', this.switchIp)
    }
  }

  async addNamespace(ns) {
    this.namespaces.push(ns)
    await ip('netns', 'add', ns)
  }

  // The environment velmo and the helpers run with: no display (browser mode), no session bus
  // of the caller's desktop (a test brings its own), no velmo settings from the caller's
  // environment, locks in our own runtime folder.
  baseEnv(extra = {}) {
    const env = {}
    const dropped = new Set(['DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS'])
    for (const [key, value] of Object.entries(process.env)) {
      if (dropped.has(key) || key.startsWith('VELMO_')) continue
      env[key] = value
    }
    env.XDG_RUNTIME_DIR = this.runtimeDir
    return { ...env, ...extra }
  }

  // Starts `command args` inside the peer's namespace, in its own process group; ended at
  // close at the latest. Returns the Child (pid, exited, waitForLine, stop).
  spawnIn(peer, command, args = [], { env = {}, stdio = ['ignore', 'pipe', 'inherit'] } = {}) {
    this.assertOpen()
    return new Child(this, 'ip', ['netns', 'exec', peer.ns, command, ...args], { env: this.baseEnv(env), stdio })
  }

  // Runs `command args` inside the peer's namespace to its end: {code, stdout, stderr}.
  exec(peer, command, args = [], { timeoutMs = 30000, env = {} } = {}) {
    return run('ip', ['netns', 'exec', peer.ns, command, ...args], { timeoutMs, env: this.baseEnv(env) })
  }

  // ---- the fake time server ----

  async startNtp(peer, mode = { offset: 0 }) {
    const args = [join(here, 'fake_ntp.mjs'), ...(mode.silent ? ['--silent'] : ['--offset', String(mode.offset)])]
    const child = this.spawnIn(peer, process.execPath, args, { stdio: ['pipe', 'pipe', 'inherit'] })
    peer.ntp = child
    child.process.stdin.on('error', () => {})
    child.lineListeners.add((line) => {
      const request = /^request (\S+)$/.exec(line)
      if (request) peer.ntpRequests.push(request[1] === 'silent' ? 'silent' : Number(request[1]))
    })
    await child.waitForLine(/^ready /, 15000, `the time server of ${peer.name}`)
  }

  // Changes what the peer's time server answers from now on: {offset: seconds} or
  // {silent: true}; {absent: true} stops it, so the port refuses.
  async setNtp(peer, mode) {
    if (mode.absent) {
      await peer.ntp?.stop()
      peer.ntp = null
      return
    }
    if (!peer.ntp?.running) return this.startNtp(peer, mode)
    const line = mode.silent ? 'silent' : `offset ${mode.offset}`
    const acknowledged = peer.ntp.lines.length
    peer.ntp.process.stdin.write(`${line}\n`)
    await until(() => peer.ntp.lines.slice(acknowledged).some((l) => l === `ok ${line}`), {
      timeoutMs: 10000,
      what: `the time server of ${peer.name} to switch to "${line}"`,
    })
  }

  // ---- velmo ----

  // The command line of a velmo in the peer's namespace: {command, args, env}. `browser`
  // false leaves out --browser (the caller gives it a display). Its system language is
  // Chinese (the language of messages, LC_MESSAGES, whatever the caller's locale) unless `env`
  // names another.
  velmoCommand(peer, { dataDir = peer.dataDir, args = [], env = {}, browser = true } = {}) {
    const velmoArgs = [...(browser ? ['--browser'] : []), '--data-dir', dataDir, '--time-server', '127.0.0.1', ...args]
    return {
      command: 'ip',
      args: ['netns', 'exec', peer.ns, this.binary, ...velmoArgs],
      env: this.baseEnv({ ...CHINESE_MESSAGES, ...env }),
    }
  }

  // Starts a velmo in the peer's namespace; not the peer's own one unless startPeer made it.
  // With waitForUrl (default) it resolves once ui.url is written, the relay runs and the event
  // stream is connected; otherwise at once (for a copy that is expected to end by itself).
  async launch(
    peer,
    { dataDir = peer.dataDir, args = [], env = {}, browser = true, waitForUrl = true, timeoutMs = 30000 } = {},
  ) {
    this.assertOpen()
    if (!existsSync(this.binary)) throw new Error(`no velmo at ${this.binary}: build it or set VELMO_BIN`)
    mkdirSync(dataDir, { recursive: true })
    const run = ++peer.runs
    const outputPath = join(peer.dir, `velmo-${run}.out`)
    const outputFd = openSync(outputPath, 'a')
    const { command, args: fullArgs, env: fullEnv } = this.velmoCommand(peer, { dataDir, args, env, browser })
    let child
    try {
      child = new Child(this, command, fullArgs, { env: fullEnv, stdio: ['ignore', outputFd, outputFd] })
    } finally {
      closeSync(outputFd)
    }
    const velmo = new Velmo(peer, child, { dataDir, outputPath, run })
    if (!waitForUrl) return velmo
    try {
      await this.waitForUrl(velmo, timeoutMs)
      await this.startRelay(velmo)
      await this.openEventStream(velmo)
    } catch (err) {
      await child.stop(2000)
      throw new Error(`${err.message}\n--- velmo output (${peer.name}) ---\n${velmo.output()}`)
    }
    return velmo
  }

  async waitForUrl(velmo, timeoutMs) {
    const file = join(velmo.dataDir, 'ui.url')
    await until(
      () => {
        if (!velmo.running) throw new Error(`velmo ended (${velmo.child.exitCode}) before writing ui.url`)
        if (!existsSync(file)) return false
        const match = /^(http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]{32}))\s*$/.exec(readFileSync(file, 'utf8'))
        if (!match) return false
        velmo.url = match[1]
        velmo.port = Number(match[2])
        velmo.token = match[3]
        return true
      },
      { timeoutMs, what: `${file}` },
    )
  }

  async startRelay(velmo) {
    const relay = this.spawnIn(velmo.peer, process.execPath, [join(here, 'relay.mjs'), velmo.socketPath, String(velmo.port)])
    velmo.relay = relay
    await relay.waitForLine(/^ready$/, 15000, `the relay of ${velmo.peer.name}`)
  }

  // Starts the peer's own velmo (again, after stopPeer) on its data folder. Options as launch;
  // they are kept for later restarts.
  async startPeer(peer, options) {
    if (peer.velmo?.running) throw new Error(`${peer.name} runs already`)
    if (options) peer.velmoOptions = options
    // A killed run leaves its ui.url behind; it must not be taken for the new one's.
    rmSync(join(peer.velmoOptions.dataDir ?? peer.dataDir, 'ui.url'), { force: true })
    peer.velmo = await this.launch(peer, peer.velmoOptions)
    return peer.velmo
  }

  // SIGTERM to the peer's velmo (or the velmo given); waits for it to end and returns its exit
  // code (the signal's name if a signal ended it).
  async stopPeer(target, { timeoutMs = 15000 } = {}) {
    const velmo = target instanceof Peer ? target.velmo : target
    if (!velmo) throw new Error('nothing to stop')
    velmo.stopping = true
    const code = await velmo.child.stop(timeoutMs)
    velmo.stream?.destroy()
    await velmo.relay?.stop()
    return code
  }

  // ---- the bridge ----

  // One HTTP exchange with the velmo through its relay: resolves {status, body (parsed JSON or
  // text)}.
  bridgeRequest(target, method, path, body, { timeoutMs = 30000 } = {}) {
    const velmo = this.velmoOf(target)
    const payload = body === undefined ? undefined : Buffer.from(JSON.stringify(body))
    return new Promise((resolveRequest, reject) => {
      const req = httpRequest(
        {
          socketPath: velmo.socketPath,
          method,
          path,
          agent: false,
          headers: {
            Host: `127.0.0.1:${velmo.port}`,
            [protocol.kHeaderToken]: velmo.token,
            ...(payload ? { 'Content-Type': 'application/json', 'Content-Length': payload.length } : {}),
          },
        },
        (res) => {
          const chunks = []
          res.on('data', (chunk) => chunks.push(chunk))
          res.on('end', () => {
            const text = Buffer.concat(chunks).toString('utf8')
            let parsed = text
            try {
              parsed = JSON.parse(text)
            } catch {
              // not JSON: the text as it came
            }
            resolveRequest({ status: res.statusCode, body: parsed })
          })
          res.on('error', reject)
        },
      )
      req.setTimeout(timeoutMs, () => req.destroy(new Error(`${method} ${path}: no answer within ${timeoutMs} ms`)))
      req.on('error', reject)
      req.end(payload)
    })
  }

  // Calls a command and resolves the bridge's reply as it came: {result} or {error}.
  async reply(target, command, args = [], options) {
    const { status, body } = await this.bridgeRequest(target, 'POST', `${protocol.kPathBridgeCall}${encodeURIComponent(command)}`, args, options)
    if (status !== 200 || body === null || typeof body !== 'object') {
      throw new Error(`bridge call ${command}: HTTP ${status} ${JSON.stringify(body)}`)
    }
    return body
  }

  // Calls a command; resolves its result or throws an Error whose message is the command's
  // error text, with the error's kind and message code beside it (.kind, .code).
  async call(target, command, ...args) {
    const body = await this.reply(target, command, args)
    if ('error' in body) throw Object.assign(new Error(body.error), { kind: body.kind, code: body.code })
    return body.result
  }

  velmoOf(target) {
    const velmo = target instanceof Peer ? target.velmo : target
    if (!velmo?.url) throw new Error(`${target?.name ?? 'that velmo'} has no running velmo`)
    return velmo
  }

  // ---- events ----

  openEventStream(velmo) {
    const peer = velmo.peer
    return new Promise((resolveOpen, reject) => {
      const req = httpRequest({
        socketPath: velmo.socketPath,
        path: `${protocol.kPathBridgeEvents}?${protocol.kParamToken}=${velmo.token}`,
        agent: false,
        headers: { Host: `127.0.0.1:${velmo.port}`, Accept: 'text/event-stream' },
      })
      velmo.stream = req
      const timer = setTimeout(() => req.destroy(new Error('the event stream did not connect within 15 s')), 15000)
      req.on('error', (err) => {
        clearTimeout(timer)
        velmo.streamOpen = false
        reject(err)
      })
      req.on('response', (res) => {
        if (res.statusCode !== 200) {
          clearTimeout(timer)
          reject(new Error(`event stream: HTTP ${res.statusCode}`))
          res.resume()
          return
        }
        res.setEncoding('utf8')
        let buffer = ''
        res.on('data', (text) => {
          buffer += text.replace(/\r\n?/g, '\n')
          let cut
          while ((cut = buffer.indexOf('\n\n')) >= 0) {
            const block = buffer.slice(0, cut)
            buffer = buffer.slice(cut + 2)
            let name = 'message'
            const data = []
            for (const line of block.split('\n')) {
              if (line === ': connected') {
                clearTimeout(timer)
                velmo.streamOpen = true
                resolveOpen()
              } else if (line.startsWith('event:')) name = line.slice(6).trim()
              else if (line.startsWith('data:')) data.push(line.slice(5).replace(/^ /, ''))
            }
            if (data.length > 0) this.recordEvent(peer, velmo.run, name, data.join('\n'))
          }
        })
        res.on('close', () => {
          velmo.streamOpen = false
          // Dropped while the program runs (it ends streams that fall far behind): connect
          // again, as the page would. Dialogs still waiting are sent again on connecting.
          if (velmo.running && !velmo.stopping && !this.closed && velmo.stream === req) {
            setTimeout(() => {
              if (velmo.running && !velmo.stopping && !this.closed) this.openEventStream(velmo).catch(() => {})
            }, 500)
          }
        })
      })
      req.end()
    })
  }

  recordEvent(peer, run, name, text) {
    let data = text
    try {
      data = JSON.parse(text)
    } catch {
      // kept as text
    }
    const event = { name, data, at: Date.now(), index: peer.events.length, run }
    peer.events.push(event)
    for (const waiter of [...peer.eventWaiters]) waiter(event)
  }

  // Every event the peer's velmo sent so far: {name, data, at (ms since the epoch), index, run}.
  events(peer) {
    return peer.events
  }

  // Resolves with the first event called `name` whose payload satisfies `predicate(data,
  // event)`, among those received already (from index `since` on) and those still to come.
  waitForEvent(peer, name, predicate = () => true, timeoutMs = 20000, { since = 0 } = {}) {
    const matches = (event) => event.index >= since && event.name === name && predicate(event.data, event)
    const found = peer.events.find(matches)
    if (found) return Promise.resolve(found)
    let waiter
    return withTimeout(
      new Promise((resolveEvent) => {
        waiter = (event) => {
          if (matches(event)) resolveEvent(event)
        }
        peer.eventWaiters.add(waiter)
      }),
      timeoutMs,
      `event ${name} from ${peer.name}`,
    ).finally(() => peer.eventWaiters.delete(waiter))
  }

  // ---- dialogs (browser mode) ----

  async nextDialog(peer, timeoutMs) {
    const event = await this.waitForEvent(peer, protocol.kEventDialog, (data) => !peer.answeredDialogs.has(data.id), timeoutMs)
    peer.answeredDialogs.add(event.data.id)
    return event.data
  }

  // Waits for the next dialog the peer's velmo opens and chooses `paths`; resolves with the
  // dialog's request {id, kind, path}.
  async answerDialog(peer, paths, { timeoutMs = 20000 } = {}) {
    const dialog = await this.nextDialog(peer, timeoutMs)
    await this.sendDialogAnswer(peer, dialog, { paths })
    return dialog
  }

  // Same, cancelling it.
  async cancelDialog(peer, { timeoutMs = 20000 } = {}) {
    const dialog = await this.nextDialog(peer, timeoutMs)
    await this.sendDialogAnswer(peer, dialog, { cancel: true })
    return dialog
  }

  async sendDialogAnswer(peer, dialog, answer) {
    const { status, body } = await this.bridgeRequest(peer, 'POST', `${protocol.kPathBridgeDialog}${encodeURIComponent(dialog.id)}`, answer)
    if (status !== 200 || body?.result !== true) {
      throw new Error(`answering dialog ${dialog.id}: HTTP ${status} ${JSON.stringify(body)}`)
    }
  }

  // ---- Chromium inside a peer's namespace ----

  // Debian's Chromium under playwright-core, running in the peer's namespace so that its
  // 127.0.0.1 is the peer's. Resolves {context, close} like launchChromium of the browser tests.
  async chromiumIn(peer, options = {}) {
    this.assertOpen()
    const { CHROMIUM, launchChromium } = await import('../e2e/helpers.mjs')
    const wrapper = join(peer.dir, 'chromium.sh')
    writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec '${peer.ns}' '${CHROMIUM}' "$@"\n`)
    chmodSync(wrapper, 0o755)
    const browser = await launchChromium({ ...options, executablePath: wrapper, profileParent: peer.dir })
    const close = browser.close
    browser.close = async () => {
      this.browsers.delete(browser)
      await close()
    }
    this.browsers.add(browser)
    return browser
  }

  // A tmpfs of `size` ("64m", as mount takes it) on `path`, a folder inside this LAN's temp
  // folder (a small disk for one peer); undone at close.
  mountTmpfs(path, size) {
    if (!path.startsWith(`${this.dir}/`)) throw new Error(`${path} is not inside ${this.dir}`)
    mkdirSync(path, { recursive: true })
    const { status, stderr } = spawnSync('mount', ['-t', 'tmpfs', '-o', `size=${size}`, 'tmpfs', path], { encoding: 'utf8' })
    if (status !== 0) throw new Error(`mount tmpfs on ${path}: ${stderr}`)
  }

  // ---- teardown ----

  assertOpen() {
    if (this.closed) throw new Error('this LAN is closed')
  }

  // Stops everything politely, then removes the namespaces and the temp folder.
  async close() {
    if (this.closed) return
    this.closed = true
    try {
      for (const browser of [...this.browsers]) await browser.close().catch(() => {})
      for (const peer of this.peers) {
        if (peer.velmo) peer.velmo.stopping = true
        peer.velmo?.stream?.destroy()
      }
      await Promise.all([...this.children].map((child) => child.stop(5000)))
    } finally {
      this.destroySync()
    }
  }

  // Ends every process (group) and namespace at once and removes the temp folder. Safe to
  // call more than once and from exit handlers.
  destroySync() {
    this.closed = true
    live.delete(this)
    for (const child of this.children) killGroup(child.pid, 'SIGKILL')
    for (const ns of [...this.namespaces].reverse()) destroyNamespaceSync(ns)
    this.namespaces = []
    removeFolderSync(this.dir)
  }
}

// Builds the LAN: `peers` namespaces behind one switch on 10.<subnet>.0.0/24. Each peer gets a
// time server (ntp[i], default {offset: 0}) and, unless start is false, its own velmo
// (velmo: options for startPeer, one object for all or an array per peer).
export async function startLan({ peers = 1, subnet = 77, ntp = [], start = true, velmo = {} } = {}) {
  const reason = lanSkipReason()
  if (reason) throw new Error(reason)
  installExitHooks()
  if (harnessCount === 0) sweepLeftovers()
  const lan = new Lan({ subnet })
  live.add(lan)
  try {
    await lan.build(peers)
    await Promise.all(lan.peers.map((peer) => lan.startNtp(peer, ntp[peer.index - 1] ?? { offset: 0 })))
    if (start) {
      const optionsOf = (peer) => (Array.isArray(velmo) ? velmo[peer.index - 1] ?? {} : velmo)
      await Promise.all(lan.peers.map((peer) => lan.startPeer(peer, optionsOf(peer))))
    }
    return lan
  } catch (err) {
    await lan.close()
    throw err
  }
}
