// Senders of host records from many addresses of one namespace, for the tests and benches of
// the peer's memory budgets: each address is another machine to the peer (curl binds to it).
import { createHash } from 'node:crypto'
import { closeSync, openSync, writeSync } from 'node:fs'
import { protocol } from './protocol.mjs'

// `count` addresses of the peer's subnet from `.first` on, added to the peer's eth0.
export async function addAddresses(lan, peer, first, count) {
  const [a, b, c] = peer.ip.split('.')
  const addresses = Array.from({ length: count }, (_, i) => `${a}.${b}.${c}.${first + i}`)
  for (const address of addresses) {
    const { code, stderr } = await lan.exec(peer, 'ip', ['addr', 'add', `${address}/24`, 'dev', 'eth0'])
    if (code !== 0) throw new Error(`ip addr add ${address}: ${stderr}`)
  }
  return addresses
}

// One share of a record, its title padded to `titleBytes`.
const share = (id, titleBytes) =>
  JSON.stringify({ shareId: id, title: `${'L'.repeat(titleBytes)}${id}.bin`, localPath: '', ext: '.bin', size: 1, expireTime: 0, ip: '' })

// A valid record inside every per-record limit, written to `path`: 10,000 shares (the cap)
// with titles of about 6 KB make about 59 MiB.
export function writeLargeRecord(path, { shares = 10000, titleBytes = 6050 } = {}) {
  const fd = openSync(path, 'w')
  try {
    writeSync(fd, '{"nick":"large","ip":"","share":[')
    for (let id = 1; id <= shares; id++) writeSync(fd, (id > 1 ? ',' : '') + share(id, titleBytes))
    writeSync(fd, ']}')
  } finally {
    closeSync(fd)
  }
}

// The start of a record whose share list goes on for `bytes` in all, never closed: a body that
// only a limit ends.
export function writeEndlessRecord(path, bytes) {
  const fd = openSync(path, 'w')
  try {
    let written = writeSync(fd, '{"nick":"endless","ip":"","share":[')
    const block = Buffer.from(Array.from({ length: 64 }, (_, i) => share(i + 1, 1000)).join(',') + ',')
    while (written < bytes) written += writeSync(fd, block)
  } finally {
    closeSync(fd)
  }
}

export function smallRecord(nick) {
  return JSON.stringify({ nick, ip: '', share: [1, 2, 3].map((id) => JSON.parse(share(id, 10))) })
}

// Signature headers of a signed request, as curl arguments.
export function signedArgs(signKey) {
  const time = String(Math.floor(Date.now() / 1000))
  const sign = createHash('md5').update(time + signKey, 'utf8').digest('hex')
  return ['-H', `${protocol.kHeaderSign}: ${sign}`, '-H', `${protocol.kHeaderClientTime}: ${time}`]
}

// A signed POST to the peer's /share/sync from `from`: {status, reply} (reply parsed when it
// is JSON). `body` is a text, or {file} to send a file's bytes; {chunked: true} sends it
// without a length.
export async function syncFrom(lan, peer, target, from, body, { signKey, chunked = false, timeoutMs = 120000 } = {}) {
  const data = typeof body === 'string' ? body : `@${body.file}`
  const args = ['-s', '--max-time', String(Math.floor(timeoutMs / 1000)), '--interface', from,
    '-o', '-', '-w', '\n%{http_code}', '-H', 'Content-Type: application/json', '-H', 'Expect:',
    ...(chunked ? ['-H', 'Transfer-Encoding: chunked'] : []), ...signedArgs(signKey),
    '--data-binary', data, `http://${target.ip}:${protocol.kApiPort}${protocol.kPathSync}`]
  const { stdout } = await lan.exec(peer, 'curl', args, { timeoutMs: timeoutMs + 10000 })
  const cut = stdout.lastIndexOf('\n')
  const text = stdout.slice(0, cut)
  let reply = null
  try {
    reply = JSON.parse(text)
  } catch {
    reply = text
  }
  return { status: Number(stdout.slice(cut + 1)), reply }
}
