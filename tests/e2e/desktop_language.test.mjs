// The desktop page's language on a real peer: a program started in an English locale shows the
// page in English; the switch in the settings takes effect at once, holds across a reload and a
// restart of the program (the store keeps it), and following the system goes back to English.
// Chromium runs inside the peer's namespace. Needs root; run with
//   VELMO_BIN=<build>/velmo node --test tests/e2e/desktop_language.test.mjs
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { lanSkipReason, startLan } from '../lan/harness.mjs'
import { openPage, saveScreenshot, waitForInit } from './helpers.mjs'

// An English system, whatever the caller's locale; LANG stays a locale the C library has.
const ENGLISH = { LC_ALL: '', LC_MESSAGES: '', LANG: 'C.UTF-8' }

describe('desktop page language on a real peer', { skip: lanSkipReason() }, () => {
  let lan
  let a
  let browser

  before(async () => {
    lan = await startLan({ peers: 1, subnet: 91, start: false })
    ;[a] = lan.peers
    await lan.startPeer(a, { env: ENGLISH })
    browser = await lan.chromiumIn(a)
  })

  after(async () => {
    await browser?.close()
    await lan?.close()
  })

  const sidebarTexts = (page) => page.locator('[data-test=history-link], [data-test=settings-link]').allInnerTexts()

  async function openSettings(page) {
    await page.locator('[data-test=settings-link]').click()
    await page.locator('[data-test=settings-view][data-loading="0"]').waitFor()
  }

  test('an English system gets the page in English, though the browser is Chinese', async () => {
    const page = await openPage(browser.context, a.velmo.url ?? a.url)
    try {
      assert.equal(await waitForInit(page, 60000), 'ok')
      assert.deepEqual(await lan.call(a, 'GetLanguage'), { system: 'en', chosen: '', language: 'en' })
      assert.equal(await page.locator('html').getAttribute('lang'), 'en')
      assert.deepEqual((await sidebarTexts(page)).map((t) => t.trim()), ['History', 'Settings'])
      assert.doesNotMatch(await page.evaluate(() => document.body.innerText), /\p{Script=Han}/u)
      await saveScreenshot(page, 'desktop_language-english_system')
      assert.deepEqual(page.velmoErrors, [])
    } finally {
      await page.close()
    }
  })

  test('the switch holds across a reload and a restart, and following the system goes back', async () => {
    let page = await openPage(browser.context, a.velmo.url ?? a.url)
    assert.equal(await waitForInit(page, 60000), 'ok')
    await openSettings(page)
    await page.locator('[data-test=settings-language]').click()
    await page.locator('[data-test=language-zh]').click()
    await page.locator('[data-test=settings-language][data-language=zh]').waitFor()
    assert.deepEqual((await sidebarTexts(page)).map((t) => t.trim()), ['历史记录', '设置'])

    await page.reload()
    assert.equal(await waitForInit(page, 60000), 'ok')
    assert.deepEqual((await sidebarTexts(page)).map((t) => t.trim()), ['历史记录', '设置'])
    await page.close()

    await lan.stopPeer(a)
    await lan.startPeer(a)
    assert.deepEqual(await lan.call(a, 'GetLanguage'), { system: 'en', chosen: 'zh', language: 'zh' })
    page = await openPage(browser.context, a.velmo.url ?? a.url)
    try {
      assert.equal(await waitForInit(page, 60000), 'ok')
      assert.equal(await page.locator('html').getAttribute('lang'), 'zh-CN')
      await openSettings(page)
      await saveScreenshot(page, 'desktop_language-chosen_chinese')
      await page.locator('[data-test=settings-language]').click()
      await page.locator('[data-test=language-system]').click()
      await page.locator('[data-test=settings-language][data-language=en]').waitFor()
      assert.deepEqual((await sidebarTexts(page)).map((t) => t.trim()), ['History', 'Settings'])
      assert.deepEqual(await lan.call(a, 'GetLanguage'), { system: 'en', chosen: '', language: 'en' })
      assert.deepEqual(page.velmoErrors, [])
    } finally {
      await page.close()
    }
  })
})
