// Long exchanges hold no thread: forty downloads read at a trickle from two other machines do
// not hold up the peer's other requests, and two hundred event streams on the bridge that read
// nothing do not hold up a bridge command. What is asserted is that every request is answered
// (within curl's patience); how fast is measured in bench/slow_clients_bench.mjs.
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { mkdirSync, openSync, closeSync, ftruncateSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { fileURLToPath } from 'node:url'
import { lanSkipReason, startLan, withTimeout } from './harness.mjs'
import { protocol } from './protocol.mjs'

const SIGN_KEY = 'Qw8!slowReaders#1'
const here = fileURLToPath(new URL('.', import.meta.url))
const clientScript = join(here, 'http_client.mjs')
const md5 = (text) => createHash('md5').update(text, 'utf8').digest('hex')
const signing = () => {
  const time = String(Math.floor(Date.now() / 1000))
  return { sign: md5(time + SIGN_KEY), time }
}
const signedArgs = () => {
  const { sign, time } = signing()
  return ['-H', `${protocol.kHeaderSign}: ${sign}`, '-H', `${protocol.kHeaderClientTime}: ${time}`]
}
const FILE_BYTES = 256 * 1024 * 1024

describe('long exchanges hold no thread', { skip: lanSkipReason() }, () => {
  let lan, server, readerA, readerB, client, shareId

  // One curl exchange from the client's namespace: the status, or the failure in words.
  async function status(args) {
    const { code, stdout, stderr } = await lan.exec(client, 'curl',
      ['-s', '--max-time', '20', '-o', '/dev/null', '-w', '%{http_code}', ...args], { timeoutMs: 30000 })
    assert.equal(code, 0, `curl ${args.join(' ')}: ${stderr}`)
    return Number(stdout)
  }
  const api = (path) => `http://${server.ip}:${protocol.kApiPort}${path}`

  before(async () => {
    lan = await startLan({ peers: 4, subnet: 87, start: false })
    ;[server, readerA, readerB, client] = lan.peers
    await lan.startPeer(server, { args: ['--sign-key', SIGN_KEY] })
    await lan.call(server, 'Init')
    const folder = join(server.dir, 'files')
    mkdirSync(folder, { recursive: true })
    const path = join(folder, 'large.bin')
    const fd = openSync(path, 'w')
    ftruncateSync(fd, FILE_BYTES)  // sparse: large on the wire, nothing on the disk
    closeSync(fd)
    const adding = lan.call(server, 'AddShare')
    await lan.answerDialog(server, [path])
    await adding
    const rows = (await lan.call(server, 'GetShareList', server.ip, '', [], 100, 0)).downLoadHistory
    shareId = rows.find((row) => row.share.title === 'large.bin').share.shareId
  })

  after(async () => {
    await lan?.close()
  })

  test('forty trickling downloads from two addresses leave the other requests answered', async () => {
    const readers = [readerA, readerB].map((peer) => {
      const { sign, time } = signing()
      return lan.spawnIn(peer, process.execPath,
        [clientScript, 'slow-download', server.ip, String(protocol.kApiPort), shareId, '20', '1536', sign, time])
    })
    try {
      for (const reader of readers) await reader.waitForLine(/^ready$/, 60000, 'slow downloads')
      const sync = JSON.stringify({ nick: 'client', shareCount: '0', share: [] })
      const checks = [
        ['signed /host', () => status(['-X', 'POST', '--data-binary', '', ...signedArgs(), api(protocol.kPathHost)])],
        ['HEAD of the file', () => status(['-I', ...signedArgs(), api(`${protocol.kPathRequestFile}?${protocol.kParamShareId}=${shareId}`)])],
        ['/share/sync', () => status(['-X', 'POST', '-H', 'Content-Type: application/json', '--data-binary', sync, ...signedArgs(), api(protocol.kPathSync)])],
        ['a download at full speed', () => status(['-X', 'POST', '--data', JSON.stringify({ shareId }), ...signedArgs(), api(protocol.kPathRequestFile)])],
      ]
      for (let round = 0; round < 3; round++) {
        for (const [what, check] of checks) assert.equal(await check(), 200, `${what}, round ${round + 1}`)
      }
    } finally {
      for (const reader of readers) await reader.stop(2000)
    }
  })

  test('two hundred event streams that read nothing leave a bridge command answered', async () => {
    const subscribers = lan.spawnIn(server, process.execPath,
      [clientScript, 'subscribe', String(server.velmo.port), server.velmo.token, '200'])
    try {
      await subscribers.waitForLine(/^ready$/, 60000, 'event streams')
      const rows = await withTimeout(lan.call(server, 'GetShareList', server.ip, '', [], 100, 0), 20000, 'a bridge command')
      assert.ok(rows.downLoadHistory.some((row) => row.share.shareId === shareId))
      await withTimeout(lan.call(server, 'GetShareList', server.ip, '', [], 100, 0), 20000, 'a second bridge command')
    } finally {
      await subscribers.stop(2000)
    }
  })
})
