// The page's only way to reach the program: commands over POST /bridge/call/<Command>, events
// over one Server-Sent-Events stream, and the two helpers of the in-page file picker.
//
// createBridge takes its environment (location, storage, fetch, EventSource, timers) so that
// tests can drive it without a browser; installBridge wires it to the real window and defines
// window.go.main.App.<Command>(...) and window.runtime.EventsOn/EventsOff.

export const TOKEN_KEY = 'velmo.token'
const TOKEN_HEADER = 'X-Velmo-Token'
// The start of the text of every request that never reached a command; what follows is the
// detail (an HTTP status, the browser's reason).
export const FAILED = '桥接请求失败：'

// Reconnect delays of the event stream after the browser gave up on it, in milliseconds.
const RETRY_FIRST_MS = 500
const RETRY_MAX_MS = 10000

// The token arrives once in the page address (?token=…). It is kept in session storage so that
// a reload of a page whose address lost the query still works; a token in the address always
// wins, because a new program run hands out a new one.
export function readToken(search, storage) {
  const fromUrl = new URLSearchParams(search || '').get('token')
  if (fromUrl) {
    try {
      storage?.setItem(TOKEN_KEY, fromUrl)
    } catch {
      // Storage can be switched off; the token then lives only as long as this page.
    }
    return fromUrl
  }
  try {
    return storage?.getItem(TOKEN_KEY) || ''
  } catch {
    return ''
  }
}

// Why a bridge request failed. `message` is the text to show, exactly as the program wrote it;
// `kind` is what sort of failure it is (the program's error kinds: "canceled" for a dialog the
// user closed, "invalid", "not_found", ...; "unavailable" when the bridge could not be reached,
// "other" when it refused or answered nonsense) and `code` a stable name of the message, for a
// page that words it in another language. Turned into text it is the message alone, so every
// place that shows an error shows the same text as ever.
export class BridgeError extends Error {
  constructor(message, kind = 'other', code = kind) {
    super(message)
    this.name = 'BridgeError'
    this.kind = kind
    this.code = code
  }

  toString() {
    return this.message
  }
}

// The error of a command's reply {"error", "kind", "code"}; a program that sends no kind (or
// one of another type) gives "other", and no code the kind's name.
function commandError(body) {
  const kind = typeof body.kind === 'string' && body.kind !== '' ? body.kind : 'other'
  const code = typeof body.code === 'string' && body.code !== '' ? body.code : kind
  return new BridgeError(String(body.error), kind, code)
}

// Reads one bridge reply: its JSON object, or throws a BridgeError. Every failure is one, the
// same kind of value a command's own error is, so pages show any of them alike. An empty body
// counts as an empty object (the dialog answer needs nothing back).
async function readReply(response) {
  const text = await response.text()
  if (!response.ok) {
    // The bridge explains a refusal in {"error": …}; keep that for whoever reads the box.
    let reason = ''
    try {
      reason = String(JSON.parse(text).error ?? '')
    } catch {
      // No explanation given.
    }
    throw new BridgeError(`${FAILED}HTTP ${response.status}${reason ? ` (${reason})` : ''}`, 'other', 'bridge_refused')
  }
  if (text === '') return {}
  let body
  try {
    body = JSON.parse(text)
  } catch {
    throw new BridgeError(`${FAILED}无效的响应`, 'other', 'bridge_bad_reply')
  }
  if (body === null || typeof body !== 'object' || Array.isArray(body)) {
    throw new BridgeError(`${FAILED}无效的响应`, 'other', 'bridge_bad_reply')
  }
  if ('error' in body) throw commandError(body)
  return body
}

export function createBridge(env) {
  const { fetch, EventSource } = env
  const setTimer = env.setTimeout ?? setTimeout
  const token = readToken(env.location?.search, env.storage)

  async function post(path, body) {
    let response
    try {
      response = await fetch(path, {
        method: 'POST',
        headers: { [TOKEN_HEADER]: token, 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      })
    } catch (err) {
      throw new BridgeError(`${FAILED}${err?.message ?? err}`, 'unavailable', 'bridge_unreachable')
    }
    return readReply(response)
  }

  // Resolves with the command's result, rejects with a BridgeError.
  async function call(command, args = []) {
    const reply = await post(`/bridge/call/${encodeURIComponent(command)}`, args)
    return reply.result
  }

  // `then` and symbols are left undefined so the proxy is never mistaken for a promise
  // or an iterable.
  const App = new Proxy(
    {},
    {
      get(_, name) {
        if (typeof name !== 'string' || name === 'then') return undefined
        return (...args) => call(name, args)
      },
    },
  )

  // ---- events: one stream, many subscribers ----
  const subscribers = new Map() // event name -> Set of callbacks
  const listening = new Set() // names with a listener on the current stream
  let source = null
  let retryMs = RETRY_FIRST_MS
  let retryPending = false

  function dispatch(name, message) {
    let payload = message.data
    try {
      payload = JSON.parse(message.data)
    } catch {
      // Not JSON: hand the raw text over rather than dropping the event.
    }
    for (const cb of [...(subscribers.get(name) ?? [])]) {
      try {
        cb(payload)
      } catch (err) {
        console.error(`velmo: subscriber of ${name} failed`, err)
      }
    }
  }

  function listen(name) {
    if (!source || listening.has(name)) return
    listening.add(name)
    const stream = source
    stream.addEventListener(name, (message) => {
      if (stream === source) dispatch(name, message)
    })
  }

  function connect() {
    retryPending = false
    listening.clear()
    source?.close?.()
    source = new EventSource(`/bridge/events?token=${encodeURIComponent(token)}`)
    const current = source
    current.onopen = () => {
      retryMs = RETRY_FIRST_MS
    }
    // The browser retries a dropped stream by itself (readyState CONNECTING). It gives up for
    // good (CLOSED) on an error status or a wrong content type, e.g. while the program restarts;
    // then a new stream is opened after a growing delay.
    current.onerror = () => {
      if (current !== source || current.readyState !== EventSource.CLOSED || retryPending) return
      retryPending = true
      const delay = retryMs
      retryMs = Math.min(retryMs * 2, RETRY_MAX_MS)
      setTimer(() => {
        if (current === source) connect()
      }, delay)
    }
    for (const name of subscribers.keys()) listen(name)
  }

  // Subscribes `cb` to the event `name`; returns a function that removes just this subscriber.
  function EventsOn(name, cb) {
    let set = subscribers.get(name)
    if (!set) subscribers.set(name, (set = new Set()))
    // Wrap so the same function subscribed twice counts twice and unsubscribes once each.
    const entry = (payload) => cb(payload)
    set.add(entry)
    if (!source) connect()
    else listen(name)
    return () => {
      set.delete(entry)
      if (set.size === 0 && subscribers.get(name) === set) subscribers.delete(name)
    }
  }

  // Removes every subscriber of the given event names.
  function EventsOff(...names) {
    for (const name of names) subscribers.delete(name)
  }

  // ---- the in-page file picker ----
  // Lists a folder: {path, parent, entries: [{name, dir, size}]}; rejects with a BridgeError.
  async function listFolder(path) {
    const reply = await post('/bridge/fs/list', { path })
    return {
      path: String(reply.path ?? ''),
      parent: reply.parent ? String(reply.parent) : '',
      entries: Array.isArray(reply.entries) ? reply.entries : [],
    }
  }

  // Answers a pending dialog with the chosen paths, or cancels it when `paths` is null.
  async function answerDialog(id, paths) {
    await post(`/bridge/dialog/${encodeURIComponent(id)}`, paths === null ? { cancel: true } : { paths })
  }

  // ---- files dropped on the page (browser mode) ----
  // Stores a dropped File in this host's share folder and shares it from there; resolves with
  // the share, rejects with a BridgeError (the upload's message codes: "disk_full",
  // "no_upload_file", ...). `onProgress` gets the percentage of the file sent (0..100).
  function uploadToShares(file, onProgress = () => {}) {
    const Xhr = env.XMLHttpRequest
    return new Promise((resolve, reject) => {
      const form = new FormData()
      // The time goes first, so the program has it before the file's content.
      form.append('lastModified', String(file.lastModified ?? Date.now()))
      form.append('file', file, file.name)
      const xhr = new Xhr()
      xhr.open('POST', '/bridge/upload')
      xhr.setRequestHeader(TOKEN_HEADER, token)
      xhr.upload.onprogress = (event) => {
        if (event.lengthComputable && event.total > 0) {
          onProgress(Math.min(100, Math.round((event.loaded / event.total) * 100)))
        }
      }
      xhr.onload = () => {
        readReply(new Response(xhr.responseText, { status: xhr.status })).then(
          (reply) => resolve(reply.result ?? null),
          reject,
        )
      }
      xhr.onerror = () => reject(new BridgeError(`${FAILED}${file.name}`, 'unavailable', 'bridge_unreachable'))
      xhr.send(form)
    })
  }

  return { token, call, App, EventsOn, EventsOff, listFolder, answerDialog, uploadToShares }
}

// Wires the bridge to the real window once and exposes it the way page code expects.
export function installBridge(win) {
  if (win.__velmoBridge) return win.__velmoBridge
  let storage = null
  try {
    storage = win.sessionStorage
  } catch {
    // Some embedders forbid storage access; the token from the address still works.
  }
  const bridge = createBridge({
    location: win.location,
    storage,
    fetch: win.fetch.bind(win),
    EventSource: win.EventSource,
    setTimeout: win.setTimeout.bind(win),
    XMLHttpRequest: win.XMLHttpRequest,
  })
  win.go = { ...(win.go ?? {}), main: { ...(win.go?.main ?? {}), App: bridge.App } }
  win.runtime = { ...(win.runtime ?? {}), EventsOn: bridge.EventsOn, EventsOff: bridge.EventsOff }
  Object.defineProperty(win, '__velmoBridge', { value: bridge })
  return bridge
}
