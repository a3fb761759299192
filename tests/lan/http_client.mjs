// Misbehaving and measuring HTTP clients for the server-core tests, run inside a namespace:
//
//   node http_client.mjs flood <ip> <port> <slow|idle|big> <count>
//       opens <count> connections that trickle a header (one byte a second), say nothing, or
//       send header lines without end; prints "ready" once all are open, and on SIGTERM
//       "closed <n>" (connections the server ended) before it exits
//   node http_client.mjs time <ip> <port> <count> <sign> <time>
//       <count> signed POST /host, each on a new connection; prints the milliseconds as JSON
//   node http_client.mjs body <ip> <port> <path> <bytes> <sign> <time>
//       a signed POST declaring <bytes> of body and sending zeros as fast as the server takes
//       them; prints {"status", "sent"} as JSON
//   node http_client.mjs trickle-upload <ip> <port> <sign> <time> [chunked]
//       a signed multipart upload of a 10 MB file that sends 1 KiB every 100 ms; prints
//       "started" once the body has begun; "chunked" sends it without a length
//   node http_client.mjs slow-download <ip> <port> <shareId> <count> <bytesPerSecond> <sign> <time> [sources]
//       <count> signed downloads of the share, each read at about <bytesPerSecond>; prints
//       "ready" once every reply has begun with 200, then runs until SIGTERM. [sources]: a
//       comma-separated list of this machine's addresses the connections come from in turn
//   node http_client.mjs slow-get <ip> <port> <path> <count> <bytesPerSecond> [sources]
//       the same with a plain GET of <path> (a reference server's copy of the file)
//   node http_client.mjs control <ip> <port> <rounds> <sign> <time> <shareId> <gapMs>
//       <rounds> times, each on a new connection: signed POST /host, signed POST /share/sync
//       with a small record, HEAD of the share, and the start of an upload (until the server
//       says "100 Continue", when the client may send its body; the body is never sent);
//       <gapMs> between requests. Prints the milliseconds of each kind as JSON
//   node http_client.mjs subscribe <port> <token> <count>
//       <count> event streams on the bridge at 127.0.0.1:<port> that read nothing after their
//       first bytes; prints "ready" once every stream has begun, then runs until SIGTERM
import { connect } from 'node:net'
import { protocol } from './protocol.mjs'

const [mode, ip, portText, ...rest] = process.argv.slice(2)
const port = Number(portText)
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms))

function signedHead(method, path, sign, time, extra = '') {
  return `${method} ${path} HTTP/1.1\r\nHost: ${ip}:${port}\r\n${protocol.kHeaderSign}: ${sign}\r\n${protocol.kHeaderClientTime}: ${time}\r\n${extra}\r\n`
}

function open() {
  return new Promise((ok, fail) => {
    const socket = connect({ host: ip, port }, () => ok(socket))
    socket.on('error', fail)
  })
}

async function flood(kind, count) {
  let closed = 0
  const sockets = []
  for (let i = 0; i < count; i++) {
    let socket
    try {
      socket = await open()
    } catch {
      closed++
      continue
    }
    socket.on('error', () => {})
    socket.on('close', () => closed++)
    socket.on('data', () => {})
    sockets.push(socket)
    if (kind === 'slow') {
      const header = 'POST /host HTTP/1.1\r\nHost: x\r\nX-Padding: ' + 'a'.repeat(1000)
      let at = 0
      const timer = setInterval(() => {
        if (socket.destroyed || at >= header.length) return clearInterval(timer)
        socket.write(header[at++])
      }, 1000)
    } else if (kind === 'big') {
      const line = 'X-Filler: ' + 'b'.repeat(8000) + '\r\n'
      socket.write('POST /host HTTP/1.1\r\nHost: x\r\n')
      const pump = () => {
        while (!socket.destroyed && socket.write(line)) {}
      }
      socket.on('drain', pump)
      pump()
    }
  }
  console.log('ready')
  process.on('SIGTERM', () => {
    console.log(`closed ${closed}`)
    for (const socket of sockets) socket.destroy()
    process.exit(0)
  })
  setInterval(() => {}, 1 << 30)
}

function exchange(request, { body } = {}) {
  return new Promise((ok, fail) => {
    const socket = connect({ host: ip, port }, () => {
      socket.write(request)
      if (body) body(socket)
    })
    let reply = ''
    socket.on('data', (chunk) => {
      reply += chunk.toString('latin1')
    })
    socket.on('error', (err) => (reply ? ok(reply) : fail(err)))
    socket.on('close', () => ok(reply))
  })
}

async function time(count, sign, clientTime) {
  const took = []
  for (let i = 0; i < count; i++) {
    const started = process.hrtime.bigint()
    const reply = await exchange(signedHead('POST', protocol.kPathHost, sign, clientTime, 'Content-Length: 0\r\nConnection: close\r\n'))
    const ms = Number(process.hrtime.bigint() - started) / 1e6
    if (!reply.startsWith('HTTP/1.1 200')) throw new Error(`reply ${JSON.stringify(reply.slice(0, 40))}`)
    took.push(ms)
  }
  console.log(JSON.stringify(took))
}

async function body(path, bytes, sign, clientTime) {
  let sent = 0
  const zeros = Buffer.alloc(1 << 20)
  const reply = await exchange(signedHead('POST', path, sign, clientTime, `Content-Length: ${bytes}\r\nContent-Type: application/json\r\n`), {
    body: (socket) => {
      const pump = () => {
        while (sent < bytes && !socket.destroyed) {
          const piece = zeros.subarray(0, Math.min(zeros.length, bytes - sent))
          sent += piece.length
          if (!socket.write(piece)) return
        }
      }
      socket.on('drain', pump)
      pump()
    },
  })
  console.log(JSON.stringify({ status: Number(reply.split(' ')[1]), sent }))
}

async function trickleUpload(sign, clientTime, chunked) {
  const boundary = 'velmoTrickle'
  const size = 10 * 1024 * 1024
  const head = `--${boundary}\r\nContent-Disposition: form-data; name="lastModified"\r\n\r\n1700000000000\r\n` +
    `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="trickle.bin"\r\n` +
    'Content-Type: application/octet-stream\r\n\r\n'
  const tail = `\r\n--${boundary}--\r\n`
  const length = Buffer.byteLength(head) + size + Buffer.byteLength(tail)
  const socket = await open()
  socket.on('error', () => {})
  const framing = chunked ? 'Transfer-Encoding: chunked' : `Content-Length: ${length}`
  socket.write(signedHead('POST', protocol.kPathUpload, sign, clientTime,
    `${protocol.kHeaderClient}: ${protocol.kPhoneClient}\r\nContent-Type: multipart/form-data; boundary=${boundary}\r\n${framing}\r\n`))
  const send = (bytes) => socket.write(chunked ? `${Buffer.byteLength(bytes).toString(16)}\r\n${bytes}\r\n` : bytes)
  send(head)
  console.log('started')
  const piece = Buffer.alloc(1024, 7).toString('latin1')
  for (let sent = 0; sent < size && !socket.destroyed; sent += piece.length) {
    send(piece)
    await sleep(100)
  }
}

function holdUntilTerminated(sockets) {
  process.on('SIGTERM', () => {
    for (const socket of sockets) socket.destroy()
    process.exit(0)
  })
  setInterval(() => {}, 1 << 30)
}

// Opens one connection, sends `request` and resolves with the socket, paused, and the first
// reply bytes once they are in. `localAddress`: the address it comes from (default: the
// system's choice).
function begin(host, request, localAddress) {
  return new Promise((ok, fail) => {
    const socket = connect({ host, port, localAddress }, () => socket.write(request))
    socket.once('data', (chunk) => {
      socket.pause() // the caller decides when to read on
      ok({ socket, first: chunk })
    })
    socket.on('error', fail)
  })
}

// A reply must begin with 200; a server whose queue is full for a moment (503) is asked again.
async function beginOk(host, request, localAddress) {
  for (let attempt = 1; ; attempt++) {
    const { socket, first } = await begin(host, request, localAddress)
    const status = first.toString('latin1', 0, 12)
    if (status === 'HTTP/1.1 200') return socket
    socket.destroy()
    if (status !== 'HTTP/1.1 503' || attempt >= 50) throw new Error(`reply ${JSON.stringify(first.toString('latin1', 0, 40))}`)
    await sleep(100)
  }
}

// <count> replies to `request`, opened a few at a time (so that the server's queue of new
// requests does not overflow) from `sources` in turn, each read at about `bytesPerSecond`.
async function slowReaders(request, count, bytesPerSecond, sources) {
  const from = sources ? sources.split(',') : [undefined]
  const sockets = []
  const inFlight = 16
  let next = 0
  const opener = async () => {
    while (next < count) {
      const i = next++
      sockets.push(await beginOk(ip, request, from[i % from.length]))
    }
  }
  await Promise.all(Array.from({ length: Math.min(inFlight, count) }, opener))
  // Reading is paused; each second a socket takes about its share and pauses again. The
  // seconds start at random moments, so the readers do not all wake the server at once.
  for (const socket of sockets) {
    socket.on('error', () => {})
    let taken = 0
    socket.on('data', (chunk) => {
      taken += chunk.length
      if (taken >= bytesPerSecond) socket.pause()
    })
    socket.pause()
    setTimeout(() => {
      setInterval(() => {
        taken = 0
        socket.resume()
      }, 1000)
    }, Math.random() * 1000)
  }
  console.log('ready')
  holdUntilTerminated(sockets)
}

function slowDownload(shareId, count, bytesPerSecond, sign, clientTime, sources) {
  // The id as a JSON number, written out as it came (ids may exceed what a double holds).
  const body = `{"shareId":${shareId}}`
  const request = signedHead('POST', protocol.kPathRequestFile, sign, clientTime,
    `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n`) + body
  return slowReaders(request, count, bytesPerSecond, sources)
}

function slowGet(path, count, bytesPerSecond, sources) {
  return slowReaders(`GET ${path} HTTP/1.1\r\nHost: ${ip}:${port}\r\n\r\n`, count, bytesPerSecond, sources)
}

// Milliseconds from connecting until the reply's first bytes include `until` (then the
// connection is dropped) or, without `until`, until the server closes after a whole reply
// that starts with `status`.
function timedExchange(request, { status, until }) {
  return new Promise((ok, fail) => {
    const started = process.hrtime.bigint()
    const took = () => Number(process.hrtime.bigint() - started) / 1e6
    let reply = ''
    const socket = connect({ host: ip, port }, () => socket.write(request))
    socket.on('data', (chunk) => {
      reply += chunk.toString('latin1')
      if (until && reply.includes('\r\n\r\n')) {
        const ms = took()
        socket.destroy()
        if (!reply.startsWith(until)) fail(new Error(`reply ${JSON.stringify(reply.slice(0, 60))}`))
        else ok(ms)
      }
    })
    socket.on('error', fail)
    socket.on('close', () => {
      if (until) return fail(new Error(`closed before ${until}: ${JSON.stringify(reply.slice(0, 60))}`))
      if (!reply.startsWith(status)) return fail(new Error(`reply ${JSON.stringify(reply.slice(0, 60))}`))
      ok(took())
    })
  })
}

async function control(rounds, sign, clientTime, shareId, gapMs) {
  const close = 'Connection: close\r\n'
  const record = JSON.stringify({ nick: 'bench', shareCount: '0', share: [] })
  const boundary = 'velmoControl'
  const kinds = {
    host: [signedHead('POST', protocol.kPathHost, sign, clientTime, `Content-Length: 0\r\n${close}`), { status: 'HTTP/1.1 200' }],
    sync: [signedHead('POST', protocol.kPathSync, sign, clientTime,
      `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(record)}\r\n${close}`) + record, { status: 'HTTP/1.1 200' }],
    head: [signedHead('HEAD', `${protocol.kPathRequestFile}?${protocol.kParamShareId}=${shareId}`, sign, clientTime, close), { status: 'HTTP/1.1 200' }],
    upload: [signedHead('POST', protocol.kPathUpload, sign, clientTime,
      `${protocol.kHeaderClient}: ${protocol.kPhoneClient}\r\nContent-Type: multipart/form-data; boundary=${boundary}\r\n` +
      `Content-Length: ${1 << 20}\r\nExpect: 100-continue\r\n`), { until: 'HTTP/1.1 100' }],
  }
  const took = Object.fromEntries(Object.keys(kinds).map((kind) => [kind, []]))
  for (let round = 0; round < rounds; round++) {
    for (const [kind, [request, expect]] of Object.entries(kinds)) {
      took[kind].push(await timedExchange(request, expect))
      await sleep(gapMs)
    }
  }
  console.log(JSON.stringify(took))
}

async function subscribe(token, count) {
  const request = `GET ${protocol.kPathBridgeEvents}?token=${token} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nAccept: text/event-stream\r\n\r\n`
  const sockets = []
  for (let i = 0; i < count; i++) sockets.push((await begin('127.0.0.1', request)).socket)
  for (const socket of sockets) {
    socket.on('error', () => {})
    socket.pause()
  }
  console.log('ready')
  holdUntilTerminated(sockets)
}

if (mode === 'slow-download') await slowDownload(rest[0], Number(rest[1]), Number(rest[2]), rest[3], rest[4], rest[5])
else if (mode === 'slow-get') await slowGet(rest[0], Number(rest[1]), Number(rest[2]), rest[3])
else if (mode === 'control') await control(Number(rest[0]), rest[1], rest[2], rest[3], Number(rest[4]))
else if (mode === 'subscribe') await subscribe(rest[0], Number(rest[1]))
else if (mode === 'flood') await flood(rest[0], Number(rest[1]))
else if (mode === 'time') await time(Number(rest[0]), rest[1], rest[2])
else if (mode === 'body') await body(rest[0], Number(rest[1]), rest[2], rest[3])
else if (mode === 'trickle-upload') await trickleUpload(rest[0], rest[1], rest[2] === 'chunked')
else throw new Error(`unknown mode ${mode}`)
