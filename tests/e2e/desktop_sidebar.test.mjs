// The sidebar's list of other hosts on real peers: a host known before the page was made, one
// found while the page's Init runs, one that starts while the page is open, and all of them
// again after a reload. Chromium runs inside A's namespace. Needs root; run with
//   VELMO_BIN=<build>/velmo node --test tests/e2e/desktop_sidebar.test.mjs
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { lanSkipReason, startLan } from '../lan/harness.mjs'
import { protocol } from '../lan/protocol.mjs'
import { openPage, saveScreenshot, waitForInit } from './helpers.mjs'

describe('desktop sidebar lists every known host', { skip: lanSkipReason() }, () => {
  let lan
  let a
  let b
  let c
  let browser
  let page

  before(async () => {
    lan = await startLan({ peers: 3, subnet: 87, start: false })
    ;[a, b, c] = lan.peers
    await lan.startPeer(b)
    await lan.call(b, 'Init')
    await lan.startPeer(a)
    browser = await lan.chromiumIn(a)
  })

  after(async () => {
    await browser?.close()
    await lan?.close()
  })

  const hostEntry = (ip) => page.locator(`[data-test=host-entry][data-ip="${ip}"]`)
  const listedAddresses = () =>
    page.locator('[data-test=host-entry]').evaluateAll((entries) => entries.map((e) => e.getAttribute('data-ip')))

  test('a host found while the page starts is listed', async () => {
    // The page's Init sends A's join; B answers it while Init is still running, before the
    // sidebar exists to hear "FindHost".
    page = await openPage(browser.context, a.velmo.url ?? a.url)
    assert.equal(await waitForInit(page, 60000), 'ok')
    await hostEntry(b.ip).waitFor({ timeout: 5000 })
    assert.deepEqual(await listedAddresses(), [b.ip])
    assert.match(await hostEntry(b.ip).innerText(), /\d/)
    assert.equal(await page.locator('text=暂无其他主机').count(), 0)
    await saveScreenshot(page, 'desktop_sidebar-found_during_init')
  })

  test('a host that starts while the page is open joins the list', async () => {
    await lan.startPeer(c)
    await lan.call(c, 'Init')
    await hostEntry(c.ip).waitFor({ timeout: 5000 })
    assert.deepEqual(await listedAddresses(), [b.ip, c.ip])
  })

  test('a reload lists the hosts known before the page again', async () => {
    await page.reload()
    assert.equal(await waitForInit(page, 60000), 'ok')
    await hostEntry(b.ip).waitFor({ timeout: 5000 })
    await hostEntry(c.ip).waitFor({ timeout: 5000 })
    assert.deepEqual((await listedAddresses()).sort(), [b.ip, c.ip].sort())
    await saveScreenshot(page, 'desktop_sidebar-after_reload')
    assert.deepEqual(page.velmoErrors, [])
  })

  test('a page opened long after the hosts were found lists them too', async () => {
    const late = await openPage(browser.context, a.velmo.url ?? a.url)
    try {
      assert.equal(await waitForInit(late, 60000), 'ok')
      const entries = late.locator('[data-test=host-entry]')
      await entries.nth(1).waitFor({ timeout: 5000 })
      const addresses = await entries.evaluateAll((list) => list.map((e) => e.getAttribute('data-ip')))
      assert.deepEqual(addresses.sort(), [b.ip, c.ip].sort())
      await saveScreenshot(late, 'desktop_sidebar-late_page')
    } finally {
      await late.close()
    }
  })

  test("the QR code carries the link velmo phone prints; its signature opens A's API to a phone", async () => {
    await page.locator('[data-test=own-entry]').hover()
    const qr = page.locator('[data-test=qr-panel] [data-test=qr-code]')
    await qr.waitFor({ state: 'visible' })
    await qr.locator('svg').first().waitFor()
    await saveScreenshot(page, 'desktop_sidebar-qr')
    const shown = await qr.getAttribute('data-link')
    const printed = await lan.exec(a, lan.binary, ['phone'], { env: { VELMO_DATA_DIR: a.dataDir } })
    assert.equal(printed.code, 0, printed.stderr)
    const form = new RegExp(`^(http://${a.ip.replaceAll('.', '\\.')}:${protocol.kPagePort}/#/mobileShare)\\?sign=([0-9a-f]{32})&time=(\\d+)$`)
    const [, pageBase, pageSign, pageTime] = form.exec(shown) ?? assert.fail(`page shows ${shown}`)
    // Not a terminal: the link alone.
    const [, printedBase, printedSign, printedTime] = form.exec(printed.stdout.trimEnd()) ?? assert.fail(`velmo phone printed ${printed.stdout}`)
    assert.equal(printedBase, pageBase)
    // Each is signed when it is asked for; in the same second they are the same link.
    if (printedTime === pageTime) assert.equal(printedSign, pageSign)
    for (const [sign, time] of [[pageSign, pageTime], [printedSign, printedTime]]) {
      const reply = await lan.exec(b, 'curl', [
        '-s', '-o', '/dev/null', '-w', '%{http_code}', '-X', 'POST', '-H', `${protocol.kHeaderSign}: ${sign}`,
        '-H', `${protocol.kHeaderClientTime}: ${time}`, '-H', `${protocol.kHeaderClient}: ${protocol.kPhoneClient}`,
        `http://${a.ip}:${protocol.kApiPort}${protocol.kPathHost}`,
      ])
      assert.equal(reply.stdout, '200', `signature of ${time}: ${reply.stderr}`)
    }
    assert.deepEqual(page.velmoErrors, [])
  })
})
