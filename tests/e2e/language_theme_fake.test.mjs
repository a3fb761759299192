// The desktop page's languages and dark theme against the fake bridge: every view in English
// when the system's language is English, the language switch taking effect at once and kept
// across a reload, Element Plus's own texts following, program errors worded in English, and
// the dark colours under a dark colour scheme. Screenshots of the main views in English,
// Chinese and dark go to tests/e2e/output.
import assert from 'node:assert/strict'
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { startFakeBridge } from './fake_bridge.mjs'
import { closeMessageBox, launchChromium, openPage, readMessageBox, saveScreenshot, waitForInit, waitForPicker } from './helpers.mjs'

const SELF = '192.0.2.10'
const PEER = '192.0.2.20'
const HAN = /\p{Script=Han}/u

let root
const browsers = {}

before(async () => {
  root = realpathSync(mkdtempSync(join(tmpdir(), 'velmo-language-')))
  writeFileSync(join(root, 'notes.txt'), 'notes')
  mkdirSync(join(root, 'photos'))
  browsers.light = await launchChromium()
  browsers.dark = await launchChromium({ colorScheme: 'dark' })
})

after(async () => {
  for (const browser of Object.values(browsers)) await browser?.close()
  if (root) rmSync(root, { recursive: true, force: true })
})

const now = () => Math.floor(Date.now() / 1000)
const share = (shareId, title, extra = {}) => ({
  shareId,
  title,
  localPath: `/srv/${title}`,
  ext: title.slice(title.lastIndexOf('.')),
  size: 1536,
  expireTime: 0,
  ip: SELF,
  ...extra,
})
const record = (s, extra = {}) => ({ historyId: 0, title: s.title, localPath: '', ip: s.ip, share: s, ext: s.ext, size: s.size, finish: 0, status: 0, ...extra })
const page15 = (rows) => ({ result: { downLoadHistory: rows, total: rows.length } })

// A program with rows in every list, so that the views show their columns, states and pager.
const commands = () => ({
  GetShareList: async (ip) =>
    ip === PEER
      ? page15([record(share(201, 'report.pdf', { ip: PEER, expireTime: now() + 3 * 86400 })), record(share(202, 'song.mp3', { ip: PEER }), { status: 5, reason: 'hostGone' })])
      : page15([record(share(101, 'plan.docx')), record(share(102, 'old.txt', { expireTime: now() - 60 }))]),
  GetHistoryList: async () =>
    page15([
      record(share(201, 'report.pdf', { ip: PEER }), { historyId: 1, status: 2, finish: 1536, localPath: '/dl/report.pdf' }),
      record(share(202, 'song.mp3', { ip: PEER }), { historyId: 2, status: 4, finish: 500, reason: 'stopped' }),
    ]),
  GetHostShareList: async () => page15([record(share(201, 'report.pdf', { ip: PEER }))]),
  GetHostList: async () => ({ result: [{ ip: PEER, nick: 'peer-pc', shareCount: '2' }] }),
  GetShareExt: async () => ({ result: ['.docx', '.pdf'] }),
})

// One fake program and one tab; the fake keeps the language choice as the program's store does.
async function withPage({ browser = 'light', ...options }, body) {
  const fake = await startFakeBridge({ root, commands: commands(), ...options })
  const page = await openPage(browsers[browser].context, fake.url)
  try {
    assert.equal(await waitForInit(page), 'ok')
    await page.locator('[data-test=sidebar]').waitFor()
    await body({ fake, page })
    assert.deepEqual(page.velmoErrors, [], 'the page threw')
  } finally {
    await page.close()
    await fake.close()
  }
}

const visibleText = (page) => page.evaluate(() => document.body.innerText)
const pageLanguage = (page) => page.locator('html').getAttribute('lang')

async function waitForTable(page, table) {
  await page.locator(`[data-test=${table}] .el-table__body-wrapper tbody tr`).first().waitFor()
  await page.locator(`[data-test=${table}] > .el-loading-mask`).waitFor({ state: 'detached' }).catch(() => {})
}

// Opens the main views one after the other; `visit(name)` runs on each.
async function tour(page, visit) {
  await waitForTable(page, 'share-table')
  await visit('own_shares')
  await page.locator(`[data-test=host-entry][data-ip="${PEER}"]`).click()
  await page.locator(`[data-test=share-view][data-host="${PEER}"]`).waitFor()
  await waitForTable(page, 'share-table')
  await visit('host_shares')
  await page.locator('[data-test=history-link]').click()
  await waitForTable(page, 'history-table')
  await visit('history')
  await page.locator('[data-test=settings-link]').click()
  await page.locator('[data-test=settings-view][data-loading="0"]').waitFor()
  await visit('settings')
  await page.locator('input[data-test=global-search]').fill('report')
  await page.locator('[data-test=global-search-button]').click()
  await waitForTable(page, 'search-table')
  await visit('search')
}

// The label the language switch shows.
const shownChoice = async (page) =>
  (await page.locator('[data-test=settings-language] .el-select__selected-item:not(.el-select__input-wrapper)').innerText()).trim()

async function chooseLanguage(page, choice) {
  await page.locator('[data-test=settings-language]').click()
  await page.locator(`[data-test=language-${choice}]`).click()
}

describe('languages', () => {
  test('an English system gets every view in English, Element Plus texts included', () =>
    withPage({ systemLanguage: 'en' }, async ({ page }) => {
      assert.equal(await pageLanguage(page), 'en')
      await tour(page, async (view) => {
        const text = await visibleText(page)
        assert.doesNotMatch(text, HAN, `${view} shows Chinese:\n${text}`)
        await saveScreenshot(page, `language-en-${view}`)
      })
      // The views' own words, and the pager's (Element Plus's locale).
      await page.locator('[data-test=history-link]').click()
      await waitForTable(page, 'history-table')
      const text = await visibleText(page)
      for (const words of ['My shares', 'History', 'Settings', 'Downloads', 'Received', 'Name', 'From', 'Progress', 'Total 2', 'Stopped by you']) {
        assert.ok(text.includes(words), `"${words}" in:\n${text}`)
      }
    }))

  test("a program error shows in English by its code; the box's own button too", () =>
    withPage(
      {
        systemLanguage: 'en',
        commands: {
          ...commands(),
          SetSettings: async () => ({ error: '同时下载数须为 1 到 8 之间的整数。', kind: 'invalid', code: 'bad_download_routine' }),
        },
      },
      async ({ page }) => {
        await page.locator('[data-test=settings-link]').click()
        await page.locator('[data-test=settings-view][data-loading="0"]').waitFor()
        const routines = page.locator('[data-test=settings-routines] input')
        await routines.fill('5')
        await routines.press('Enter')
        await page.locator('button[data-test=settings-save]').click()
        assert.deepEqual(await readMessageBox(page), {
          title: 'Could not save the settings',
          message: 'Simultaneous downloads must be a whole number from 1 to 8.',
        })
        assert.equal((await page.locator('.el-message-box .el-button--primary').last().innerText()).trim(), 'OK')
        await saveScreenshot(page, 'language-en-error_box')
        await closeMessageBox(page)
      },
    ))

  test('the in-page picker speaks English', () =>
    withPage({ systemLanguage: 'en' }, async ({ page }) => {
      await page.locator('[data-test=add-share]').click()
      await waitForPicker(page)
      const dialog = page.locator('.velmo-picker')
      assert.equal((await dialog.locator('.el-dialog__title').innerText()).trim(), 'Choose files')
      assert.equal((await page.locator('[data-test=picker-summary]').innerText()).trim(), '0 file(s) selected')
      assert.doesNotMatch(await dialog.innerText(), HAN)
      await saveScreenshot(page, 'language-en-picker')
      await page.locator('[data-test=picker-cancel]').click()
      await page.locator('[data-test=picker]').waitFor({ state: 'detached' })
    }))

  test("another host's refusal of a sent file shows in English by its msgCode", async (t) => {
    // The other host's API on loopback: it refuses with its Chinese text and the text's name.
    const api = createServer((req, res) => {
      const cors = {
        'Access-Control-Allow-Origin': '*',
        'Access-Control-Allow-Headers': 'sign, kivra-client-time, content-type',
        'Access-Control-Allow-Methods': 'POST, OPTIONS',
      }
      if (req.method === 'OPTIONS') return res.writeHead(204, cors).end()
      req.resume()
      req.on('end', () => {
        res.writeHead(200, { ...cors, 'Content-Type': 'application/json' })
        res.end(JSON.stringify({ code: 1, msg: '电脑硬盘空间不足。', msgCode: 'disk_full', data: null }))
      })
    })
    const listening = await new Promise((ok) => {
      api.once('error', () => ok(false))
      api.listen(35286, '127.0.0.1', () => ok(true))
    })
    if (!listening) return t.skip('port 35286 on loopback is taken')
    try {
      await withPage({ systemLanguage: 'en', commands: { ...commands(), GetHostList: async () => ({ result: null }) } }, async ({ page }) => {
        await page.goto(page.url().replace(/#.*$/, '') + '#/share?ip=127.0.0.1&isSelf=0')
        assert.equal(await waitForInit(page), 'ok')
        await page.locator('input[data-test=send-chooser]').setInputFiles([join(root, 'notes.txt')])
        const panel = page.locator('[data-test=send-panel]')
        await panel.waitFor({ state: 'visible' })
        await panel.locator('[data-test=send-start]').click()
        assert.deepEqual(await readMessageBox(page), { title: 'Could not send the file', message: "The computer's disk is full." })
        await saveScreenshot(page, 'language-en-send_refused')
        await closeMessageBox(page)
      })
    } finally {
      api.closeAllConnections?.()
      await new Promise((ok) => api.close(ok))
    }
  })

  test('the switch changes the language at once and is kept across a reload', () =>
    withPage({ systemLanguage: 'zh' }, async ({ fake, page }) => {
      assert.equal(await pageLanguage(page), 'zh-CN')
      assert.equal((await page.locator('[data-test=history-link]').innerText()).trim(), '历史记录')
      await page.locator('[data-test=settings-link]').click()
      await page.locator('[data-test=settings-view][data-loading="0"]').waitFor()
      assert.equal(await shownChoice(page), '跟随系统（中文）')

      await chooseLanguage(page, 'en')
      await page.locator('[data-test=settings-language][data-language=en]').waitFor()
      assert.equal((await page.locator('[data-test=history-link]').innerText()).trim(), 'History')
      assert.equal((await page.locator('.heading').innerText()).trim(), 'Settings')
      assert.deepEqual(fake.callsOf('SetLanguage'), [['en']])

      await page.reload()
      assert.equal(await waitForInit(page), 'ok')
      await page.locator('[data-test=settings-view][data-loading="0"]').waitFor()
      assert.equal(await pageLanguage(page), 'en')
      assert.equal((await page.locator('[data-test=settings-link]').innerText()).trim(), 'Settings')
      assert.equal(await shownChoice(page), 'English')

      // Following the system again: back to Chinese, the system's language.
      await chooseLanguage(page, 'system')
      await page.locator('[data-test=settings-language][data-language=zh]').waitFor()
      assert.equal((await page.locator('[data-test=settings-link]').innerText()).trim(), '设置')
      assert.deepEqual(fake.callsOf('SetLanguage'), [['en'], ['']])
      await saveScreenshot(page, 'language-zh-settings_following_system')
    }))

  test('a Chinese system gets the Chinese texts as they always were', () =>
    withPage({ systemLanguage: 'zh' }, async ({ page }) => {
      await tour(page, async (view) => {
        await saveScreenshot(page, `language-zh-${view}`)
      })
      const text = await visibleText(page)
      for (const words of ['我的共享', '历史记录', '设置', '共享主机', '搜索结果']) assert.ok(text.includes(words), words)
    }))
})

// The relative brightness of a CSS rgb()/rgba() colour, 0 (black) to 255 (white).
function brightness(css) {
  const [r, g, b] = css.match(/[\d.]+/g).map(Number)
  return (r * 299 + g * 587 + b * 114) / 1000
}

describe('dark theme', () => {
  test('a dark colour scheme darkens the page and lightens its text', () =>
    withPage({ browser: 'dark', systemLanguage: 'zh' }, async ({ page }) => {
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), true)
      await tour(page, async (view) => {
        const colours = await page.evaluate(() => {
          const style = (selector) => getComputedStyle(document.querySelector(selector))
          return {
            page: style('.main').backgroundColor,
            sidebar: style('.sidebar').backgroundColor,
            text: style('body').color,
            card: style('.main .card, .main section').backgroundColor,
          }
        })
        for (const [part, colour] of Object.entries(colours)) {
          if (part === 'text') assert.ok(brightness(colour) > 180, `${view}: ${part} ${colour}`)
          else assert.ok(brightness(colour) < 60, `${view}: ${part} ${colour}`)
        }
        await saveScreenshot(page, `theme-dark-${view}`)
      })
    }))

  test('English and dark together', () =>
    withPage({ browser: 'dark', systemLanguage: 'en' }, async ({ page }) => {
      await waitForTable(page, 'share-table')
      assert.equal(await pageLanguage(page), 'en')
      await saveScreenshot(page, 'theme-dark-en-own_shares')
      await page.locator('[data-test=history-link]').click()
      await waitForTable(page, 'history-table')
      await saveScreenshot(page, 'theme-dark-en-history')
      // The picker's rows and the QR panel over the dark page.
      await page.locator('[data-test=own-link]').click()
      await page.locator('[data-test=add-share]').click()
      await waitForPicker(page)
      const picker = await page.evaluate(() => ({
        list: getComputedStyle(document.querySelector('[data-test=picker-list]')).backgroundColor,
        dialog: getComputedStyle(document.querySelector('.velmo-picker')).backgroundColor,
        name: getComputedStyle(document.querySelector('[data-test=picker-entry] .name')).color,
      }))
      assert.ok(brightness(picker.dialog) < 60, `picker ${picker.dialog}`)
      assert.ok(brightness(picker.name) > 180, `entry name ${picker.name}`)
      await saveScreenshot(page, 'theme-dark-en-picker')
      await page.locator('[data-test=picker-cancel]').click()
      await page.locator('[data-test=picker]').waitFor({ state: 'detached' })
      await page.locator('[data-test=own-entry]').hover()
      await page.locator('[data-test=qr-panel] [data-test=qr-code] svg').first().waitFor()
      await saveScreenshot(page, 'theme-dark-en-qr')
    }))

  test('a light colour scheme keeps the light page', () =>
    withPage({ systemLanguage: 'zh' }, async ({ page }) => {
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), false)
      const background = await page.evaluate(() => getComputedStyle(document.querySelector('.main')).backgroundColor)
      assert.ok(brightness(background) > 200, background)
    }))
})
