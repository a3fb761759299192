// The signed peer API on port 35286 of each listed computer, as the phone page uses it.
import { HttpError, send } from './http.js'

export const API_PORT = 35286
export const HOST_LIST_TIMEOUT_MS = 30000
// A download may take as long as it needs; it fails only after this long without a byte.
export const DOWNLOAD_IDLE_TIMEOUT_MS = 30000
export const DEFAULT_FILE_NAME = 'default-file-name'

// The phone cannot sign: it repeats the desktop's signature, marked "h5" so that the API
// accepts it for 30 minutes instead of the 5 minutes given to peers.
export function signingHeaders({ sign, time }) {
  return { sign, 'kivra-client-time': time, 'kivra-client': 'h5' }
}

export function apiBase(host) {
  const bracketed = host.includes(':') && !host.startsWith('[') ? `[${host}]` : host
  return `http://${bracketed}:${API_PORT}`
}

export function uploadAddress(host) {
  return `${apiBase(host)}/upload`
}

// Share ids are 64-bit; a JS number keeps only 53 bits, so they are read as decimal text and
// written back into request bodies unchanged. Inside JSON string values every quote is
// escaped, so the pattern can only meet real "shareId" members.
export function parseKeepingIds(text) {
  return JSON.parse(String(text).replace(/"shareId"(\s*):(\s*)(-?\d+)/g, '"shareId"$1:$2"$3"'))
}

export function shareIdBody(shareId) {
  const id = String(shareId)
  if (!/^-?\d+$/.test(id)) throw new Error(`bad share id ${id}`)
  return `{"shareId":${id}}`
}

// The "/host" reply's data → [{ address, nick, shares }] in the reply's (address) order.
export function hostEntries(data) {
  const hosts = data && typeof data === 'object' && data.host ? data.host : {}
  return Object.entries(hosts).map(([address, record]) => ({
    address,
    nick: (record && record.nick) || address,
    shares: (record && Array.isArray(record.share) ? record.share : []).filter(Boolean),
  }))
}

// What a reply with a non-zero code says: { ok: false, refused: msg }, with `code` the name
// of the message ("msgCode") when the computer gives one.
function refusal(envelope) {
  const outcome = { ok: false, refused: String(envelope.msg ?? '') }
  if (typeof envelope.msgCode === 'string' && envelope.msgCode !== '') outcome.code = envelope.msgCode
  return outcome
}

// → { ok: true, hosts } | { ok: false, refused: msg[, code] } (the API answered with a non-zero
// code) | { ok: false } (no usable answer: network, time-out, 401 of an expired code, bad body).
export async function fetchHostList(pageHost, signature, Request) {
  let reply
  try {
    reply = await send({
      url: `${apiBase(pageHost)}/host`,
      headers: signingHeaders(signature),
      timeoutMs: HOST_LIST_TIMEOUT_MS,
      Request,
    })
  } catch {
    return { ok: false }
  }
  let envelope
  try {
    envelope = parseKeepingIds(reply.body)
  } catch {
    return { ok: false }
  }
  if (!envelope || typeof envelope !== 'object') return { ok: false }
  if (envelope.code !== 0) return refusal(envelope)
  return { ok: true, hosts: hostEntries(envelope.data) }
}

// Header values reach scripts one character per byte; the API writes the title as raw UTF-8,
// so those bytes are decoded again. Text that is not UTF-8 is left as it came.
export function headerText(value) {
  const text = String(value)
  if (!/[\u0080-\u00ff]/.test(text) || /[^\u0000-\u00ff]/.test(text)) return text
  const bytes = Uint8Array.from(text, (c) => c.charCodeAt(0))
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes)
  } catch {
    return text
  }
}

// The name to save a download under, from its "content-disposition" header.
export function fileNameFromDisposition(disposition) {
  if (!disposition) return DEFAULT_FILE_NAME
  const parts = headerText(disposition).split('filename=')
  if (parts.length < 2) return DEFAULT_FILE_NAME
  const name = parts[1].replace(/^"+|"+$/g, '')
  return name || DEFAULT_FILE_NAME
}

// The field of a HEAD reply by which a computer says it serves the file as a signed link.
export const FILE_LINK_HEADER = 'Velmo-File-Link'

// The file as a link for the browser's own downloader, which shows its progress and keeps
// nothing in the page's memory. Asked by HEAD first, whose refusals (404, 410, 401, …) reject
// with their HttpError as a download's would. null when the computer does not offer links
// (an older or foreign one, or a reply the browser hid): the page then fetches the file itself.
export async function fileLink(host, shareId, signature, Request) {
  const id = String(shareId)
  if (!/^-?\d+$/.test(id)) throw new Error(`bad share id ${id}`)
  const base = `${apiBase(host)}/share/requestFile`
  let reply
  try {
    reply = await send({
      method: 'HEAD',
      url: `${base}?shareId=${id}`,
      headers: signingHeaders(signature),
      timeoutMs: HOST_LIST_TIMEOUT_MS,
      Request,
    })
  } catch (err) {
    if (err instanceof HttpError && err.reason === 'status') throw err
    return null
  }
  if (reply.header(FILE_LINK_HEADER) !== '1') return null
  const query = new URLSearchParams({ shareId: id, ...signingHeaders(signature) })
  return `${base}?${query}`
}

// → { blob, name }; rejects with the HttpError of a failed request.
export async function requestFile(host, shareId, signature, Request, timers) {
  const reply = await send({
    url: `${apiBase(host)}/share/requestFile`,
    headers: { ...signingHeaders(signature), 'Content-Type': 'application/json' },
    body: shareIdBody(shareId),
    idleTimeoutMs: DOWNLOAD_IDLE_TIMEOUT_MS,
    responseType: 'blob',
    Request,
    timers,
  })
  return { blob: reply.body, name: fileNameFromDisposition(reply.header('content-disposition')) }
}

// One picked file to one computer. → { ok: true } | { ok: false, refused: msg[, code] } |
// { ok: false }.
export async function uploadFile(host, file, signature, onProgress, Request) {
  const form = new FormData()
  form.append('lastModified', String(file.lastModified))
  form.append('file', file, file.name)
  let reply
  try {
    reply = await send({
      url: uploadAddress(host),
      headers: signingHeaders(signature),
      body: form,
      onUploadProgress: onProgress,
      Request,
    })
  } catch {
    return { ok: false }
  }
  let envelope
  try {
    envelope = JSON.parse(reply.body)
  } catch {
    return { ok: false }
  }
  if (!envelope || typeof envelope !== 'object') return { ok: false }
  if (envelope.code !== 0) return refusal(envelope)
  return { ok: true }
}
