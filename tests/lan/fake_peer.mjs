// A peer that misbehaves on purpose, run inside one namespace of the LAN harness: it sends
// multicast datagrams signed with the packet key, and answers "/share/sync" on port 35286 the
// way a test tells it to. Requests are not checked for their signature.
//
//   ip netns exec <ns> node tests/lan/fake_peer.mjs <own address> <packet key>
//
// Commands on standard input, one a line; each is answered "ok <command>" once done:
//   answer <json>      answer each sync with this body (status 200)
//   nested <MiB>       answer with a body that opens arrays this many MiB deep, streamed
//   shares <MiB>       answer with a well-formed share list this many MiB long, streamed
//   stall              accept each sync and never answer
//   join [count]       send `count` join datagrams (default 1)
//   rename <nick>      send a rename datagram
// Prints "ready" once it listens. Every sync request it gets prints "sync <bytes received>".
import { createHash } from 'node:crypto'
import dgram from 'node:dgram'
import { createServer } from 'node:http'
import { createInterface } from 'node:readline'
import { protocol } from './protocol.mjs'

const [address, packetKey] = process.argv.slice(2)
if (!address || !packetKey || packetKey.length !== 24) {
  process.stderr.write('usage: fake_peer.mjs <own address> <24-character packet key>\n')
  process.exit(2)
}

const int64 = (value) => {
  const bytes = Buffer.alloc(8)
  bytes.writeBigInt64LE(BigInt(value))
  return bytes
}
// A datagram of `type` with `text` as its variable body (kinds 1, 2 and 5).
function datagram(type, text = Buffer.alloc(0)) {
  const time = Math.floor(Date.now() / 1000)
  const sign = createHash('md5')
    .update(Buffer.concat([Buffer.from([type]), int64(time), int64(text.length), Buffer.from(packetKey, 'latin1')]))
    .digest()
  return Buffer.concat([Buffer.from([type]), int64(time), sign, int64(text.length), text])
}

let mode = { kind: 'answer', body: '{"code":0,"msg":"","data":{"nick":"fake","ip":"","share":null}}' }
const stalled = new Set()

// Writes `total` bytes made by `piece(i)` (i counting from 0) as fast as the client reads them.
function stream(res, total, first, piece) {
  res.writeHead(200, { 'Content-Type': 'application/json' })
  let sent = 0
  let i = 0
  const pump = () => {
    while (sent < total) {
      const chunk = sent === 0 ? first : piece(i++)
      sent += chunk.length
      if (!res.write(chunk)) return res.once('drain', pump)
    }
    res.end()
  }
  res.on('error', () => {})
  pump()
}

const MiB = 1 << 20
const server = createServer((req, res) => {
  let received = 0
  req.on('data', (chunk) => {
    received += chunk.length
  })
  req.on('end', () => {
    console.log(`sync ${received}`)
    if (mode.kind === 'answer') {
      res.writeHead(200, { 'Content-Type': 'application/json' })
      res.end(mode.body)
    } else if (mode.kind === 'stall') {
      stalled.add(res)
    } else if (mode.kind === 'nested') {
      const block = Buffer.alloc(64 * 1024, '[')
      stream(res, mode.mib * MiB, Buffer.from('{"code":0,"data":{"share":'), () => block)
    } else if (mode.kind === 'shares') {
      const share = (i) => `{"shareId":${i + 1},"title":"file-${i}.bin","ext":".bin","size":1000,"expireTime":0,"ip":"${address}"},`
      const block = (i) => Buffer.from(Array.from({ length: 256 }, (_, k) => share(i * 256 + k)).join(''))
      stream(res, mode.mib * MiB, Buffer.from('{"code":0,"msg":"","data":{"nick":"many","share":['), block)
    }
  })
})
server.keepAliveTimeout = 0

const socket = dgram.createSocket({ type: 'udp4', reuseAddr: true })
const send = (bytes) =>
  new Promise((ok, fail) => socket.send(bytes, protocol.kMulticastPort, protocol.kMulticastGroup, (err) => (err ? fail(err) : ok())))

async function run(line) {
  const [command, ...rest] = line.split(' ')
  const argument = rest.join(' ')
  if (command === 'answer') mode = { kind: 'answer', body: argument }
  else if (command === 'nested' || command === 'shares') mode = { kind: command, mib: Number(argument) }
  else if (command === 'stall') mode = { kind: 'stall' }
  else if (command === 'join') for (let i = 0; i < Number(argument || 1); i++) await send(datagram(1))
  else if (command === 'rename') await send(datagram(5, Buffer.from(argument, 'utf8')))
  else throw new Error(`unknown command ${command}`)
}

socket.bind(0, address, () => {
  socket.setMulticastInterface(address)
  server.listen(protocol.kApiPort, address, () => {
    console.log('ready')
    const commands = createInterface({ input: process.stdin })
    let queue = Promise.resolve()
    commands.on('line', (line) => {
      queue = queue.then(() => run(line)).then(
        () => console.log(`ok ${line.split(' ')[0]}`),
        (err) => console.log(`failed ${err.message}`),
      )
    })
  })
})

const quit = () => {
  for (const res of stalled) res.destroy()
  process.exit(0)
}
process.on('SIGTERM', quit)
process.on('SIGINT', quit)
