// Listens to the multicast group on one adapter of a namespace and prints the sender of every
// datagram that arrives there, so a test can tell which hosts announce on that link.
//
//   ip netns exec <ns> node tests/lan/group_listener.mjs <address of the adapter>
//
// Prints "ready" once it has joined, then "from <address>" per datagram.
import dgram from 'node:dgram'
import { protocol } from './protocol.mjs'

const [address] = process.argv.slice(2)
if (!address) {
  process.stderr.write('usage: group_listener.mjs <address of the adapter>\n')
  process.exit(2)
}
const socket = dgram.createSocket({ type: 'udp4', reuseAddr: true })
socket.on('message', (_, sender) => console.log(`from ${sender.address}`))
socket.bind(protocol.kMulticastPort, () => {
  socket.addMembership(protocol.kMulticastGroup, address)
  console.log('ready')
})
process.on('SIGTERM', () => process.exit(0))
