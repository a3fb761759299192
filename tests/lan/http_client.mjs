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
//   node http_client.mjs trickle-upload <ip> <port> <sign> <time>
//       a signed multipart upload of a 10 MB file that sends 1 KiB every 100 ms; prints
//       "started" once the body has begun
//   node http_client.mjs slow-download <ip> <port> <shareId> <count> <bytesPerSecond> <sign> <time>
//       <count> signed downloads of the share, each read at about <bytesPerSecond>; prints
//       "ready" once every reply has begun, then runs until SIGTERM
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

async function trickleUpload(sign, clientTime) {
  const boundary = 'velmoTrickle'
  const size = 10 * 1024 * 1024
  const head = `--${boundary}\r\nContent-Disposition: form-data; name="lastModified"\r\n\r\n1700000000000\r\n` +
    `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="trickle.bin"\r\n` +
    'Content-Type: application/octet-stream\r\n\r\n'
  const tail = `\r\n--${boundary}--\r\n`
  const length = Buffer.byteLength(head) + size + Buffer.byteLength(tail)
  const socket = await open()
  socket.on('error', () => {})
  socket.write(signedHead('POST', protocol.kPathUpload, sign, clientTime,
    `${protocol.kHeaderClient}: ${protocol.kPhoneClient}\r\nContent-Type: multipart/form-data; boundary=${boundary}\r\nContent-Length: ${length}\r\n`))
  socket.write(head)
  console.log('started')
  const piece = Buffer.alloc(1024, 7)
  for (let sent = 0; sent < size && !socket.destroyed; sent += piece.length) {
    socket.write(piece)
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

// Opens one connection, sends `request` and resolves with the socket once the first reply
// bytes are in; from then on `onData` sees what arrives.
function begin(host, request) {
  return new Promise((ok, fail) => {
    const socket = connect({ host, port }, () => socket.write(request))
    socket.once('data', () => ok(socket))
    socket.on('error', fail)
  })
}

async function slowDownload(shareId, count, bytesPerSecond, sign, clientTime) {
  const body = JSON.stringify({ shareId })
  const request = signedHead('POST', protocol.kPathRequestFile, sign, clientTime,
    `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n`) + body
  const sockets = await Promise.all(Array.from({ length: count }, () => begin(ip, request)))
  // Reading is paused; each second a socket takes about its share and pauses again.
  for (const socket of sockets) {
    socket.on('error', () => {})
    let taken = 0
    socket.on('data', (chunk) => {
      taken += chunk.length
      if (taken >= bytesPerSecond) socket.pause()
    })
    socket.pause()
    setInterval(() => {
      taken = 0
      socket.resume()
    }, 1000)
  }
  console.log('ready')
  holdUntilTerminated(sockets)
}

async function subscribe(token, count) {
  const request = `GET ${protocol.kPathBridgeEvents}?token=${token} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nAccept: text/event-stream\r\n\r\n`
  const sockets = []
  for (let i = 0; i < count; i++) sockets.push(await begin('127.0.0.1', request))
  for (const socket of sockets) {
    socket.on('error', () => {})
    socket.pause()
  }
  console.log('ready')
  holdUntilTerminated(sockets)
}

if (mode === 'slow-download') await slowDownload(rest[0], Number(rest[1]), Number(rest[2]), rest[3], rest[4])
else if (mode === 'subscribe') await subscribe(rest[0], Number(rest[1]))
else if (mode === 'flood') await flood(rest[0], Number(rest[1]))
else if (mode === 'time') await time(Number(rest[0]), rest[1], rest[2])
else if (mode === 'body') await body(rest[0], Number(rest[1]), rest[2], rest[3])
else if (mode === 'trickle-upload') await trickleUpload(rest[0], rest[1])
else throw new Error(`unknown mode ${mode}`)
