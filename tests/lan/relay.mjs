// Forwards connections on a unix socket to 127.0.0.1:<port> of the network namespace it runs
// in. A socket in the file system is reachable from every namespace, so the test process can
// talk to a program that listens only on a peer namespace's loopback.
//
//   ip netns exec <ns> node tests/lan/relay.mjs <socket path> <port>
//
// Prints "ready" once the socket accepts connections; bytes pass unchanged both ways (HTTP
// clients send Host: 127.0.0.1:<port> themselves). Ends on SIGTERM/SIGINT and removes the socket.
import { rmSync } from 'node:fs'
import { connect, createServer } from 'node:net'

const [socketPath, portText] = process.argv.slice(2)
const port = Number(portText)
if (!socketPath || !Number.isInteger(port) || port <= 0 || port > 65535) {
  process.stderr.write('usage: relay.mjs <socket path> <port>\n')
  process.exit(2)
}

const server = createServer({ allowHalfOpen: true }, (client) => {
  const target = connect({ host: '127.0.0.1', port, allowHalfOpen: true })
  const close = () => {
    client.destroy()
    target.destroy()
  }
  client.on('error', close)
  target.on('error', close)
  client.on('close', () => target.destroy())
  target.on('close', () => client.destroy())
  client.pipe(target)
  target.pipe(client)
})

function stop() {
  server.close()
  rmSync(socketPath, { force: true })
  process.exit(0)
}

server.on('error', (err) => {
  process.stderr.write(`relay: ${err.message}\n`)
  process.exit(1)
})
rmSync(socketPath, { force: true }) // a socket left by a relay that was killed
server.listen(socketPath, () => process.stdout.write('ready\n'))
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, stop)
