// A receiver whose share folder is under its disk reserve refuses an upload before reading its
// body. A browser still sending a 1 GiB file must read that refusal, not a broken connection:
// the phone page and the desktop send panel both show "电脑硬盘空间不足。". The receiver's
// share folder is a 64 MiB tmpfs, far below the 1 GiB reserve. Needs root; run with
//   VELMO_BIN=<build>/velmo node --test tests/e2e/upload_refused.test.mjs
import assert from 'node:assert/strict'
import { closeSync, ftruncateSync, openSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { lanSkipReason, startLan, until } from '../lan/harness.mjs'
import { openPage, readMessageBox, saveScreenshot, waitForInit } from './helpers.mjs'

const SIGN_KEY = 'Full-Disk!Key#017'
const REFUSAL = { title: '发送文件错误', message: '电脑硬盘空间不足。' }

describe('an upload to a receiver under its reserve', { skip: lanSkipReason() }, () => {
  let lan, receiver, sender, phone, shareFolder, bigFile
  const browsers = []

  // Nothing of a refused upload stays on the receiver, not even in the incoming folder.
  function assertNothingStored() {
    const names = readdirSync(shareFolder)
    const incoming = names.includes('.velmo-incoming') ? readdirSync(join(shareFolder, '.velmo-incoming')) : []
    assert.deepEqual([names.filter((n) => n !== '.velmo-incoming'), incoming], [[], []])
  }

  before(async () => {
    lan = await startLan({ peers: 3, subnet: 90, start: false })
    ;[receiver, sender, phone] = lan.peers
    shareFolder = join(receiver.dataDir, 'share')
    lan.mountTmpfs(shareFolder, '64m')
    const args = ['--sign-key', SIGN_KEY]
    await lan.startPeer(receiver, { args })
    await lan.startPeer(sender, { args })
    await lan.call(receiver, 'Init')
    await lan.call(sender, 'Init')
    await until(async () => (await lan.call(sender, 'GetHostList', '')).some((h) => h.ip === receiver.ip), {
      what: 'the sender to know the receiver',
    })
    // Sparse: 1 GiB on the wire, nothing on the disk.
    bigFile = join(lan.dir, 'big.bin')
    const fd = openSync(bigFile, 'w')
    ftruncateSync(fd, 1 << 30)
    closeSync(fd)
  })

  after(async () => {
    for (const browser of browsers) await browser.close()
    await lan?.close()
  })

  test('from the phone page', async () => {
    const browser = await lan.chromiumIn(phone, { viewport: { width: 390, height: 844 } })
    browsers.push(browser)
    const page = await browser.context.newPage()
    await page.goto(await lan.call(receiver, 'GetPhoneLink'))
    const panel = page.locator(`[data-test=host-panel][data-address="${receiver.ip}"]`)
    await panel.waitFor({ timeout: 30000 })
    if (!(await panel.locator('[data-test=panel-content]').isVisible())) await panel.locator('[data-test=panel-header]').click()
    await panel.locator('[data-test=file-input]').setInputFiles(bigFile)
    const box = page.locator('[data-test=message-box]')
    await box.waitFor({ state: 'visible', timeout: 60000 })
    await saveScreenshot(page, 'phone_upload_refused')
    assert.deepEqual(
      {
        title: (await box.locator('[data-test=box-title]').innerText()).trim(),
        message: (await box.locator('[data-test=box-message]').innerText()).trim(),
      },
      REFUSAL,
    )
    assertNothingStored()
  })

  test('from the desktop send panel', async () => {
    const browser = await lan.chromiumIn(sender)
    browsers.push(browser)
    const page = await openPage(browser.context, sender.velmo.url ?? sender.url)
    assert.equal(await waitForInit(page, 60000), 'ok')
    await page.locator(`[data-test=host-entry][data-ip="${receiver.ip}"]`).click()
    await page.locator(`[data-test=share-view][data-host="${receiver.ip}"]`).waitFor()
    await page.locator('input[data-test=send-chooser]').setInputFiles(bigFile)
    const sendPanel = page.locator('[data-test=send-panel]')
    await sendPanel.waitFor({ state: 'visible' })
    await sendPanel.locator('[data-test=send-start]').click()
    const shown = await readMessageBox(page, 60000)
    await saveScreenshot(page, 'desktop_upload_refused')
    assert.deepEqual(shown, REFUSAL)
    assertNothingStored()
  })
})
