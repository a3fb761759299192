// A stand-in time server for the clock check: answers SNTP (version 3/4, client mode) requests
// with this machine's clock moved by a whole number of seconds, or keeps silent.
//
//   ip netns exec <ns> node tests/lan/fake_ntp.mjs [--offset S | --silent] [--host H] [--port P]
//
// Defaults: offset 0, 127.0.0.1:123. It prints "ready <host>:<port>" once bound, then one line
// "request <answer>" per request it read (<answer> is the offset it answered with, or "silent").
// While running it takes commands on standard input, one per line, and acknowledges each with
// "ok <mode>":
//   offset <S>     answer with the clock moved by S seconds
//   silent         read requests but never answer
// It ends on SIGTERM/SIGINT or when standard input closes.
import { createSocket } from 'node:dgram'
import { createInterface } from 'node:readline'

const NTP_EPOCH_OFFSET = 2208988800 // seconds from 1900-01-01 to 1970-01-01
const PACKET_SIZE = 48

function parseArgs(argv) {
  const options = { host: '127.0.0.1', port: 123, mode: { offset: 0 } }
  for (let i = 0; i < argv.length; i++) {
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${argv[i]} needs a value`)
      return argv[++i]
    }
    switch (argv[i]) {
      case '--offset':
        options.mode = { offset: parseOffset(value()) }
        break
      case '--silent':
        options.mode = { silent: true }
        break
      case '--host':
        options.host = value()
        break
      case '--port':
        options.port = Number(value())
        break
      default:
        throw new Error(`unknown option ${argv[i]}`)
    }
  }
  return options
}

function parseOffset(text) {
  if (!/^[+-]?\d+$/.test(text)) throw new Error(`offset must be whole seconds: ${text}`)
  return Number(text)
}

function describeMode(mode) {
  return mode.silent ? 'silent' : `offset ${mode.offset}`
}

// Now, as Unix seconds with a sub-millisecond fraction.
function nowSeconds() {
  return (performance.timeOrigin + performance.now()) / 1000
}

// Writes an NTP timestamp (seconds since 1900 in the high 32 bits, binary fraction in the low
// 32 bits, big-endian) for Unix time `seconds`.
function writeTimestamp(buffer, at, seconds) {
  const whole = Math.floor(seconds)
  const fraction = Math.min(Math.round((seconds - whole) * 2 ** 32), 2 ** 32 - 1)
  buffer.writeUInt32BE((whole + NTP_EPOCH_OFFSET) >>> 0, at)
  buffer.writeUInt32BE(fraction >>> 0, at + 4)
}

// A server reply to `request`, received at Unix time `received`, for a clock `offset` seconds
// ahead of ours.
function reply(request, received, offset) {
  const out = Buffer.alloc(PACKET_SIZE)
  const version = (request[0] >> 3) & 7
  out[0] = (0 << 6) | (version << 3) | 4 // no leap warning, the client's version, server mode
  out[1] = 2 // stratum: synchronised to an upstream server
  out[2] = request[2] // poll, echoed
  out[3] = 0xec // precision: 2^-20 s
  out.writeUInt32BE(0, 4) // root delay
  out.writeUInt32BE(0x00000100, 8) // root dispersion: 1/256 s
  out.writeUInt32BE(0x7f000001, 12) // reference id: the upstream's address
  writeTimestamp(out, 16, received + offset - 60) // last set a minute ago
  request.copy(out, 24, 40, 48) // origin: the client's transmit timestamp, byte for byte
  writeTimestamp(out, 32, received + offset)
  writeTimestamp(out, 40, nowSeconds() + offset)
  return out
}

const options = parseArgs(process.argv.slice(2))
let mode = options.mode
const socket = createSocket('udp4')

socket.on('message', (request, from) => {
  const received = nowSeconds()
  // Only client requests (mode 3) of a sane size and version; anything else is not for us.
  if (request.length < PACKET_SIZE || (request[0] & 7) !== 3) return
  const version = (request[0] >> 3) & 7
  if (version < 1 || version > 4) return
  const current = mode
  process.stdout.write(`request ${current.silent ? 'silent' : current.offset}\n`)
  if (current.silent) return
  socket.send(reply(request, received, current.offset), from.port, from.address)
})

socket.on('error', (err) => {
  process.stderr.write(`fake_ntp: ${err.message}\n`)
  process.exit(1)
})

socket.bind(options.port, options.host, () => {
  process.stdout.write(`ready ${options.host}:${socket.address().port}\n`)
})

const commands = createInterface({ input: process.stdin })
commands.on('line', (line) => {
  const [word, value] = line.trim().split(/\s+/)
  try {
    if (word === 'offset') mode = { offset: parseOffset(value ?? '') }
    else if (word === 'silent') mode = { silent: true }
    else if (word === '') return
    else throw new Error(`unknown command ${word}`)
    process.stdout.write(`ok ${describeMode(mode)}\n`)
  } catch (err) {
    process.stdout.write(`error ${err.message}\n`)
  }
})
commands.on('close', () => process.exit(0))
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0))
