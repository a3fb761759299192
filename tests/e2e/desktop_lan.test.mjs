// The desktop page on real peers: velmo A and B in network namespaces of their own behind a
// private switch, Chromium inside A's namespace showing A's page (and, where B's side is
// looked at, a second Chromium in B's). Needs root; run with
//   VELMO_BIN=<build>/velmo node --test tests/e2e/desktop_lan.test.mjs
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { lanSkipReason, startLan, until } from '../lan/harness.mjs'
import {
  answerPicker,
  cancelPicker,
  confirmPopup,
  openPage,
  readNotifications,
  readRows,
  rowOf,
  saveScreenshot,
  waitForInit,
  waitForPicker,
} from './helpers.mjs'

const lanSkip = lanSkipReason()

describe('desktop page between two peers', { skip: lanSkip }, () => {
  let lan
  let a
  let b
  let browser
  let page
  let files // folder of files the tests share, send and pick
  let downloads // A's download folder

  before(async () => {
    lan = await startLan({ peers: 2, subnet: 81, start: false })
    ;[a, b] = lan.peers
    files = join(a.dir, 'files')
    downloads = join(a.dir, 'downloads')
    mkdirSync(files, { recursive: true })
    mkdirSync(downloads, { recursive: true })
    writeFileSync(join(files, 'alpha.txt'), 'alpha from A\n')
    writeFileSync(join(files, 'beta.log'), 'beta '.repeat(2000))
    writeFileSync(join(files, '发送-一.txt'), 'sent one\n')
    writeFileSync(join(files, 'send-two.bin'), Buffer.alloc(70000, 7))
    await lan.startPeer(a)
    browser = await lan.chromiumIn(a)
    page = await openPage(browser.context, a.velmo.url ?? a.url)
    assert.equal(await waitForInit(page, 60000), 'ok')
  })

  after(async () => {
    await browser?.close()
    await lan?.close()
  })

  const hostEntry = (ip) => page.locator(`[data-test=host-entry][data-ip="${ip}"]`)

  test("A's page lists B within 2 s of B's start", async () => {
    await lan.startPeer(b)
    await lan.call(b, 'Init')
    // B joins at the end of Init; A answers the join and its page adds B.
    await hostEntry(b.ip).waitFor({ timeout: 2000 })
    await until(async () => (await readNotifications(page)).some((n) => n.title === '主机上线通知'))
    const notes = await readNotifications(page)
    assert.ok(notes.some((n) => n.message.startsWith('主机：') && n.message.endsWith(`，ip地址：${b.ip}，已上线`)), JSON.stringify(notes))
    await saveScreenshot(page, 'desktop_lan-host_joined')
  })

  test('a new share on B raises "新增共享文件" on A; A downloads it through the save picker', async () => {
    const bFile = join(b.dir, 'report-from-b.txt')
    writeFileSync(bFile, 'shared by B\n'.repeat(100))
    const adding = lan.call(b, 'AddShare')
    await lan.answerDialog(b, [bFile])
    await adding
    await until(async () => (await readNotifications(page)).some((n) => n.message === '新增共享文件：report-from-b.txt'))
    assert.ok((await readNotifications(page)).some((n) => n.title === '新增共享文件'))

    await hostEntry(b.ip).click()
    await page.locator(`[data-test=share-view][data-host="${b.ip}"]`).waitFor()
    const row = rowOf(page, 'share-table', 'report-from-b.txt')
    await row.waitFor()
    await row.locator('[data-test=state-button]', { hasText: '下载' }).click()
    await answerPicker(page, [join(downloads, 'report-from-b.txt')])
    await row.locator('[data-test=open-file]').waitFor({ timeout: 30000 })
    assert.equal(await row.locator('[data-test=state-button]').count(), 0)
    await row.locator('[data-test=open-file]').hover()
    const tip = page.locator('[data-test=state-tip]').filter({ visible: true, hasText: '完成下载' })
    await tip.waitFor()
    assert.match(await tip.innerText(), /完成下载[\s\S]*100%/)
    await saveScreenshot(page, 'desktop_lan-downloaded')
    assert.equal(readFileSync(join(downloads, 'report-from-b.txt'), 'utf8'), readFileSync(bFile, 'utf8'))
  })

  test('own list: share two files through the picker, set 2 小时, delete one, cancel a picker quietly', async () => {
    await page.locator('[data-test=own-link]').click()
    await page.locator('[data-test=share-view][data-self="1"]').waitFor()
    await page.locator('[data-test=add-share]').click()
    await answerPicker(page, [join(files, 'alpha.txt'), join(files, 'beta.log')])
    await until(async () => (await readRows(page, 'share-table')).length === 2)
    assert.deepEqual((await readRows(page, 'share-table')).map((r) => r.title).sort(), ['alpha.txt', 'beta.log'])
    assert.equal((await page.locator('[data-test=own-count]').innerText()).trim(), '2')

    const alpha = rowOf(page, 'share-table', 'alpha.txt')
    await alpha.locator('[data-test=expiry]').click()
    const editor = page.locator('[data-test=expiry-editor]').filter({ visible: true })
    await editor.waitFor()
    await editor.locator('[data-test=expiry-amount] input').fill('2')
    await editor.locator('[data-test=expiry-save]').click()
    await editor.waitFor({ state: 'hidden' })
    await until(async () => (await alpha.locator('[data-test=expiry]').innerText()).trim() === '1小时')

    await rowOf(page, 'share-table', 'beta.log').locator('[data-test=delete-row]').click()
    await confirmPopup(page)
    await until(async () => (await readRows(page, 'share-table')).length === 1)
    assert.equal((await page.locator('[data-test=own-count]').innerText()).trim(), '1')
    await saveScreenshot(page, 'desktop_lan-own_list')

    await page.locator('[data-test=add-share]').click()
    await cancelPicker(page)
    await page.locator('[data-test=add-share]:not(.is-loading)').waitFor()
    assert.equal(await page.locator('.el-message-box').count(), 0)
  })

  test("send two files from A's page to B; B's history lists them as uploads from A", async () => {
    await hostEntry(b.ip).click()
    await page.locator(`[data-test=share-view][data-host="${b.ip}"]`).waitFor()
    await page.locator('input[data-test=send-chooser]').setInputFiles([join(files, '发送-一.txt'), join(files, 'send-two.bin')])
    const panel = page.locator('[data-test=send-panel]')
    await panel.waitFor({ state: 'visible' })
    await panel.locator('[data-test=send-start]').click()
    await panel.waitFor({ state: 'hidden', timeout: 30000 })
    assert.equal(await page.locator('.el-message-box').count(), 0)

    const shareFolder = join(b.dataDir, 'share')
    // Uploads in progress live in a hidden folder of their own; none is left once both arrived.
    const arrived = readdirSync(shareFolder).filter((name) => !name.startsWith('.')).sort()
    assert.deepEqual(readdirSync(join(shareFolder, '.velmo-incoming')), [])
    assert.deepEqual(arrived, ['send-two.bin', '发送-一.txt'].sort())
    assert.deepEqual(readFileSync(join(shareFolder, 'send-two.bin')), readFileSync(join(files, 'send-two.bin')))

    const bBrowser = await lan.chromiumIn(b)
    try {
      const bPage = await openPage(bBrowser.context, b.velmo.url ?? b.url)
      assert.equal(await waitForInit(bPage, 60000), 'ok')
      await bPage.locator('[data-test=history-link]').click()
      await bPage.locator('.el-tabs__item', { hasText: '其他主机上传' }).click()
      await until(async () => (await readRows(bPage, 'history-table')).length === 2)
      const rows = await readRows(bPage, 'history-table')
      // The source is named as B's sidebar knows it: A's name and address.
      const nickOfA = (await lan.call(a, 'GetLocalInfo')).nick
      for (const r of rows) assert.equal(r.cells[2], `${nickOfA} (${a.ip})`)
      assert.equal(await bPage.locator('[data-test=state-button]').count(), 0)
      assert.equal(await bPage.locator('[data-test=open-file]').count(), 2)
      await saveScreenshot(bPage, 'desktop_lan-b_uploads')
      assert.deepEqual(bPage.velmoErrors, [])
    } finally {
      await bBrowser.close()
    }
  })

  test('stop and continue a running download from the history page; deleting its row keeps the file', async () => {
    // A slow link from B, so the download is still running when it is stopped.
    const big = join(b.dir, 'big.bin')
    writeFileSync(big, Buffer.alloc(24 * 1024 * 1024, 1))
    await lan.exec(b, 'tc', ['qdisc', 'add', 'dev', 'eth0', 'root', 'tbf', 'rate', '16mbit', 'burst', '32kbit', 'latency', '400ms'])
    try {
      const adding = lan.call(b, 'AddShare')
      await lan.answerDialog(b, [big])
      await adding
      await hostEntry(b.ip).click()
      await page.locator('[data-test=refresh]').click()
      const row = rowOf(page, 'share-table', 'big.bin')
      await row.waitFor()
      await row.locator('[data-test=state-button]', { hasText: '下载' }).click()
      // The save picker opens in the folder the earlier download was saved to.
      assert.equal((await waitForPicker(page)).folder, downloads)
      await answerPicker(page, [join(downloads, 'big.bin')])

      await page.locator('[data-test=history-link]').click()
      const hrow = rowOf(page, 'history-table', 'big.bin')
      await hrow.locator('[data-test=state-button][data-action=stop]', { hasText: '停止' }).waitFor({ timeout: 30000 })
      // The program's measure of the slow link reaches the row: speed and time left beside the button.
      await hrow.locator('[data-test=transfer-speed]').waitFor({ timeout: 30000 })
      assert.match(await hrow.locator('[data-test=transfer-speed]').innerText(), /^\d+\.\d\d (KB|MB)\/s$/)
      assert.match(await hrow.locator('[data-test=transfer-percent]').innerText(), /^\d+(\.\d+)?%$/)
      assert.match(await hrow.locator('[data-test=transfer-left]').innerText(), /^剩余 \d+:\d\d$/)
      await saveScreenshot(page, 'desktop_lan-history_running')
      await hrow.locator('[data-test=state-button]').click()
      await hrow.locator('[data-test=state-button]', { hasText: '继续下载' }).waitFor({ timeout: 30000 })
      await saveScreenshot(page, 'desktop_lan-history_stopped')
      await hrow.locator('[data-test=state-button]').click()
      await hrow.locator('[data-test=state-button]', { hasText: '停止' }).waitFor({ timeout: 30000 })
      await lan.exec(b, 'tc', ['qdisc', 'del', 'dev', 'eth0', 'root'])
      await hrow.locator('[data-test=open-file]').waitFor({ timeout: 60000 })
      assert.deepEqual(readFileSync(join(downloads, 'big.bin')), readFileSync(big))

      await hrow.locator('[data-test=delete-row]').click()
      await confirmPopup(page)
      await hrow.waitFor({ state: 'detached' })
      assert.ok(existsSync(join(downloads, 'big.bin')), 'the downloaded file stays')
    } finally {
      await lan.exec(b, 'tc', ['qdisc', 'del', 'dev', 'eth0', 'root']).catch(() => {})
    }
  })

  test('a download whose host was killed shows why beside 重新下载 and completes by itself once the host is back', async () => {
    const source = join(b.dir, 'comeback.bin')
    writeFileSync(source, randomBytes(12 * 1024 * 1024))
    const local = join(downloads, 'comeback.bin')
    // About 1.5 MB/s from B, so B is killed while the file is under way.
    await lan.exec(b, 'tc', ['qdisc', 'add', 'dev', 'eth0', 'root', 'tbf', 'rate', '12mbit', 'burst', '32kbit', 'latency', '400ms'])
    try {
      const adding = lan.call(b, 'AddShare')
      await lan.answerDialog(b, [source])
      await adding
      await hostEntry(b.ip).click()
      await page.locator('[data-test=refresh]').click()
      const row = rowOf(page, 'share-table', 'comeback.bin')
      await row.waitFor()
      await row.locator('[data-test=state-button]', { hasText: '下载' }).click()
      await answerPicker(page, [local])

      await page.locator('[data-test=history-link]').click()
      const hrow = rowOf(page, 'history-table', 'comeback.bin')
      await hrow.locator('[data-test=state-button][data-action=stop]').waitFor({ timeout: 30000 })
      await until(() => existsSync(local) && statSync(local).size > 2 * 1024 * 1024, { timeoutMs: 30000, what: '2 MiB of the file on disk' })

      process.kill(b.velmo.pid, 'SIGKILL') // no leave message: A hears nothing until B is back
      await b.velmo.child.exited
      await lan.stopPeer(b)
      const reason = hrow.locator('[data-test=reason][data-reason=hostGone]')
      await reason.waitFor({ timeout: 30000 })
      assert.equal(await reason.innerText(), '对方主机已离开或无法连接')
      assert.equal((await hrow.locator('[data-test=state-button]').innerText()).trim(), '重新下载')
      await saveScreenshot(page, 'desktop_lan-host_gone')
      const partial = statSync(local).size
      assert.ok(partial > 0 && partial < statSync(source).size, `${partial} bytes before B was killed`)

      // The link stays slow: a download fetched again from the start would show less than the
      // partial file in its first progress.
      const restartedAt = lan.events(a).length
      await lan.startPeer(b)
      await lan.call(b, 'Init') // B announces itself; A syncs with it and continues the download
      await hrow.locator('[data-test=open-file]').waitFor({ timeout: 60000 })
      assert.equal(await hrow.locator('[data-test=reason]').count(), 0)
      assert.equal((await readRows(page, 'history-table')).filter((r) => r.title === 'comeback.bin').length, 1, 'the same row')
      await saveScreenshot(page, 'desktop_lan-resumed_by_itself')
      assert.deepEqual(readFileSync(local), readFileSync(source))
      assert.deepEqual(readdirSync(downloads).filter((name) => name.includes('comeback')), ['comeback.bin'], 'no second copy, no note left')
      // Continued from the partial file, not fetched again from its start.
      const resumed = lan
        .events(a)
        .slice(restartedAt)
        .find((e) => {
          const h = e.name === 'DownLoadTaskEvent' && e.data.downLoadHistory
          return h && h.title === 'comeback.bin' && (h.status === 3 || h.status === 2) && h.finish > 0
        })
      assert.ok(resumed.data.downLoadHistory.finish >= partial - 1, `resumed at ${resumed.data.downLoadHistory.finish} of ${partial}`)
      assert.deepEqual(page.velmoErrors, [])
    } finally {
      await lan.exec(b, 'tc', ['qdisc', 'del', 'dev', 'eth0', 'root']).catch(() => {})
    }
  })

  test('the header search opens the results page and a second search reloads it in place', async () => {
    await page.locator('input[data-test=global-search]').fill('report')
    await page.locator('input[data-test=global-search]').press('Enter')
    await page.locator('[data-test=search-view][data-title=report]').waitFor()
    await until(async () => (await readRows(page, 'search-table')).some((r) => r.title === 'report-from-b.txt'))
    const view = await page.locator('[data-test=search-view]').elementHandle()
    await page.locator('input[data-test=global-search]').fill('big')
    await page.locator('[data-test=global-search-button]').click()
    await page.locator('[data-test=search-view][data-title=big]').waitFor()
    await until(async () => (await readRows(page, 'search-table')).some((r) => r.title === 'big.bin'))
    assert.equal(await view.evaluate((el) => el.isConnected), true)
    await saveScreenshot(page, 'desktop_lan-search')
    assert.deepEqual(page.velmoErrors, [])
  })

  test("B's close removes it from A's list with a notification", async () => {
    await lan.stopPeer(b)
    await hostEntry(b.ip).waitFor({ state: 'detached' })
    await until(async () => (await readNotifications(page)).some((n) => n.title === '主机下线通知'))
    const note = (await readNotifications(page)).find((n) => n.title === '主机下线通知')
    assert.match(note.message, new RegExp(`^主机：.+，ip地址：${b.ip.replaceAll('.', '\\.')}，已下线$`))
    assert.deepEqual(page.velmoErrors, [])
  })
})
