// The desktop page served by a running velmo (browser mode). Without VELMO_UI_URL the LAN
// harness starts velmo in a network namespace of its own and Chromium inside the same namespace;
// with VELMO_UI_URL (the page address, token included) the caller's velmo is used instead and
// Chromium runs here.
//
// The dialog cases need a program whose AddShare command opens the file dialog; they run when
// VELMO_E2E_DIALOGS=1 is set as well.
import assert from 'node:assert/strict'
import { mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs'
import { hostname, tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { lanSkipReason, startLan } from '../lan/harness.mjs'
import {
  answerPicker,
  bridgeCall,
  callInPage,
  cancelPicker,
  launchChromium,
  openPage,
  readLocalHost,
  readMessageBox,
  saveScreenshot,
  waitForInit,
} from './helpers.mjs'

const CLOCK_WARNING = '您的电脑时间不准确，使用不准确时间会影响系统使用，请校准。'
const uiUrl = process.env.VELMO_UI_URL
const withDialogs = process.env.VELMO_E2E_DIALOGS === '1'
const lanSkip = uiUrl ? false : lanSkipReason()

// The velmo under test: {url, reply(command, args) -> {result} | {error}, launch() -> browser,
// close()}, plus lan/peer when the harness runs it (then its address and time server are known).
async function startVelmo() {
  if (uiUrl) {
    return {
      url: uiUrl,
      reply: (command, args) => bridgeCall(uiUrl, command, args),
      launch: () => launchChromium(),
      close: async () => {},
    }
  }
  const lan = await startLan({ peers: 1 })
  const [peer] = lan.peers
  return {
    lan,
    peer,
    url: peer.url,
    reply: (command, args) => lan.reply(peer, command, args),
    launch: () => lan.chromiumIn(peer),
    close: () => lan.close(),
  }
}

describe('desktop page on a running velmo', { skip: lanSkip && `VELMO_UI_URL is not set and ${lanSkip}` }, () => {
  let velmo
  let browser
  let page

  before(async () => {
    velmo = await startVelmo()
    browser = await velmo.launch()
    page = await openPage(browser.context, velmo.url)
  })

  after(async () => {
    await browser?.close()
    await velmo?.close()
  })

  test('shows what Init answered', async () => {
    const state = await waitForInit(page, 60000)
    if (state !== 'ok') {
      await saveScreenshot(page, 'desktop_init')
      assert.fail(`Init failed in the page: ${(await readMessageBox(page)).message}`)
    }
    // Init may run again (a reload does the same); its answer must match what the page shows.
    const reply = await velmo.reply('Init', [])
    assert.equal(reply.error, undefined, `Init through the bridge: ${reply.error}`)
    const { ip, nick, shareCount, timeErr } = reply.result
    if (velmo.peer) {
      // A fresh data folder in a namespace whose time server is right.
      assert.deepEqual(reply.result, { ip: velmo.peer.ip, nick: hostname(), shareCount: '0', timeErr: '0' })
    } else {
      // Empty when the program could not learn its address (a namespace without a route).
      assert.match(ip, /^(\d{1,3}(\.\d{1,3}){3})?$/)
      assert.match(shareCount, /^\d+$/)
    }
    assert.deepEqual(await readLocalHost(page), {
      nick,
      ip,
      shareCount,
      sidebarNick: nick,
      sidebarIp: ip,
      sidebarCount: shareCount,
    })
    if (timeErr === '1') {
      assert.deepEqual(await readMessageBox(page), { title: '错误', message: CLOCK_WARNING })
    } else {
      assert.equal(await page.locator('.el-message-box').count(), 0)
    }
    await saveScreenshot(page, 'desktop_init')
    if (timeErr === '1') await page.locator('.el-message-box .el-button--primary').click()
    assert.deepEqual(page.velmoErrors, [])
  })

  const ownVelmo = uiUrl && "VELMO_UI_URL is set: the harness's time server is not in use"
  test('warns about a clock the time server disagrees with', { skip: ownVelmo }, async () => {
    try {
      await velmo.lan.setNtp(velmo.peer, { offset: 31 })
      await page.reload()
      assert.equal(await waitForInit(page, 60000), 'ok')
      assert.deepEqual(await readMessageBox(page), { title: '错误', message: CLOCK_WARNING })
      await saveScreenshot(page, 'desktop_init-clock_warning')
      // The warning only informs: once closed, the frame shows this computer as before.
      await page.locator('.el-message-box .el-button--primary').click()
      await page.locator('.el-message-box').waitFor({ state: 'hidden' })
      assert.equal((await readLocalHost(page)).ip, velmo.peer.ip)
      assert.deepEqual(page.velmoErrors, [])
    } finally {
      await velmo.lan.setNtp(velmo.peer, { offset: 0 })
    }
  })

  describe('file dialogs', { skip: !withDialogs && 'set VELMO_E2E_DIALOGS=1 once AddShare is built' }, () => {
    let folder

    before(() => {
      folder = realpathSync(mkdtempSync(join(tmpdir(), 'velmo-e2e-share-')))
      writeFileSync(join(folder, 'picked.txt'), 'shared by the browser test\n')
    })

    after(() => {
      if (folder) rmSync(folder, { recursive: true, force: true })
    })

    test('an open-files picker answered with a file', async () => {
      const pending = callInPage(page, 'AddShare')
      const { kind } = await answerPicker(page, [join(folder, 'picked.txt')])
      assert.equal(kind, 'open-files')
      const outcome = await pending
      assert.equal(outcome.ok, true, `AddShare failed: ${outcome.error}`)
      await saveScreenshot(page, 'desktop_init-after_add_share')
    })

    test('a cancelled picker makes the command fail with "dialog canceled"', async () => {
      const pending = callInPage(page, 'AddShare')
      const { kind } = await cancelPicker(page)
      assert.equal(kind, 'open-files')
      assert.deepEqual(await pending, { ok: false, error: 'dialog canceled', kind: 'canceled' })
    })
  })
})
