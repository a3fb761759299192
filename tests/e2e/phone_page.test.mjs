// The phone page as a phone on the LAN uses it: Chromium in a namespace of its own (the
// "phone", 10.S.0.13) opens the QR link of peer A and works with the hosts A knows, A and B,
// over real velmo peers. A fourth namespace (10.S.0.14) is an unrelated web site the same
// browser visits. Phone-sized viewport and a phone user agent; screenshots go to
// tests/e2e/output/phone_*.png.
import assert from 'node:assert/strict'
import { createHash, randomBytes } from 'node:crypto'
import { existsSync, mkdirSync, readFileSync, statSync, truncateSync, utimesSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before, describe, test } from 'node:test'
import { lanSkipReason, startLan, until } from '../lan/harness.mjs'
import { saveScreenshot } from './helpers.mjs'

const SIGN_KEY = 'Ph0ne-Page!Key#17'
const PHONE_VIEWPORT = { width: 390, height: 844 }
const LANDSCAPE_VIEWPORT = { width: 844, height: 390 }
const PHONE_UA =
  'Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Mobile/15E148 Safari/604.1'
const WECHAT_UA = `${PHONE_UA} MicroMessenger/8.0.47(0x18002f2c) NetType/WIFI Language/zh_CN`
const DINGTALK_UA = `${PHONE_UA} AliApp(DingTalk/7.5.10) com.laiwang.DingTalk/30530780 Channel/201200 language/zh-Hans-CN`
const NOTICE = '禁止下载功能，如果您要下载，请点击右上角[…]选择在浏览器打开。'

const md5 = (text) => createHash('md5').update(text, 'utf8').digest('hex')
const nowSeconds = () => Math.floor(Date.now() / 1000)

const FOREIGN_SITE = fileURLToPath(new URL('./foreign_site.mjs', import.meta.url))
const FOREIGN_PORT = 8080

describe('phone page against real peers', { skip: lanSkipReason() }, () => {
  let lan, a, b, phone, web, browser
  let link // the QR link A's desktop page shows (GetPhoneLink)
  const files = {} // title → { path, bytes } of B's shares
  let shareIds = {} // title → share id on B

  const linkFor = (sign, time) => `http://${a.ip}:35287/#/mobileShare?sign=${sign}&time=${time}`

  // A new tab with the given user agent. Requests to the API port are recorded, so that a test
  // can show that the page sent none.
  async function openPhone(url, { userAgent = PHONE_UA } = {}) {
    const page = await browser.context.newPage()
    const cdp = await browser.context.newCDPSession(page)
    await cdp.send('Emulation.setUserAgentOverride', { userAgent })
    page.apiRequests = []
    page.errors = []
    page.on('request', (request) => {
      if (new URL(request.url()).port === '35286') page.apiRequests.push(`${request.method()} ${request.url()}`)
    })
    page.on('pageerror', (err) => page.errors.push(String(err)))
    await page.goto(url)
    return page
  }

  async function readBox(page) {
    const box = page.locator('[data-test=message-box]')
    await box.waitFor({ state: 'visible', timeout: 40000 })
    return {
      title: (await box.locator('[data-test=box-title]').innerText()).trim(),
      message: (await box.locator('[data-test=box-message]').innerText()).trim(),
    }
  }

  async function closeBox(page) {
    await page.locator('[data-test=box-confirm]').click()
    await page.locator('[data-test=message-box]').waitFor({ state: 'detached' })
  }

  // What each panel shows, in page order.
  async function readPanels(page, count) {
    await until(async () => (await page.locator('[data-test=host-panel]').count()) === count, {
      what: `${count} host panels`,
      timeoutMs: 30000,
    })
    const panels = []
    for (const panel of await page.locator('[data-test=host-panel]').all()) {
      const content = panel.locator('[data-test=panel-content]')
      const shares = []
      for (const row of await panel.locator('[data-test=share-row]').all()) {
        shares.push({
          title: (await row.locator('[data-test=share-title]').textContent()).trim(),
          size: (await row.locator('[data-test=share-size]').textContent()).trim(),
        })
      }
      panels.push({
        key: await panel.getAttribute('data-address'),
        nick: (await panel.locator('[data-test=host-nick]').innerText()).trim(),
        open: await content.isVisible(),
        address: (await panel.locator('[data-test=host-address]').textContent()).trim(),
        shares,
      })
    }
    return panels
  }

  const panelOf = (page, peer) => page.locator(`[data-test=host-panel][data-address="${peer.ip}"]`)

  async function openPanel(page, peer) {
    const panel = panelOf(page, peer)
    if (!(await panel.locator('[data-test=panel-content]').isVisible())) {
      await panel.locator('[data-test=panel-header]').click()
    }
    await panel.locator('[data-test=panel-content]').waitFor({ state: 'visible' })
    return panel
  }

  const shareRow = (page, peer, title) =>
    panelOf(page, peer).locator('[data-test=share-row]').filter({ has: page.getByText(title, { exact: true }) })

  before(async () => {
    // Four namespaces; velmo runs in the first two, the third is the phone, the fourth serves a
    // web site of its own.
    lan = await startLan({ peers: 4, subnet: 91, start: false })
    ;[a, b, phone, web] = lan.peers
    const site = lan.spawnIn(web, process.execPath, [FOREIGN_SITE, '--port', String(FOREIGN_PORT)])
    await site.waitForLine(/^ready /, 15000, 'the foreign web site')
    const velmo = { args: ['--sign-key', SIGN_KEY] }
    await lan.startPeer(a, velmo)
    await lan.startPeer(b, velmo)
    await lan.call(a, 'Init')
    await lan.call(b, 'Init')
    await lan.waitForEvent(a, 'HostJoinGroup', (data) => data.ip === b.ip, 15000)

    // B shares three files: one to download, one to remove, one to let expire.
    const folder = join(b.dir, 'shared')
    mkdirSync(folder, { recursive: true })
    const names = ['季度 报告.bin', 'removed.txt', 'expired.txt']
    for (const [index, title] of names.entries()) {
      const bytes = index === 0 ? randomBytes(300 * 1024 + 7) : Buffer.from(`${title}\n`)
      const path = join(folder, title)
      writeFileSync(path, bytes)
      files[title] = { path, bytes }
    }
    const adding = lan.call(b, 'AddShare')
    await lan.answerDialog(b, names.map((title) => files[title].path))
    await adding
    const list = await lan.call(b, 'GetShareList', b.ip, '', [], 15, 0)
    shareIds = Object.fromEntries((list.downLoadHistory ?? []).map((row) => [row.share.title, String(row.share.shareId)]))
    assert.deepEqual(Object.keys(shareIds).sort(), [...names].sort())
    await until(
      async () => (await lan.call(a, 'GetHostList', '')).some((h) => h.ip === b.ip && Number(h.shareCount) === names.length),
      { what: "A learning B's shares" },
    )

    link = await lan.call(a, 'GetPhoneLink')
    const [, sign, time] = /\?sign=([0-9a-f]{32})&time=(\d+)$/.exec(link) ?? assert.fail(link)
    assert.equal(link, linkFor(sign, time))
    assert.equal(sign, md5(time + SIGN_KEY))
    browser = await lan.chromiumIn(phone, { viewport: PHONE_VIEWPORT })
  })

  after(async () => {
    await browser?.close()
    await lan?.close()
  })

  test('the QR link lists A and B with their shares, the first panel open', async () => {
    const page = await openPhone(link)
    assert.equal(await page.title(), 'Velmo')
    const panels = await readPanels(page, 2)
    await saveScreenshot(page, 'phone_hosts')
    const nickOf = async (peer) => (await lan.call(peer, 'GetLocalInfo')).nick
    assert.deepEqual(
      panels.map(({ key, nick, open, address }) => ({ key, nick, open, address })),
      [
        { key: a.ip, nick: await nickOf(a), open: true, address: a.ip },
        { key: b.ip, nick: await nickOf(b), open: false, address: b.ip },
      ],
    )
    assert.deepEqual(panels[0].shares, [])
    // Both computers carry the same name here: each header shows its address beside it.
    assert.equal(await nickOf(a), await nickOf(b))
    assert.deepEqual(await page.locator('[data-test=host-nick-address]').allInnerTexts(), [a.ip, b.ip])
    // A lists B's shares in the order their announcements arrived, which UDP does not fix.
    const byTitle = (x, y) => (x.title < y.title ? -1 : 1)
    assert.deepEqual(
      [...panels[1].shares].sort(byTitle),
      [
        { title: 'expired.txt', size: '12.00 B' },
        { title: 'removed.txt', size: '12.00 B' },
        { title: '季度 报告.bin', size: '300.01 KB' },
      ],
    )
    // One panel open at a time: opening B closes A, tapping B again closes it.
    await openPanel(page, b)
    assert.deepEqual((await readPanels(page, 2)).map((p) => p.open), [false, true])
    await saveScreenshot(page, 'phone_host_b')
    await panelOf(page, b).locator('[data-test=panel-header]').click()
    assert.deepEqual((await readPanels(page, 2)).map((p) => p.open), [false, false])
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('both orientations: nothing wider than the screen, finger-sized targets, zoom allowed', async () => {
    // Each target's smallest side, in CSS pixels, and whether the page scrolls sideways.
    const measure = (page) =>
      page.evaluate(() => {
        const targets = [...document.querySelectorAll('[data-test=panel-header], [data-test=send-files], [data-test=download], [data-test=box-confirm]')]
          .filter((element) => element.offsetParent !== null)
          .map((element) => {
            const box = element.getBoundingClientRect()
            return { what: element.dataset.test, side: Math.min(box.width, box.height) }
          })
        // Where text and controls start and end across the screen.
        const shown = [...document.querySelectorAll('[data-test=host-nick], [data-test=host-address], [data-test=share-title], [data-test=share-size], button')]
          .filter((element) => element.offsetParent !== null)
          .map((element) => element.getBoundingClientRect())
        return {
          top: Math.min(...shown.map((box) => box.top), document.querySelector('h1').getBoundingClientRect().top),
          left: Math.min(...shown.map((box) => box.left)),
          right: Math.max(...shown.map((box) => box.right)),
          overflow: document.documentElement.scrollWidth - window.innerWidth,
          viewport: document.querySelector('meta[name=viewport]')?.content ?? '',
          targets,
        }
      })
    // Landscape puts the notch and the rounded corners at the sides (an iPhone's insets).
    const cases = [
      ['portrait', PHONE_VIEWPORT, { top: 47, bottom: 34, left: 0, right: 0 }],
      ['landscape', LANDSCAPE_VIEWPORT, { top: 0, bottom: 21, left: 47, right: 47 }],
    ]
    for (const [what, viewport, insets] of cases) {
      const page = await openPhone(link)
      await page.setViewportSize(viewport)
      const cdp = await browser.context.newCDPSession(page)
      await cdp.send('Emulation.setSafeAreaInsetsOverride', { insets })
      await readPanels(page, 2)
      await openPanel(page, b)
      await saveScreenshot(page, `phone_${what}`)
      const list = await measure(page)
      assert.ok(list.overflow <= 0, `${what}: ${list.overflow} px wider than the screen`)
      assert.ok(list.left >= insets.left && list.right <= viewport.width - insets.right, `${what}: content from ${list.left} to ${list.right} px, clear of the sides' insets`)
      assert.ok(list.top >= insets.top, `${what}: content from ${list.top} px down, clear of the top inset`)
      assert.doesNotMatch(list.viewport, /user-scalable\s*=\s*(no|0)|maximum-scale\s*=\s*1(\.0*)?\s*(,|$)/, `${what}: zoom allowed`)
      const kinds = new Set(list.targets.map((t) => t.what))
      assert.deepEqual([...kinds].sort(), ['download', 'panel-header', 'send-files'], what)
      for (const { what: target, side } of list.targets) assert.ok(side >= 44, `${what}: ${target} is ${side} px`)
      // The last share's button can be scrolled to and tapped.
      const last = panelOf(page, b).locator('[data-test=download]').last()
      await last.scrollIntoViewIfNeeded()
      const box = await last.boundingBox()
      assert.ok(box.y >= 0 && box.y + box.height <= viewport.height, `${what}: last download button on screen after scrolling`)
      await page.close()

      // A box: its button inside the screen and as large.
      const boxed = await openPhone(`http://${a.ip}:35287/#/mobileShare`)
      await boxed.setViewportSize(viewport)
      await readBox(boxed)
      await saveScreenshot(boxed, `phone_${what}_box`)
      const confirm = await boxed.locator('[data-test=box-confirm]').boundingBox()
      assert.ok(confirm.y + confirm.height <= viewport.height && confirm.x + confirm.width <= viewport.width, `${what}: box button on screen`)
      const measured = await measure(boxed)
      assert.ok(measured.targets.some((t) => t.what === 'box-confirm' && t.side >= 44), `${what}: ${JSON.stringify(measured.targets)}`)
      await boxed.close()
    }
  })

  // Runs, in `page`, a script that uses B's API with a valid signature (the key is the same in
  // every copy, so any script can compute one): it lists the hosts, downloads a file and
  // uploads one named `uploadName`. Resolves what it could read of each reply, or "blocked"
  // where the browser withheld it; the outcome is also written into the page for its screenshot.
  async function useApiOfB(page, { shareId, uploadName }) {
    const time = nowSeconds()
    const args = { api: `http://${b.ip}:35286`, sign: md5(String(time) + SIGN_KEY), time, shareId, uploadName }
    return page.evaluate(async ({ api, sign, time, shareId, uploadName }) => {
      const headers = { sign, 'kivra-client-time': String(time), 'kivra-client': 'h5' }
      const attempt = async (run) => {
        try {
          return await run()
        } catch (error) {
          return `blocked (${error.name})`
        }
      }
      const outcome = {
        host: await attempt(async () => {
          const reply = await fetch(`${api}/host`, { method: 'POST', headers })
          return Object.keys((await reply.json()).data.host).sort()
        }),
        download: await attempt(async () => {
          const reply = await fetch(`${api}/share/requestFile`, {
            method: 'POST',
            headers: { ...headers, 'Content-Type': 'application/json' },
            body: `{"shareId":${shareId}}`,
          })
          return (await reply.arrayBuffer()).byteLength
        }),
        upload: await attempt(async () => {
          const form = new FormData()
          form.append('lastModified', '1700000000000')
          form.append('file', new Blob(['sent by a script\n']), uploadName)
          const reply = await fetch(`${api}/upload`, { method: 'POST', headers, body: form })
          return (await reply.json()).code
        }),
      }
      const report = document.createElement('pre')
      report.dataset.test = 'api-outcome'
      report.style.whiteSpace = 'pre-wrap'
      report.style.wordBreak = 'break-all'
      report.textContent = `${location.origin} → ${api}\n${JSON.stringify(outcome, null, 1)}`
      document.body.append(report)
      return outcome
    }, args)
  }

  test('a page of another site reads nothing from B and uploads nothing, where the phone page can', async () => {
    const title = '季度 报告.bin'
    const shareId = shareIds[title]
    const stored = (name) => existsSync(join(b.dataDir, 'share', name))

    const foreign = await openPhone(`http://${web.ip}:${FOREIGN_PORT}/`)
    assert.equal(await foreign.title(), 'Somewhere else')
    const refused = await useApiOfB(foreign, { shareId, uploadName: 'from-elsewhere.txt' })
    await saveScreenshot(foreign, 'phone_foreign_site')
    const blocked = 'blocked (TypeError)'
    assert.deepEqual(refused, { host: blocked, download: blocked, upload: blocked })
    assert.equal(stored('from-elsewhere.txt'), false, 'the upload never reached the disk')
    await foreign.close()

    // The same script in the phone page, whose origin is A's page port, gets every answer.
    const page = await openPhone(link)
    await readPanels(page, 2)
    const allowed = await useApiOfB(page, { shareId, uploadName: 'from-the-phone-page.txt' })
    await saveScreenshot(page, 'phone_same_script')
    assert.deepEqual(allowed, { host: [a.ip, b.ip].sort(), download: files[title].bytes.length, upload: 0 })
    assert.equal(stored('from-the-phone-page.txt'), true)
    await page.close()
  })

  test('downloading a file of B saves the same bytes under its title', async () => {
    const page = await openPhone(link)
    await readPanels(page, 2)
    await openPanel(page, b)
    const title = '季度 报告.bin'
    const [download] = await Promise.all([
      page.waitForEvent('download', { timeout: 40000 }),
      shareRow(page, b, title).locator('[data-test=download]').click(),
    ])
    assert.equal(download.suggestedFilename(), title)
    const saved = join(phone.dir, 'downloaded.bin')
    await download.saveAs(saved)
    assert.ok(readFileSync(saved).equals(files[title].bytes), 'the saved bytes are the shared file')
    assert.equal(await page.locator('[data-test=message-box]').count(), 0)
    await page.close()
  })

  test("a 1 GiB file goes to the browser's own downloader: the page's heap stays small", async () => {
    // A sparse file: B reads zeros from the page cache, so the test costs no disk on B's side.
    const title = 'big video.bin'
    const path = join(b.dir, 'shared', title)
    const size = 1024 * 1024 * 1024
    writeFileSync(path, '')
    truncateSync(path, size)
    const adding = lan.call(b, 'AddShare')
    await lan.answerDialog(b, [path])
    await adding

    await until(
      async () => (await lan.call(a, 'GetHostList', '')).some((h) => h.ip === b.ip && Number(h.shareCount) === 4),
      { what: 'A learning the big share' },
    )
    const page = await openPhone(link)
    await readPanels(page, 2)
    await openPanel(page, b)
    const cdp = await browser.context.newCDPSession(page)
    await cdp.send('Performance.enable')
    const heapUsed = async () => {
      const { metrics } = await cdp.send('Performance.getMetrics')
      return metrics.find((m) => m.name === 'JSHeapUsedSize').value
    }
    await cdp.send('HeapProfiler.collectGarbage')
    const before = await heapUsed()
    let peak = before
    const sampling = setInterval(async () => {
      peak = Math.max(peak, await heapUsed().catch(() => 0))
    }, 100)
    try {
      const [download] = await Promise.all([
        page.waitForEvent('download', { timeout: 40000 }),
        shareRow(page, b, title).locator('[data-test=download]').click(),
      ])
      assert.equal(download.suggestedFilename(), title)
      const saved = await download.path() // resolves once the browser has the whole file
      assert.equal(statSync(saved).size, size)
    } finally {
      clearInterval(sampling)
    }
    peak = Math.max(peak, await heapUsed())
    assert.ok(peak - before < 16 * 1024 * 1024, `heap grew by ${((peak - before) / 1048576).toFixed(1)} MiB`)
    const asked = page.apiRequests.filter((line) => line.includes(`${b.ip}:35286/share/requestFile`))
    assert.deepEqual(
      asked.map((line) => line.split(' ')[0]),
      ['HEAD', 'GET'],
      'asked by HEAD, then followed as a link, never fetched by the page',
    )
    assert.equal(await page.locator('[data-test=message-box]').count(), 0)
    await page.close()
  })

  test('sending two files to B stores both with their times and two history rows from the phone', async () => {
    const page = await openPhone(link)
    await readPanels(page, 2)
    const panel = await openPanel(page, b)
    const folder = join(phone.dir, 'to-send')
    mkdirSync(folder, { recursive: true })
    const sent = [
      { name: 'photo one.jpg', bytes: randomBytes(200 * 1024), mtimeMs: 1700000000125 },
      { name: '笔记.txt', bytes: Buffer.from('第一行\n第二行\n'), mtimeMs: 1600000000875 },
    ]
    for (const file of sent) {
      file.path = join(folder, file.name)
      writeFileSync(file.path, file.bytes)
      utimesSync(file.path, file.mtimeMs / 1000, file.mtimeMs / 1000)
    }
    await panel.locator('[data-test=file-input]').setInputFiles(sent.map((f) => f.path))
    await until(async () => (await panel.locator('[data-test=sent-file][data-state=done]').count()) === 2, {
      what: 'both uploads to finish',
      timeoutMs: 30000,
    })
    await saveScreenshot(page, 'phone_sent')
    assert.equal(await panel.locator('[data-test=sent-file][data-state=failed]').count(), 0)
    assert.equal(await page.locator('[data-test=message-box]').count(), 0)

    for (const file of sent) {
      const stored = join(b.dataDir, 'share', file.name)
      assert.ok(existsSync(stored), `${file.name} arrived`)
      assert.ok(readFileSync(stored).equals(file.bytes), `${file.name} has the sent bytes`)
      assert.equal(Math.round(statSync(stored).mtimeMs), file.mtimeMs, `${file.name} keeps its time to the ms`)
    }
    const history = await lan.call(b, 'GetHistoryList', '', [], 0, 15, 0)
    const rows = (history.downLoadHistory ?? []).filter((row) => sent.some((f) => f.name === row.title))
    assert.equal(rows.length, 2)
    for (const row of rows) {
      assert.equal(row.ip, phone.ip)
      assert.equal(row.status, 2)
      assert.equal(Number(row.share.shareId), 0)
    }
    await page.close()
  })

  test('a removed share and an expired share give their own boxes', async () => {
    const page = await openPhone(link)
    await readPanels(page, 2)
    await openPanel(page, b)
    // The page keeps the list it loaded; the owner changes the shares afterwards.
    await lan.call(b, 'DelShare', [shareIds['removed.txt']])
    await lan.call(b, 'EditShare', shareIds['expired.txt'], '分钟', '0')
    // An expiry of "now" is still served during its own second.
    const expiredAt = nowSeconds()
    await until(() => nowSeconds() > expiredAt, { what: 'the expiry second to pass', timeoutMs: 3000 })

    const cases = [
      ['removed.txt', { title: '下载错误', message: '共享文件已删除，无法下载。' }],
      ['expired.txt', { title: '下载错误', message: '共享文件已过期，无法下载。' }],
    ]
    for (const [title, box] of cases) {
      await shareRow(page, b, title).locator('[data-test=download]').click()
      assert.deepEqual(await readBox(page), box, title)
      await saveScreenshot(page, `phone_download_${title.split(".")[0]}`)
      await closeBox(page)
    }
    await page.close()
  })

  test('a link signed more than 30 minutes ago shows the expired-code box; one inside the window works', async () => {
    const cases = [
      // [age in seconds, hosts listed, box]
      [1700, true, null],
      [1801, false, { title: '二维码已过期', message: '二维码已过期，请重新扫码。' }],
    ]
    for (const [age, listed, box] of cases) {
      const time = nowSeconds() - age
      const page = await openPhone(linkFor(md5(String(time) + SIGN_KEY), time))
      if (listed) {
        assert.equal((await readPanels(page, 2)).length, 2, `${age} s`)
      } else {
        assert.deepEqual(await readBox(page), box, `${age} s`)
        assert.equal(await page.locator('[data-test=host-panel]').count(), 0)
        await saveScreenshot(page, 'phone_expired')
      }
      await page.close()
    }
  })

  test('a link without a signature or a time shows the scan hint and sends nothing', async () => {
    const time = nowSeconds()
    const sign = md5(String(time) + SIGN_KEY)
    const cases = [
      ['no query', `http://${a.ip}:35287/#/mobileShare`],
      ['empty time', `http://${a.ip}:35287/#/mobileShare?sign=${sign}&time=`],
      ['no sign', `http://${a.ip}:35287/#/mobileShare?time=${time}`],
      ['empty sign', `http://${a.ip}:35287/#/mobileShare?sign=&time=${time}`],
    ]
    for (const [what, url] of cases) {
      const page = await openPhone(url)
      assert.deepEqual(await readBox(page), { title: '错误', message: '请使用pc端二维码扫描进入。' }, what)
      if (what === 'no query') await saveScreenshot(page, 'phone_no_signature')
      // Give a stray request time to show before declaring that none was made.
      await page.waitForTimeout(500)
      assert.deepEqual(page.apiRequests, [], what)
      assert.equal(await page.locator('[data-test=host-panel]').count(), 0, what)
      await page.close()
    }
  })

  test('chat apps get the in-app notice with their name and the list still works', async () => {
    const cases = [
      ['wechat', WECHAT_UA, '微信'],
      ['dingtalk', DINGTALK_UA, '钉钉'],
      ['plain browser', PHONE_UA, null],
    ]
    for (const [what, userAgent, app] of cases) {
      const page = await openPhone(link, { userAgent })
      const panels = await readPanels(page, 2)
      assert.equal(panels[1].shares.length > 0, true, what)
      const notice = page.locator('[data-test=in-app-notice]')
      if (app) {
        assert.equal((await notice.innerText()).trim(), app + NOTICE, what)
        await saveScreenshot(page, `phone_notice_${what}`)
      } else {
        assert.equal(await notice.count(), 0, what)
      }
      await page.close()
    }
  })

  test('a phone in English with a dark scheme gets the page in English and dark', async () => {
    const english = await lan.chromiumIn(phone, { viewport: PHONE_VIEWPORT, locale: 'en-US', colorScheme: 'dark' })
    try {
      const page = await english.context.newPage()
      const errors = []
      page.on('pageerror', (err) => errors.push(String(err)))
      await page.goto(link)
      await page.locator('[data-test=host-panel]').nth(1).waitFor({ timeout: 40000 })
      await openPanel(page, b)
      assert.equal(await page.locator('html').getAttribute('lang'), 'en')
      assert.equal((await panelOf(page, b).locator('[data-test=send-files]').innerText()).trim(), 'Send files')
      const buttons = await panelOf(page, b).locator('[data-test=download]').allInnerTexts()
      assert.ok(buttons.length > 0)
      assert.deepEqual([...new Set(buttons.map((text) => text.trim()))], ['Download'])
      // The longer English words still fit: no button reaches past the screen or its cell.
      const overflow = await page.evaluate(() =>
        [...document.querySelectorAll('[data-test=download], [data-test=send-files]')]
          .filter((button) => button.offsetParent !== null)
          .filter((button) => {
            const box = button.getBoundingClientRect()
            const cell = button.parentElement.getBoundingClientRect()
            return box.right > window.innerWidth || box.right > cell.right + 0.5 || button.scrollWidth > button.clientWidth
          })
          .map((button) => button.innerText),
      )
      assert.deepEqual(overflow, [])
      // Dark: the class Element-style variables hang on, and a dark page behind light text.
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), true)
      const colours = await page.evaluate(() => ({
        background: getComputedStyle(document.body).backgroundColor,
        text: getComputedStyle(document.body).color,
      }))
      const brightness = (css) => {
        const [r, g, b] = css.match(/\d+/g).map(Number)
        return (r * 299 + g * 587 + b * 114) / 1000
      }
      assert.ok(brightness(colours.background) < 60, `background ${colours.background}`)
      assert.ok(brightness(colours.text) > 180, `text ${colours.text}`)
      await saveScreenshot(page, 'phone_english_dark')
      await page.close()

      // The boxes are in English too.
      const unsigned = await english.context.newPage()
      await unsigned.goto(`http://${a.ip}:35287/#/mobileShare`)
      const box = unsigned.locator('[data-test=message-box]')
      await box.waitFor({ state: 'visible', timeout: 40000 })
      assert.equal((await box.locator('[data-test=box-title]').innerText()).trim(), 'Error')
      assert.equal(
        (await box.locator('[data-test=box-message]').innerText()).trim(),
        'Please open this page by scanning the QR code on the computer.',
      )
      assert.equal((await box.locator('[data-test=box-confirm]').innerText()).trim(), 'OK')
      await saveScreenshot(unsigned, 'phone_english_no_signature')
      await unsigned.close()
      assert.deepEqual(errors, [])
    } finally {
      await english.close()
    }
  })
})
