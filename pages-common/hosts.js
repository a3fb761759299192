// How both pages show a list of hosts: in one order that does not change between loads (by
// name, then by address), and with the address beside a name that another listed host shares,
// so that three computers called "vm" can be told apart.
import { compareNames } from './names.js'

// Numeric IPv4 order ("10.0.0.9" before "10.0.0.10"); any other text after, by its characters.
export function compareAddresses(a, b) {
  const parts = (text) => (/^\d{1,3}(\.\d{1,3}){3}$/.test(text) ? text.split('.').map(Number) : null)
  const pa = parts(String(a))
  const pb = parts(String(b))
  if (pa && pb) {
    for (let i = 0; i < 4; i++) if (pa[i] !== pb[i]) return pa[i] - pb[i]
    return 0
  }
  if (pa || pb) return pa ? -1 : 1
  return String(a) < String(b) ? -1 : String(a) > String(b) ? 1 : 0
}

// hosts: [{ nick, <addressKey> }] → the same objects sorted by nick (in the pages' order of
// names), then by address.
export function sortHosts(hosts, addressKey = 'ip') {
  return [...hosts].sort(
    (a, b) => compareNames(String(a.nick), String(b.nick)) || compareAddresses(a[addressKey], b[addressKey]),
  )
}

// The names that more than one of `hosts` carries (compared as shown: case and spacing count).
export function sharedNicks(hosts) {
  const seen = new Set()
  const shared = new Set()
  for (const { nick } of hosts) {
    if (seen.has(nick)) shared.add(nick)
    seen.add(nick)
  }
  return shared
}
