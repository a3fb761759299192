// The sidebar's QR panel on a computer with two LAN adapters: one code per address, chosen by
// adapter, each carrying a link to the phone page at that address. Chromium runs inside A's
// namespace. Needs root; run with
//   VELMO_BIN=<build>/velmo node --test tests/e2e/desktop_qr_adapters.test.mjs
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { lanSkipReason, startLan } from '../lan/harness.mjs'
import { protocol } from '../lan/protocol.mjs'
import { openPage, saveScreenshot, waitForInit } from './helpers.mjs'

const SECOND = '10.202.0.10'

describe('the QR panel of a computer on two networks', { skip: lanSkipReason() }, () => {
  let lan, a, browser, page

  before(async () => {
    lan = await startLan({ peers: 1, subnet: 86, start: false })
    ;[a] = lan.peers
    // A second LAN adapter: a veth whose other end stays in A's namespace, up so it has a carrier.
    for (const args of [
      ['link', 'add', 'eth1', 'type', 'veth', 'peer', 'name', 'eth1-far'],
      ['addr', 'add', `${SECOND}/24`, 'dev', 'eth1'],
      ['link', 'set', 'eth1', 'up'],
      ['link', 'set', 'eth1-far', 'up'],
    ]) {
      const { code, stderr } = await lan.exec(a, 'ip', args)
      assert.equal(code, 0, `ip ${args.join(' ')}: ${stderr}`)
    }
    await lan.startPeer(a)
    browser = await lan.chromiumIn(a)
  })

  after(async () => {
    await browser?.close()
    await lan?.close()
  })

  test('offers one code per adapter, labelled by it, this host’s own address first', async () => {
    page = await openPage(browser.context, a.url)
    assert.equal(await waitForInit(page, 60000), 'ok')
    await page.locator('[data-test=own-entry]').hover()
    const choices = page.locator('[data-test=qr-panel] [data-test=qr-network]')
    await choices.nth(1).waitFor({ state: 'visible' })
    // eth1-far is an adapter too: a LAN adapter of its own, without an address.
    assert.deepEqual(await choices.allInnerTexts(), [`eth0 · ${a.ip}`, `eth1 · ${SECOND}`])
    const qr = page.locator('[data-test=qr-panel] [data-test=qr-code]')
    const linkAt = (ip) => new RegExp(`^http://${ip.replaceAll('.', '\\.')}:${protocol.kPagePort}/#/mobileShare\\?sign=[0-9a-f]{32}&time=\\d+$`)
    assert.match(await qr.getAttribute('data-link'), linkAt(a.ip))

    await choices.nth(1).click()
    await page.waitForFunction(
      (ip) => document.querySelector('[data-test=qr-panel] [data-test=qr-code]')?.getAttribute('data-link')?.startsWith(`http://${ip}:`),
      SECOND,
    )
    assert.match(await qr.getAttribute('data-link'), linkAt(SECOND))
    await qr.locator('svg').first().waitFor()
    assert.match(await page.locator('[data-test=qr-panel]').innerText(), new RegExp(`IP: ?${SECOND.replaceAll('.', '\\.')}`))
    await saveScreenshot(page, 'desktop_qr_adapters-second_network')
    assert.deepEqual(page.velmoErrors, [])
  })
})
