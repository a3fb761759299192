// A burst of joins from many addresses of one namespace of the LAN harness, signed with the
// packet key, whose senders never answer the exchange a join asks for.
//
//   ip netns exec <ns> node tests/lan/join_flood.mjs <packet key> <joins per second> <seconds> [--mute] <address...>
//
// The addresses must be the namespace's own. The joins go out round-robin over them at the
// given rate. With --mute, every address also listens on the API port, accepts each
// connection and never answers; without it the test makes the namespace drop what the
// exchange sends back (no listener, replies refused by its routing table).
// Prints "ready" once everything is bound, then "sent <count>" when the time is up.
import { createHash } from 'node:crypto'
import dgram from 'node:dgram'
import { createServer } from 'node:net'
import { protocol } from './protocol.mjs'

const [packetKey, rateText, secondsText, ...rest] = process.argv.slice(2)
const mute = rest[0] === '--mute'
const addresses = mute ? rest.slice(1) : rest
const rate = Number(rateText)
const seconds = Number(secondsText)
if (packetKey?.length !== 24 || !(rate > 0) || !(seconds > 0) || addresses.length === 0) {
  process.stderr.write('usage: join_flood.mjs <packet key> <joins per second> <seconds> [--mute] <address...>\n')
  process.exit(2)
}

const int64 = (value) => {
  const bytes = Buffer.alloc(8)
  bytes.writeBigInt64LE(BigInt(value))
  return bytes
}
// A join: kind 1, the time, the signature over kind, time, length and key, length 0.
function join() {
  const time = Math.floor(Date.now() / 1000)
  const sign = createHash('md5')
    .update(Buffer.concat([Buffer.from([1]), int64(time), int64(0), Buffer.from(packetKey, 'latin1')]))
    .digest()
  return Buffer.concat([Buffer.from([1]), int64(time), sign, int64(0)])
}

const held = [] // accepted connections, kept open and unanswered
async function listenMute(address) {
  const server = createServer((connection) => {
    connection.on('error', () => {})
    held.push(connection)
  })
  await new Promise((ok, fail) => server.once('error', fail).listen(protocol.kApiPort, address, ok))
}

async function bindSender(address) {
  const socket = dgram.createSocket({ type: 'udp4', reuseAddr: true })
  await new Promise((ok) => socket.bind(0, address, ok))
  socket.setMulticastInterface(address)
  return socket
}

const senders = await Promise.all(addresses.map(bindSender))
if (mute) await Promise.all(addresses.map(listenMute))
console.log('ready')

const started = Date.now()
let sent = 0
const timer = setInterval(() => {
  const elapsed = (Date.now() - started) / 1000
  const due = Math.min(Math.floor(elapsed * rate), Math.floor(seconds * rate))
  for (; sent < due; sent++) {
    senders[sent % senders.length].send(join(), protocol.kMulticastPort, protocol.kMulticastGroup)
  }
  if (elapsed >= seconds) {
    clearInterval(timer)
    console.log(`sent ${sent}`)
  }
}, 10)

const quit = () => {
  for (const connection of held) connection.destroy()
  process.exit(0)
}
process.on('SIGTERM', quit)
process.on('SIGINT', quit)
