// Sharing between two real peers: A adds and removes files through its add-share dialog, B
// follows through the group messages; the type list and filter; and A's file service refusing
// an expired share (410) and dropping a share whose file is gone (404).
import assert from 'node:assert/strict'
import { mkdirSync, unlinkSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { lanSkipReason, startLan, until } from './harness.mjs'
import { protocol } from './protocol.mjs'

describe('sharing between two peers', { skip: lanSkipReason() }, () => {
  let lan, a, b
  let counter = 0

  // Writes the named files into a fresh folder of A and shares them through the dialog;
  // resolves the paths once AddShare has returned.
  const shareOnA = async (names) => {
    const dir = join(a.dir, `shared-${++counter}`)
    mkdirSync(dir, { recursive: true })
    const paths = names.map((name) => join(dir, name))
    paths.forEach((path, i) => writeFileSync(path, `contents of ${names[i]}\n`))
    const adding = lan.call(a, 'AddShare')
    await lan.answerDialog(a, paths)
    assert.equal(await adding, null)
    return paths
  }
  const ownRows = async (peer, exts = []) =>
    (await lan.call(peer, 'GetShareList', peer.ip, '', exts, 100, 0)).downLoadHistory ?? []
  const titles = (rows) => rows.map((row) => row.share.title).sort()
  const remoteTitlesOnB = async () => titles((await lan.call(b, 'GetHostShareList', '', [], 100, 0)).downLoadHistory ?? [])
  const shareCountOnB = async () => (await lan.call(b, 'GetHostList', '')).find((h) => h.ip === a.ip)?.shareCount

  // One request to A's file service from B's namespace, signed with B's signing values.
  const requestFile = async (method, shareId) => {
    const sign = await lan.call(b, 'GetHttpSign')
    const url = `http://${a.ip}:${protocol.kApiPort}${protocol.kPathRequestFile}`
    const args = ['-s', '-o', '/dev/null', '-w', '%{http_code}', '--max-time', '10', '-H', `${protocol.kHeaderSign}: ${sign[protocol.kHeaderSign]}`, '-H', `${protocol.kHeaderClientTime}: ${sign[protocol.kHeaderClientTime]}`]
    if (method === 'HEAD') args.push('-I', `${url}?shareId=${shareId}`)
    else args.push('-X', 'POST', '-H', 'Content-Type: application/json', '--data-binary', JSON.stringify({ shareId }), url)
    const { code, stdout, stderr } = await lan.exec(b, 'curl', args)
    assert.equal(code, 0, `curl ${method}: ${stderr}`)
    return Number(stdout)
  }

  before(async () => {
    lan = await startLan({ peers: 2, subnet: 91 })
    ;[a, b] = lan.peers
    for (const peer of lan.peers) await lan.call(peer, 'Init')
    await until(async () => (await shareCountOnB()) !== undefined, { what: 'B knows A' })
  })
  after(async () => {
    await lan?.close()
  })

  test('a cancelled dialog gives "dialog canceled" and adds nothing', async () => {
    // The rejection is awaited from the start: the answer may come back before the cancel does.
    const adding = assert.rejects(lan.call(a, 'AddShare'), { message: 'dialog canceled', kind: 'canceled', code: 'canceled' })
    await lan.cancelDialog(a)
    await adding
    assert.deepEqual(await ownRows(a), [])
  })

  test('B sees the files A adds and follows when A removes one', async () => {
    const before = lan.events(b).length
    const beforeA = lan.events(a).length
    await shareOnA(['notes.TXT', 'code.cpp'])

    const count = await lan.waitForEvent(a, protocol.kEventLocalShareCount, () => true, 5000, { since: beforeA })
    assert.equal(count.data, 2)
    const rows = await ownRows(a)
    assert.deepEqual(titles(rows), ['code.cpp', 'notes.TXT'])
    assert.notEqual(rows[0].share.shareId, rows[1].share.shareId)

    for (const row of rows) {
      const event = await lan.waitForEvent(b, protocol.kEventNewShare, (d) => d.share?.shareId === row.share.shareId, 10000, { since: before })
      assert.equal(event.data.share.title, row.share.title)
      assert.equal(event.data.share.ip, a.ip)
    }
    const counted = await lan.waitForEvent(b, protocol.kEventNewShareCount, (d) => d.ip === a.ip && d.shareCount === '2', 10000, { since: before })
    assert.equal(counted.data.ip, a.ip)
    assert.deepEqual(await remoteTitlesOnB(), ['code.cpp', 'notes.TXT'])
    assert.equal(await shareCountOnB(), '2')

    // Adding the same file again changes nothing anywhere.
    const again = lan.events(a).length
    const readd = lan.call(a, 'AddShare')
    await lan.answerDialog(a, [rows.find((r) => r.share.title === 'code.cpp').share.localPath])
    assert.equal(await readd, null)
    assert.equal((await ownRows(a)).length, 2)
    assert.equal(lan.events(a).slice(again).filter((e) => e.name === protocol.kEventLocalShareCount).length, 0)

    const removed = rows.find((r) => r.share.title === 'code.cpp').share.shareId
    const beforeDel = lan.events(b).length
    assert.equal(await lan.call(a, 'DelShare', [String(removed)]), null)
    const del = await lan.waitForEvent(b, protocol.kEventDelShare, (d) => d.shareId === removed, 10000, { since: beforeDel })
    assert.equal(del.data.ip, a.ip)
    assert.deepEqual(titles(await ownRows(a)), ['notes.TXT'])
    await until(async () => (await remoteTitlesOnB()).join() === 'notes.TXT', { what: "B's list without code.cpp" })
    assert.equal(await shareCountOnB(), '1')

    await assert.rejects(lan.call(a, 'DelShare', []), { message: '参数错误' })
    await assert.rejects(lan.call(a, 'EditShare', '', '天', '1'), { message: '参数错误。' })
  })

  test('the type list and the type filter fold letter case', async () => {
    await shareOnA(['script.CPP', 'main.c', 'Makefile', 'readme.txt2'])
    await until(async () => (await remoteTitlesOnB()).length === 5, { what: 'B lists all five' })

    // notes.TXT (earlier test), script.CPP, main.c, readme.txt2; Makefile has no extension.
    assert.deepEqual(await lan.call(a, 'GetShareExt', a.ip), ['.txt', '.cpp', '.c', '.txt2'])
    assert.deepEqual((await lan.call(b, 'GetShareExt', a.ip)).sort(), ['.c', '.cpp', '.txt', '.txt2'])
    assert.equal(await lan.call(a, 'GetShareExt', '10.255.255.1'), null)

    assert.deepEqual(titles(await ownRows(a, ['.txt'])), ['notes.TXT'])
    assert.deepEqual(titles(await ownRows(a, ['.cpp', '.c'])), ['main.c', 'script.CPP'])
    const page = await lan.call(b, 'GetShareList', a.ip, '', [], 2, 1)
    assert.equal(page.total, 5)
    assert.equal(page.downLoadHistory.length, 2)
    const empty = await lan.call(b, 'GetShareList', a.ip, '', [], 2, 9)
    assert.equal(empty.total, 5)
    assert.equal(empty.downLoadHistory, null)
  })

  test("an expired share is refused with 410, a vanished file with 404 and dropped", async () => {
    const [kept, vanishing] = await shareOnA(['report.pdf', 'gone.bin'])
    const idOf = async (path) => (await ownRows(a)).find((r) => r.share.localPath === path).share.shareId
    const keptId = await idOf(kept)
    const goneId = await idOf(vanishing)

    assert.equal(await requestFile('HEAD', keptId), 200)
    assert.equal(await requestFile('POST', keptId), 200)

    // A minute in the past: expired from the next request on.
    assert.equal(await lan.call(a, 'EditShare', String(keptId), '分钟', '-1'), null)
    const expiry = (await ownRows(a)).find((r) => r.share.shareId === keptId).share.expireTime
    assert.ok(expiry > 0 && expiry < Date.now() / 1000, `expiry ${expiry}`)
    assert.equal(await requestFile('HEAD', keptId), 410)
    assert.equal(await requestFile('POST', keptId), 410)

    assert.equal(await lan.call(a, 'EditShare', String(keptId), '永久', '1'), null)
    assert.equal(await requestFile('HEAD', keptId), 200)

    unlinkSync(vanishing)
    assert.equal(await requestFile('HEAD', goneId), 404)
    assert.ok(!(await ownRows(a)).some((r) => r.share.shareId === goneId), 'the share is dropped')
    assert.equal(await requestFile('POST', goneId), 404)
  })
})
