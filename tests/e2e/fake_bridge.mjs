// A stand-in for the program's loopback bridge, for running the desktop page in Chromium
// without the program: it serves gui/dist and speaks the same protocol (token check, command
// calls, the event stream, dialogs answered by the page, folder listings).
//
//   const fake = await startFakeBridge({ root })   // fake.url is the page address
//   fake.emit('FindHost', {...}); fake.answers      // what the page answered to dialogs
//
// Run by hand: node tests/e2e/fake_bridge.mjs [folder-to-browse]  (prints the page address)
import { randomBytes } from 'node:crypto'
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs'
import { createServer } from 'node:http'
import { dirname, extname, isAbsolute, join, normalize, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { protocol } from '../lan/protocol.mjs'

const here = dirname(fileURLToPath(import.meta.url))
export const defaultDist = resolve(here, '..', '..', 'gui', 'dist')

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.woff2': 'font/woff2',
  '.json': 'application/json',
}

export const DEFAULT_INIT = { ip: '192.0.2.10', nick: 'velmo-test-pc', shareCount: '3', timeErr: '0' }

function sendJson(res, status, value) {
  const body = JSON.stringify(value)
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' })
  res.end(body)
}

async function readJson(req) {
  const chunks = []
  for await (const chunk of req) chunks.push(chunk)
  const text = Buffer.concat(chunks).toString('utf8')
  return text === '' ? null : JSON.parse(text)
}

function listFolder(path, root) {
  if (path && !isAbsolute(path)) throw new Error(`not an absolute path: ${path}`)
  const folder = resolve(path || root)
  const entries = readdirSync(folder, { withFileTypes: true }).map((entry) => {
    let size = 0
    let dir = entry.isDirectory()
    try {
      const info = statSync(join(folder, entry.name))
      dir = info.isDirectory()
      size = dir ? 0 : info.size
    } catch {
      // A dangling link still shows, as a file of size 0.
    }
    return { name: entry.name, dir, size }
  })
  const parent = folder === '/' ? '' : dirname(folder)
  return { path: folder, parent, entries }
}

// Options: root (folder the picker starts in, and what an empty path lists, standing in for
// the home folder), dist (page files), init (Init result) or
// initError (its error text), systemLanguage (what GetLanguage gives as the system's, "zh"
// unless given), token, port.
export async function startFakeBridge(options = {}) {
  const dist = options.dist ?? defaultDist
  if (!existsSync(join(dist, 'index.html'))) {
    throw new Error(`${dist}/index.html is missing: build the page first (npm run build in gui/)`)
  }
  const token = options.token ?? randomBytes(16).toString('hex')
  const root = resolve(options.root ?? process.cwd())
  const state = {
    init: options.init ?? DEFAULT_INIT,
    initError: options.initError ?? null,
    initGate: null, // a promise Init waits for, to keep the page's start-up pending
    settings: { downloadFolder: root, downloadRoutine: 3 }, // what SetSettings keeps
    language: { system: options.systemLanguage ?? 'zh', chosen: '' }, // what SetLanguage keeps
  }
  const streams = new Set()
  const dialogs = new Map() // id -> {request, settle}
  const answers = [] // {id, kind, paths} or {id, kind, cancel: true}, in answer order
  const calls = [] // {command, args}
  let nextDialog = 1
  let streamCount = 0

  function emit(name, payload) {
    const frame = `event: ${name}\ndata: ${JSON.stringify(payload)}\n\n`
    for (const res of streams) res.write(frame)
  }

  // Emits velmo:dialog and resolves with the page's answer, as a blocked command would wait.
  function openDialog(kind, path) {
    const id = String(nextDialog++)
    const request = { id, kind, path }
    const answered = new Promise((resolveAnswer) => {
      dialogs.set(id, {
        request,
        settle(answer) {
          answers.push({ id, kind, ...answer })
          resolveAnswer(answer)
        },
      })
    })
    emit(protocol.kEventDialog, request)
    return { id, answered }
  }

  // What the program answers for a dialog closed without a choice.
  const CANCELED = { error: 'dialog canceled', kind: 'canceled', code: 'canceled' }

  // The few commands the page needs so far, plus two that open dialogs the way the program's
  // add-share and download commands do.
  const commands = {
    async Init() {
      await state.initGate
      if (state.initError !== null) return { error: state.initError }
      return { result: state.init }
    },
    async AddShare() {
      const { answered } = openDialog('open-files', root)
      const answer = await answered
      if (answer.cancel) return CANCELED
      return { result: null }
    },
    async DownLoad(record) {
      const title = record?.share?.title ?? record?.Share?.Title ?? 'download.bin'
      const { answered } = openDialog('save-file', join(root, title))
      const answer = await answered
      if (answer.cancel) return CANCELED
      return { result: { localPath: answer.paths[0] } }
    },
  }

  // Quiet answers for the commands every page calls while it loads; tests replace any of them
  // (or add their own) with setCommand or options.commands.
  const quiet = {
    GetLocalInfo: async () => ({ result: { ip: state.init.ip, nick: state.init.nick, shareCount: state.init.shareCount } }),
    GetLocalIp: async () => ({ result: state.init.ip }),
    GetHttpSign: async () => ({ result: { [protocol.kHeaderSign]: randomBytes(16).toString('hex'), [protocol.kHeaderClientTime]: String(Math.floor(Date.now() / 1000)) } }),
    GetPhoneLink: async () => ({
      result: `http://${state.init.ip}:${protocol.kPagePort}${protocol.kPhonePageRoute}?sign=${randomBytes(16).toString('hex')}&time=${Math.floor(Date.now() / 1000)}`,
    }),
    GetPhoneLinks: async () => ({
      result: [
        {
          adapter: 'eth0',
          ip: state.init.ip,
          link: `http://${state.init.ip}:${protocol.kPagePort}${protocol.kPhonePageRoute}?sign=${randomBytes(16).toString('hex')}&time=${Math.floor(Date.now() / 1000)}`,
        },
      ],
    }),
    GetHostList: async () => ({ result: null }),
    GetShareExt: async () => ({ result: null }),
    GetShareList: async () => ({ result: { downLoadHistory: null } }),
    GetHostShareList: async () => ({ result: { downLoadHistory: null } }),
    GetHistoryList: async () => ({ result: { downLoadHistory: null } }),
    SyncHost: async () => ({ result: null }),
    SyncHostShare: async () => ({ result: null }),
    AddHost: async () => ({ result: null }),
    GetRememberedHosts: async () => ({ result: null }),
    GetShareFolders: async () => ({ result: [] }),
    ForgetHost: async () => ({ result: null }),
    EditHostName: async () => ({ result: null }),
    DelShare: async () => ({ result: null }),
    EditShare: async () => ({ result: null }),
    DelHistory: async () => ({ result: null }),
    DownLoadTaskStop: async () => ({ result: null }),
    GetSettings: async () => ({ result: { ...state.settings } }),
    SetSettings: async (changes) => {
      Object.assign(state.settings, changes ?? {})
      return { result: { ...state.settings } }
    },
    OpenFile: async () => ({ result: null }),
    OpenDir: async () => ({ result: null }),
    GetLanguage: async () => ({ result: languageReply() }),
    SetLanguage: async (choice) => {
      if (!['zh', 'en', ''].includes(choice)) {
        return { error: `语言须为 "zh"、"en" 或 ""（跟随系统）：${JSON.stringify(choice)}`, kind: 'invalid', code: 'bad_language' }
      }
      state.language.chosen = choice
      return { result: languageReply() }
    },
  }
  function languageReply() {
    const { system, chosen } = state.language
    return { system, chosen, language: chosen || system }
  }
  for (const [name, run] of Object.entries(quiet)) commands[name] ??= run
  Object.assign(commands, options.commands ?? {})

  function authorised(req, url) {
    if (url.pathname === protocol.kPathBridgeEvents) return url.searchParams.get(protocol.kParamToken) === token
    return req.headers[protocol.kHeaderToken.toLowerCase()] === token
  }

  async function handleBridge(req, res, url) {
    if (!authorised(req, url)) return sendJson(res, 401, { error: 'unauthorized' })

    if (req.method === 'GET' && url.pathname === protocol.kPathBridgeEvents) {
      res.writeHead(200, {
        'Content-Type': 'text/event-stream',
        'Cache-Control': 'no-cache',
        Connection: 'keep-alive',
      })
      res.write(': connected\n\n')
      // Like the program, hand a newly connected page every dialog still waiting.
      for (const { request } of dialogs.values()) {
        res.write(`event: ${protocol.kEventDialog}\ndata: ${JSON.stringify(request)}\n\n`)
      }
      streams.add(res)
      streamCount++
      req.on('close', () => streams.delete(res))
      return
    }
    if (req.method !== 'POST') return sendJson(res, 405, { error: 'method not allowed' })

    let body
    try {
      body = await readJson(req)
    } catch {
      return sendJson(res, 400, { error: 'bad json' })
    }

    // The one path element after a prefix, or null.
    const after = (prefix, element) =>
      url.pathname.startsWith(prefix) ? element.exec(url.pathname.slice(prefix.length)) : null
    const call = after(protocol.kPathBridgeCall, /^([A-Za-z0-9_]+)$/)
    if (call) {
      const command = call[1]
      const args = Array.isArray(body) ? body : []
      calls.push({ command, args })
      const run = commands[command]
      return sendJson(res, 200, run ? await run(...args) : { error: `unknown command ${command}` })
    }

    const dialog = after(protocol.kPathBridgeDialog, /^([^/]+)$/)
    if (dialog) {
      const id = decodeURIComponent(dialog[1])
      const waiting = dialogs.get(id)
      if (!waiting) return sendJson(res, 404, { error: 'no such dialog' })
      let answer
      if (body?.cancel === true) answer = { cancel: true }
      else if (Array.isArray(body?.paths)) answer = { paths: body.paths }
      else return sendJson(res, 400, { error: 'paths or cancel expected' })
      dialogs.delete(id)
      waiting.settle(answer)
      return sendJson(res, 200, { result: true })
    }

    if (url.pathname === protocol.kPathBridgeFsList) {
      try {
        return sendJson(res, 200, listFolder(String(body?.path ?? ''), root))
      } catch (err) {
        return sendJson(res, 200, { error: err.message })
      }
    }
    return sendJson(res, 404, { error: 'not found' })
  }

  function serveStatic(req, res, url) {
    const relative = url.pathname === '/' ? 'index.html' : decodeURIComponent(url.pathname).slice(1)
    const file = normalize(join(dist, relative))
    if (!file.startsWith(dist + '/') || !existsSync(file) || statSync(file).isDirectory()) {
      res.writeHead(404).end('not found')
      return
    }
    res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' })
    res.end(readFileSync(file))
  }

  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1')
    if (url.pathname.startsWith(protocol.kBridgePrefix)) {
      handleBridge(req, res, url).catch((err) => sendJson(res, 500, { error: String(err) }))
    } else {
      serveStatic(req, res, url)
    }
  })
  await new Promise((ok) => server.listen(options.port ?? 0, '127.0.0.1', ok))
  const port = server.address().port

  return {
    url: `http://127.0.0.1:${port}/?token=${token}`,
    origin: `http://127.0.0.1:${port}`,
    token,
    root,
    answers,
    calls,
    emit,
    openDialog,
    // Sends a waiting dialog's request once more, as a reconnect would.
    repeatDialog(id) {
      emit(protocol.kEventDialog, dialogs.get(id).request)
    },
    // Replaces a command: run(...args) resolves {result} or {error}.
    setCommand(name, run) {
      commands[name] = run
    },
    // The calls of one command so far, oldest first (their argument arrays).
    callsOf(name) {
      return calls.filter((call) => call.command === name).map((call) => call.args)
    },
    setInit(init) {
      state.init = init
      state.initError = null
    },
    setInitError(text) {
      state.initError = text
    },
    // Makes Init wait until the returned function is called.
    holdInit() {
      let release
      state.initGate = new Promise((ok) => (release = ok))
      return () => {
        state.initGate = null
        release()
      }
    },
    // Dialogs emitted and not answered yet.
    get pendingDialogs() {
      return dialogs.size
    },
    // How many event streams the page has opened so far (reconnects count again).
    get streamCount() {
      return streamCount
    },
    // Ends every open event stream, as a restarting program would.
    dropStreams() {
      for (const res of streams) res.destroy()
      streams.clear()
    },
    async close() {
      for (const res of streams) res.destroy()
      for (const { settle } of dialogs.values()) settle({ cancel: true })
      server.closeAllConnections?.()
      await new Promise((ok) => server.close(ok))
    },
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const fake = await startFakeBridge({ root: process.argv[2], port: Number(process.env.PORT ?? 0) })
  console.log(fake.url)
}
