// Uploads to a peer whose share folder is a volume of its own, a little larger than the reserve
// uploads leave free (1 GiB): free space is read where the files land, not where the program
// lives; an upload without a length takes room a step at a time, so one beside it still finds
// room; and a file named like the temporary upload files is an ordinary file a restart keeps.
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { closeSync, existsSync, ftruncateSync, openSync, readdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { fileURLToPath } from 'node:url'
import { lanSkipReason, startLan, until } from './harness.mjs'
import { protocol } from './protocol.mjs'

const SIGN_KEY = 'Upload-Room!Key17'
const clientScript = join(fileURLToPath(new URL('.', import.meta.url)), 'http_client.mjs')
const signing = () => {
  const time = String(Math.floor(Date.now() / 1000))
  return { sign: createHash('md5').update(time + SIGN_KEY).digest('hex'), time }
}

describe('uploads and the room on the share volume', { skip: lanSkipReason() }, () => {
  let lan, server, client, shareFolder

  // A phone's upload of `path` (sent under `name`): the reply's "msg", "" when stored.
  async function upload(path, name = undefined) {
    const { sign, time } = signing()
    const { code, stdout, stderr } = await lan.exec(client, 'curl', [
      '-s', '--max-time', '60', '-H', `${protocol.kHeaderSign}: ${sign}`, '-H', `${protocol.kHeaderClientTime}: ${time}`,
      '-H', `${protocol.kHeaderClient}: ${protocol.kPhoneClient}`, '-F', 'lastModified=1700000000000',
      '-F', `file=@${path}${name ? `;filename=${name}` : ''}`, `http://${server.ip}:${protocol.kApiPort}${protocol.kPathUpload}`,
    ], { timeoutMs: 90000 })
    assert.equal(code, 0, stderr)
    return JSON.parse(stdout).msg
  }
  const received = async () => {
    const { code, stdout, stderr } = await lan.exec(server, lan.binary, ['received', '--json'], { env: { VELMO_DATA_DIR: server.dataDir } })
    assert.equal(code, 0, stderr)
    return JSON.parse(stdout)
  }
  function sparseFile(name, bytes) {
    const path = join(client.dir, name)
    const fd = openSync(path, 'w')
    ftruncateSync(fd, bytes)
    closeSync(fd)
    return path
  }
  const incoming = () => {
    const folder = join(shareFolder, '.velmo-incoming')
    return existsSync(folder) ? readdirSync(folder) : []
  }

  before(async () => {
    lan = await startLan({ peers: 2, subnet: 97, start: false })
    ;[server, client] = lan.peers
    shareFolder = join(server.dataDir, 'share')
    // 1.2 GiB: about 200 MiB above the reserve; the data folder itself is on the large disk.
    lan.mountTmpfs(shareFolder, '1229m')
    await lan.startPeer(server, { args: ['--sign-key', SIGN_KEY] })
    await lan.call(server, 'Init')
  })

  after(async () => {
    await lan?.close()
  })

  test('an upload without a length leaves room for one beside it; the share volume decides', async () => {
    const { sign, time } = signing()
    const trickle = lan.spawnIn(client, process.execPath,
      [clientScript, 'trickle-upload', server.ip, String(protocol.kApiPort), sign, time, 'chunked'])
    try {
      await trickle.waitForLine(/^started$/, 20000, 'the upload without a length')
      await until(() => incoming().length > 0, { timeoutMs: 10000, what: 'its temporary file' })
      assert.equal(await upload(sparseFile('beside.bin', 20 * 1024 * 1024)), '', 'an upload of 20 MiB beside it')
      assert.equal(await upload(sparseFile('too-big.bin', 300 * 1024 * 1024)), '电脑硬盘空间不足。', 'more than the volume has above its reserve')
    } finally {
      await trickle.stop(2000)
    }
    assert.deepEqual((await received()).map((row) => row.title), ['beside.bin'])
  })

  test('files named like temporary upload files are ordinary files that a restart keeps', async () => {
    const small = join(client.dir, 'small.txt')
    writeFileSync(small, 'kept\n')
    for (const name of ['.velmo-incoming', 'trickle.bin.part', '.velmo-incoming.tmp']) assert.equal(await upload(small, name), '', name)
    const before = (await received()).filter((row) => row.title !== 'beside.bin')
    assert.equal(before.length, 3)
    await lan.stopPeer(server)
    await lan.startPeer(server, { args: ['--sign-key', SIGN_KEY] })
    await lan.call(server, 'Init')
    const after = (await received()).filter((row) => row.title !== 'beside.bin')
    assert.deepEqual(after, before)
    for (const row of after) assert.ok(existsSync(row.localPath), `${row.title} is still at ${row.localPath}`)
  })
})
