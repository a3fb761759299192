// The other hosts as the sidebar keeps them (address → {ip, nick, shareCount}), shared with the
// pages that name a host by its address: search results and history say whose it is.
import { reactive } from 'vue'
import { localHost } from './localHost.js'

// A Map keeps insertion order, and setting a listed key keeps its place.
export const knownHosts = reactive(new Map())

// "nick (address)" for a known host or this computer, the bare address otherwise (a phone).
export function hostLabel(ip) {
  const address = String(ip ?? '')
  const nick = address === localHost.ip ? localHost.nick : knownHosts.get(address)?.nick
  return nick ? `${nick} (${address})` : address
}
