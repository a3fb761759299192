// One request through XMLHttpRequest, the only browser API that reports upload progress and
// gives the reply headers of a binary body together.

// A request that did not end in a 2xx reply. status is 0 when no reply was readable: network
// errors, time-outs and replies the browser hid because they lacked cross-origin headers.
export class HttpError extends Error {
  constructor(status, reason) {
    super(reason === 'status' ? `HTTP ${status}` : reason)
    this.status = status
    this.reason = reason // 'status' | 'network' | 'timeout' | 'abort'
  }
}

// options: method, url, headers (object), body, timeoutMs (a limit for the whole exchange, 0:
// none), idleTimeoutMs (a limit on the time without a byte of the reply, 0: none; a long
// transfer that keeps going is never cut), responseType ('text' or 'blob'),
// onUploadProgress(loaded, total), Request (the XMLHttpRequest class, for tests), timers
// ({ setTimeout, clearTimeout }, for tests).
// → Promise of { status, body, header(name) }.
export function send(options) {
  const {
    method = 'POST',
    url,
    headers = {},
    body = null,
    timeoutMs = 0,
    idleTimeoutMs = 0,
    responseType = 'text',
    onUploadProgress,
    Request = globalThis.XMLHttpRequest,
    timers = globalThis,
  } = options
  return new Promise((resolveSend, rejectSend) => {
    const xhr = new Request()
    let idle = null
    let idleExpired = false
    const stopIdle = () => {
      if (idle !== null) timers.clearTimeout(idle)
      idle = null
    }
    const restartIdle = () => {
      if (!idleTimeoutMs) return
      stopIdle()
      idle = timers.setTimeout(() => {
        idleExpired = true
        xhr.abort()
      }, idleTimeoutMs)
    }
    const resolve = (value) => {
      stopIdle()
      resolveSend(value)
    }
    const reject = (error) => {
      stopIdle()
      rejectSend(error)
    }
    xhr.open(method, url, true)
    xhr.responseType = responseType
    xhr.timeout = timeoutMs
    for (const [name, value] of Object.entries(headers)) xhr.setRequestHeader(name, value)
    if ((onUploadProgress || idleTimeoutMs) && xhr.upload) {
      xhr.upload.onprogress = (event) => {
        restartIdle()
        if (onUploadProgress && event.lengthComputable) onUploadProgress(event.loaded, event.total)
      }
    }
    xhr.onprogress = restartIdle
    xhr.onload = () => {
      if (xhr.status >= 200 && xhr.status < 300) {
        resolve({
          status: xhr.status,
          body: xhr.response,
          header: (name) => xhr.getResponseHeader(name),
        })
      } else {
        reject(new HttpError(xhr.status, xhr.status ? 'status' : 'network'))
      }
    }
    xhr.onerror = () => reject(new HttpError(0, 'network'))
    xhr.ontimeout = () => reject(new HttpError(0, 'timeout'))
    xhr.onabort = () => reject(new HttpError(0, idleExpired ? 'timeout' : 'abort'))
    restartIdle()
    xhr.send(body)
  })
}
