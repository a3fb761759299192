// Desktop notices and the live received tab, on real peers: velmo A runs in browser mode on a
// virtual X display inside its namespace, with a private session bus there on which a fake
// notification service (fake_notifications.py) records every Notify call. A phone (Chromium in
// a namespace of its own) sends files to A through A's phone page; A's desktop page (Chromium in
// A's namespace) shows them in its received tab as they arrive, and the desktop is told once.
// Pressing the notice's button opens A's share folder through the desktop's opener (a stand-in
// xdg-open that writes down what it was asked to open). Downloads from a peer B that finish or
// fail are told too.
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { chmodSync, existsSync, mkdirSync, rmSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { lanSkipReason, startLan, until, velmoBinary } from '../lan/harness.mjs'
import { openPage, readRows, saveScreenshot, waitForInit } from './helpers.mjs'
import { notificationBusSkipReason, readLines, startNotificationBus } from './notification_bus.mjs'
const PHONE_VIEWPORT = { width: 390, height: 844 }
const PHONE_UA =
  'Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Mobile/15E148 Safari/604.1'

function skipReason() {
  const lan = lanSkipReason()
  if (lan) return lan
  if (spawnSync('sh', ['-c', 'command -v Xvfb']).status !== 0) return 'Xvfb is missing (scripts/setup.sh installs it)'
  const bus = notificationBusSkipReason()
  if (bus) return bus
  const module = join(dirname(velmoBinary()), 'velmo-notify.so')
  if (!existsSync(module)) return `${velmoBinary()} was built without desktop notices (no ${module})`
  return false
}

describe('desktop notices on a private session bus', { skip: skipReason() }, () => {
  let lan, a, phone, b
  let bus // the private session bus with the fake notification service
  let opened // what the stand-in xdg-open was asked to open, one line each
  let desktop, phoneBrowser

  before(async () => {
    lan = await startLan({ peers: 3, subnet: 93, start: false })
    ;[a, phone, b] = lan.peers
    opened = join(a.dir, 'opened.txt')
    const bin = join(a.dir, 'bin')
    mkdirSync(bin, { recursive: true })
    writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`)
    chmodSync(join(bin, 'xdg-open'), 0o755)

    const xvfb = lan.spawnIn(a, 'Xvfb', ['-displayfd', '1', '-screen', '0', '1024x768x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'pipe', 'ignore'],
    })
    const display = `:${(await xvfb.waitForLine(/^\d+$/, 20000, 'Xvfb to report its display')).trim()}`
    bus = await startNotificationBus(lan, a)

    await lan.startPeer(a, {
      args: ['--no-open'],
      env: { DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: bus.address, PATH: `${bin}:${process.env.PATH}` },
    })
    await lan.call(a, 'Init')
    desktop = await lan.chromiumIn(a)
    phoneBrowser = await lan.chromiumIn(phone, { viewport: PHONE_VIEWPORT })
  })

  after(async () => {
    await phoneBrowser?.close()
    await desktop?.close()
    await lan?.close()
  })

  test('files from a phone show in the received tab as they arrive and make one notice', async () => {
    const page = await openPage(desktop.context, a.velmo.url ?? a.url)
    assert.equal(await waitForInit(page, 60000), 'ok')
    await page.locator('[data-test=history-link]').click()
    await page.locator('.el-tabs__item', { hasText: '其他主机上传' }).click()
    await page.locator('[data-test=history-view][data-tab=upload]').waitFor()
    assert.deepEqual(await readRows(page, 'history-table'), [])
    // Set on this document only: a reload would lose it.
    await page.evaluate(() => {
      window.sameDocument = true
    })

    const sign = await lan.call(a, 'GetHttpSign')
    const phonePage = await phoneBrowser.context.newPage()
    const cdp = await phoneBrowser.context.newCDPSession(phonePage)
    await cdp.send('Emulation.setUserAgentOverride', { userAgent: PHONE_UA })
    await phonePage.goto(`http://${a.ip}:35287/#/mobileShare?sign=${sign.sign}&time=${sign['kivra-client-time']}`)
    const panel = phonePage.locator(`[data-test=host-panel][data-address="${a.ip}"]`)
    await panel.waitFor({ timeout: 30000 })
    if (!(await panel.locator('[data-test=panel-content]').isVisible())) await panel.locator('[data-test=panel-header]').click()
    const folder = join(phone.dir, 'to-send')
    mkdirSync(folder, { recursive: true })
    const names = ['photo one.jpg', '笔记.txt', 'scan.pdf']
    for (const [index, name] of names.entries()) writeFileSync(join(folder, name), `file ${index} `.repeat(100 + index))
    await panel.locator('[data-test=file-input]').setInputFiles(names.map((name) => join(folder, name)))

    await until(async () => (await readRows(page, 'history-table')).length === names.length, {
      what: 'the received tab to show every file',
      timeoutMs: 30000,
    })
    const rows = await readRows(page, 'history-table')
    assert.deepEqual(rows.map((row) => row.title).sort(), [...names].sort())
    for (const row of rows) assert.equal(row.cells[2], phone.ip, `${row.title} is from the phone`)
    assert.equal(await page.evaluate(() => window.sameDocument), true, 'the tab was not reloaded')
    await saveScreenshot(page, 'desktop_notices-received_live')
    await saveScreenshot(phonePage, 'desktop_notices-phone_sent')

    await until(async () => bus.notices().length > 0, { what: 'a notice', timeoutMs: 30000 })
    // Longer than the quiet time that ends a burst: a second notice would be here by now.
    await new Promise((ok) => setTimeout(ok, 3000))
    const told = bus.notices()
    assert.equal(told.length, 1, `one notice for the burst: ${JSON.stringify(told)}`)
    const [notice] = told
    assert.equal(notice.app_name, 'Velmo')
    assert.equal(notice.summary, `收到 ${names.length} 个文件`)
    assert.match(notice.body, new RegExp(`^来自 ${phone.ip.replaceAll('.', '\\.')}：.+ 等 ${names.length} 个文件$`))
    assert.ok(names.some((name) => notice.body.includes(name)), notice.body)
    assert.deepEqual(notice.actions, ['open-folder', '打开文件夹'])
    assert.equal(notice.desktop_entry, 'net.velmo.Velmo')

    assert.deepEqual(readLines(opened), [], 'nothing opened before the button')
    const press = await bus.invoke(notice.id, 'open-folder')
    assert.equal(press.code, 0, press.stderr)
    await until(async () => readLines(opened).length > 0, { what: 'the share folder to be opened', timeoutMs: 15000 })
    assert.deepEqual(readLines(opened), [join(a.dataDir, 'share')])
    await phonePage.close()
    await page.close()
  })

  test('a download from a peer that finishes, and one whose file is gone, are told', async () => {
    await lan.startPeer(b)
    await lan.call(b, 'Init')
    const shared = join(b.dir, 'shared')
    mkdirSync(shared, { recursive: true })
    const titles = ['report.bin', 'vanished.bin']
    for (const title of titles) writeFileSync(join(shared, title), Buffer.alloc(64 * 1024, title.length))
    const adding = lan.call(b, 'AddShare')
    await lan.answerDialog(b, titles.map((title) => join(shared, title)))
    await adding
    const rows = await until(
      async () => {
        const list = await lan.call(a, 'GetHostShareList', '', [], 100, 0)
        const found = (list.downLoadHistory ?? []).filter((row) => titles.includes(row.share.title))
        return found.length === titles.length && found
      },
      { what: "A listing B's shares", timeoutMs: 30000 },
    )
    const rowOf = (title) => rows.find((row) => row.share.title === title)
    const downloads = join(a.dir, 'downloads')
    mkdirSync(downloads, { recursive: true })
    const toldBefore = bus.notices().length

    const started = lan.call(a, 'DownLoad', rowOf('report.bin'), b.ip, 'start')
    await lan.answerDialog(a, [join(downloads, 'report.bin')])
    await started
    await until(async () => bus.notices().length > toldBefore, { what: 'the finished notice', timeoutMs: 30000 })
    const finished = bus.notices().at(-1)
    assert.deepEqual(
      { summary: finished.summary, body: finished.body, actions: finished.actions },
      { summary: '下载完成', body: 'report.bin', actions: ['open-folder', '打开文件夹'] },
    )

    rmSync(join(shared, 'vanished.bin'))
    const failing = lan.call(a, 'DownLoad', rowOf('vanished.bin'), b.ip, 'start')
    await lan.answerDialog(a, [join(downloads, 'vanished.bin')])
    await failing
    await until(async () => bus.notices().length > toldBefore + 1, { what: 'the failed notice', timeoutMs: 60000 })
    const failed = bus.notices().at(-1)
    assert.deepEqual(
      { summary: failed.summary, body: failed.body, actions: failed.actions },
      { summary: '下载失败', body: 'vanished.bin：文件已在对方主机上更改或删除', actions: [] },
    )

    // The finished notice's button opens the download folder.
    const press = await bus.invoke(finished.id, 'open-folder')
    assert.equal(press.code, 0, press.stderr)
    await until(async () => readLines(opened).includes(downloads), { what: 'the download folder to be opened', timeoutMs: 15000 })
  })

  // B is running and known to A since the test above.
  test("a file from a peer is told under the peer's name", async () => {
    const nick = (await lan.call(a, 'GetHostList', '')).find((host) => host.ip === b.ip)?.nick
    assert.ok(nick, 'A knows B')
    const file = join(b.dir, 'peer-note.txt')
    writeFileSync(file, 'from B\n')
    const sign = await lan.call(a, 'GetHttpSign')
    const toldBefore = bus.notices().length
    const sent = await lan.exec(b, 'curl', [
      '-sS', '--max-time', '20',
      '-H', `sign: ${sign.sign}`, '-H', `kivra-client-time: ${sign['kivra-client-time']}`, '-H', 'kivra-client: h5',
      '-F', 'lastModified=1700000000000', '-F', `file=@${file};filename=peer-note.txt`,
      `http://${a.ip}:35286/upload`,
    ])
    assert.equal(sent.code, 0, sent.stderr)
    assert.equal(JSON.parse(sent.stdout).code, 0, sent.stdout)
    await until(async () => bus.notices().length > toldBefore, { what: "the notice of the peer's file", timeoutMs: 30000 })
    const notice = bus.notices().at(-1)
    assert.equal(notice.summary, '收到文件')
    assert.equal(notice.body, `来自 ${nick} (${b.ip})：peer-note.txt`)
  })

  // Last: it takes the service away.
  test('without a notification service the peer says so once in its log and keeps receiving', async () => {
    await bus.service.stop()
    const said = () => a.logText().split('桌面通知不可用').length - 1
    assert.equal(said(), 0, 'nothing to say while the service was there')
    const sign = await lan.call(a, 'GetHttpSign')
    for (const name of ['first-unheard.txt', 'second-unheard.txt']) {
      const file = join(b.dir, name)
      writeFileSync(file, `${name}\n`)
      const sent = await lan.exec(b, 'curl', [
        '-sS', '--max-time', '20',
        '-H', `sign: ${sign.sign}`, '-H', `kivra-client-time: ${sign['kivra-client-time']}`, '-H', 'kivra-client: h5',
        '-F', 'lastModified=1700000000000', '-F', `file=@${file};filename=${name}`,
        `http://${a.ip}:35286/upload`,
      ])
      assert.equal(JSON.parse(sent.stdout).code, 0, sent.stdout)
      // Each in a burst of its own: two notices are tried, one after the other.
      await until(async () => said() >= 1, { what: 'the log to say the notices went unheard', timeoutMs: 30000 })
      await new Promise((ok) => setTimeout(ok, 2500))
    }
    assert.equal(said(), 1, a.logText())
    const history = await lan.call(a, 'GetHistoryList', '', [], 0, 15, 0)
    const titles = (history.downLoadHistory ?? []).map((row) => row.title)
    assert.ok(titles.includes('second-unheard.txt'), titles.join(', '))
  })
})
