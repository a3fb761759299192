// A folder shared with `velmo share DIR` on A: B lists all of its 5,000 files (more than a
// peer's queue of datagrams holds, so A has B fetch its record instead of announcing them one
// by one); a file added to the folder reaches B by itself; `velmo unshare DIR` withdraws them.
import assert from 'node:assert/strict'
import { mkdirSync, symlinkSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { lanSkipReason, startLan, until } from './harness.mjs'

const FILES = 5000

describe('a shared folder', { skip: lanSkipReason() }, () => {
  let lan, a, b, folder

  const velmo = (peer, args) => lan.exec(peer, lan.binary, args, { timeoutMs: 120000, env: { VELMO_DATA_DIR: peer.dataDir } })
  const countOfAOnB = async () => Number((await lan.call(b, 'GetHostList', '')).find((h) => h.ip === a.ip)?.shareCount ?? -1)
  const titlesOfAOnB = async () =>
    ((await lan.call(b, 'GetShareList', a.ip, '', [], 10000, 0)).downLoadHistory ?? []).map((row) => row.share.title)

  before(async () => {
    lan = await startLan({ peers: 2, subnet: 96, velmo: { browser: false, args: ['--headless'] } })
    ;[a, b] = lan.peers
    await until(async () => (await countOfAOnB()) === 0, { timeoutMs: 20000, what: 'B to know A' })
    folder = join(a.dir, '共享 folder')
    for (let i = 0; i < FILES; i++) {
      const sub = join(folder, `part-${i % 10}`)
      mkdirSync(sub, { recursive: true })
      writeFileSync(join(sub, `file-${i}.txt`), `file ${i}\n`)
    }
    mkdirSync(join(folder, '.hidden'), { recursive: true })
    writeFileSync(join(folder, '.hidden', 'secret.txt'), 'not shared\n')
    writeFileSync(join(folder, '.dotfile'), 'not shared\n')
    symlinkSync(join(folder, 'part-0', 'file-0.txt'), join(folder, 'link.txt'))
  })

  after(async () => {
    await lan?.close()
  })

  test('B lists every file of a 5,000-file folder, and none that is hidden or a link', async () => {
    const shared = await velmo(a, ['share', folder, '--json'])
    assert.equal(shared.code, 0, shared.stderr)
    assert.equal(JSON.parse(shared.stdout).length, FILES)
    await until(async () => (await countOfAOnB()) === FILES, { timeoutMs: 30000, what: `B to count ${FILES} shares of A` })
    const titles = await titlesOfAOnB()
    assert.equal(new Set(titles).size, FILES)
    for (const hidden of ['secret.txt', '.dotfile', 'link.txt']) assert.ok(!titles.includes(hidden), hidden)
  })

  test('a file added to the folder reaches B by itself; unsharing the folder withdraws them all', async () => {
    writeFileSync(join(folder, 'part-3', '新文件.txt'), 'added while shared\n')
    await until(async () => (await titlesOfAOnB()).includes('新文件.txt'), { timeoutMs: 20000, what: 'B to list the added file' })
    const unshared = await velmo(a, ['unshare', folder])
    assert.equal(unshared.code, 0, unshared.stderr)
    await until(async () => (await countOfAOnB()) === 0, { timeoutMs: 30000, what: "B to drop A's folder shares" })
    const listed = await velmo(a, ['shares', '--json'])
    assert.deepEqual(JSON.parse(listed.stdout), [])
  })
})
