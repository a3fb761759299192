// The settings' start at log-in and quit on a real peer: the checkbox puts the desktop's
// autostart entry for this program in place and takes it away; "退出 Velmo", once confirmed,
// ends the program (exit status 0) and the page says it has. Chromium runs inside the peer's
// namespace. Needs root; run with
//   VELMO_BIN=<build>/velmo node --test tests/e2e/desktop_quit.test.mjs
import assert from 'node:assert/strict'
import { existsSync, mkdirSync, readFileSync, realpathSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { lanSkipReason, startLan } from '../lan/harness.mjs'
import { openPage, saveScreenshot, waitForInit } from './helpers.mjs'

describe('start at log-in and quit from the settings', { skip: lanSkipReason() }, () => {
  let lan
  let a
  let browser
  let configHome

  before(async () => {
    lan = await startLan({ peers: 1, subnet: 93, start: false })
    ;[a] = lan.peers
    configHome = join(a.dir, 'config')
    mkdirSync(configHome, { recursive: true })
    await lan.startPeer(a, { env: { XDG_CONFIG_HOME: configHome } })
    browser = await lan.chromiumIn(a)
  })

  after(async () => {
    await browser?.close()
    await lan?.close()
  })

  test('the checkbox is the autostart entry, and quitting ends the program', async () => {
    const entry = join(configHome, 'autostart', 'net.velmo.Velmo.desktop')
    const page = await openPage(browser.context, a.velmo.url)
    try {
      assert.equal(await waitForInit(page, 60000), 'ok')
      await page.locator('[data-test=settings-link]').click()
      await page.locator('[data-test=settings-view][data-loading="0"]').waitFor()
      const box = page.locator('[data-test=settings-start-at-login]')
      assert.equal(await box.locator('input').isChecked(), false)

      await box.click()
      await page.locator('[data-test=settings-start-at-login].is-checked').waitFor()
      assert.ok(existsSync(entry), 'the autostart entry is written')
      assert.match(readFileSync(entry, 'utf8'), new RegExp(`^Exec="${realpathSync(lan.binary)}"$`, 'm'))
      assert.equal((await lan.call(a, 'GetSettings')).startAtLogin, true)
      await saveScreenshot(page, 'desktop_quit-settings')

      await box.click()
      await page.locator('[data-test=settings-start-at-login]:not(.is-checked)').waitFor()
      assert.equal(existsSync(entry), false, 'the autostart entry is gone')

      // Cancelling the question keeps the program running.
      await page.locator('[data-test=settings-quit]').click()
      await page.locator('.el-message-box').last().locator('button', { hasText: '取消' }).click()
      assert.equal((await lan.call(a, 'GetSettings')).startAtLogin, false)

      await page.locator('[data-test=settings-quit]').click()
      await page.locator('.el-message-box').last().locator('.el-button--primary').click()
      await page.locator('[data-test=quit-cover]').waitFor()
      assert.equal((await page.locator('[data-test=quit-cover]').innerText()).trim(), 'Velmo 已退出，可以关闭此页面。')
      assert.equal(await a.velmo.child.exited, 0)
      await saveScreenshot(page, 'desktop_quit-quitted')
    } finally {
      await page.close()
    }
  })
})
