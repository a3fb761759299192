// Shared pieces of the browser tests: Debian's Chromium under playwright-core, screenshots,
// the bridge protocol spoken directly, and the in-page file picker driven as a person would.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'
import { protocol } from '../lan/protocol.mjs'

const here = dirname(fileURLToPath(import.meta.url))
export const outputDir = join(here, 'output')
export const repoRoot = join(here, '..', '..')

// Chromium comes from Debian; nothing here may fetch a browser of its own. The networking
// flags keep it from calling out of this machine.
export const CHROMIUM = '/usr/bin/chromium'
export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]

// The desktop window's size.
export const DESKTOP_VIEWPORT = { width: 1024, height: 768 }

// Starts Chromium with a fresh profile folder (made in `profileParent`, default the temp
// folder). `executablePath` may name a wrapper that starts Debian's Chromium elsewhere (the LAN
// harness runs it inside a network namespace). `locale` is the browser's language (Chinese
// unless given) and `colorScheme` the scheme it reports to pages ('light' unless given).
// Returns {context, close}; close() ends the browser and removes the profile.
export async function launchChromium({
  viewport = DESKTOP_VIEWPORT,
  executablePath = CHROMIUM,
  profileParent = tmpdir(),
  locale = 'zh-CN',
  colorScheme = 'light',
} = {}) {
  const profile = mkdtempSync(join(profileParent, 'velmo-chromium-'))
  // playwright-core passes the profile folder on as --user-data-dir.
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport,
    locale,
    colorScheme,
  })
  return {
    context,
    async close() {
      await context.close().catch(() => {})
      rmSync(profile, { recursive: true, force: true })
    },
  }
}

// Opens `url` in a new tab; page errors are collected in page.velmoErrors for the test to check.
export async function openPage(context, url) {
  const page = await context.newPage()
  page.velmoErrors = []
  page.on('pageerror', (err) => page.velmoErrors.push(String(err)))
  await page.goto(url)
  return page
}

// Saves a full-window screenshot as tests/e2e/output/<name>.png and returns its path.
export async function saveScreenshot(page, name) {
  mkdirSync(outputDir, { recursive: true })
  const file = join(outputDir, `${name.replace(/[^A-Za-z0-9_.-]+/g, '_')}.png`)
  // Finished transitions, so a checkbox just clicked shows as checked.
  await page.screenshot({ path: file, animations: 'disabled' })
  return file
}

// Waits until the page's Init call has answered; returns 'ok' or 'error'.
export async function waitForInit(page, timeout = 30000) {
  const layout = page.locator('[data-test=layout]:not([data-init=pending])')
  await layout.waitFor({ timeout })
  return layout.getAttribute('data-init')
}

// What the frame shows of this computer once Init succeeded: the sidebar's own entry (its
// nick, address and share-count badge). The first three keys stay for older callers.
export async function readLocalHost(page) {
  const text = async (test) => (await page.locator(`[data-test=${test}]`).first().innerText()).trim()
  const nick = await text('own-nick')
  const ip = await text('own-ip')
  const shareCount = await text('own-count')
  return { nick, ip, shareCount, sidebarNick: nick, sidebarIp: ip, sidebarCount: shareCount }
}

// ---- the list pages ----

// Rows of the table with data-test `table` once it stopped loading: [{title, cells}], cells
// being the visible texts of the row's cells in column order.
export async function readRows(page, table) {
  const node = page.locator(`[data-test=${table}]`)
  await node.waitFor()
  await page.locator(`[data-test=${table}] > .el-loading-mask`).waitFor({ state: 'detached' }).catch(() => {})
  return node.locator('.el-table__body-wrapper tbody tr').evaluateAll((trs) =>
    trs.map((tr) => {
      const cells = [...tr.querySelectorAll('td')].map((td) => td.innerText.trim())
      const title = tr.querySelector('[data-test=row-title]')?.innerText.trim() ?? ''
      return { title, cells }
    }),
  )
}

// The row of `table` whose title is `title`.
export function rowOf(page, table, title) {
  return page
    .locator(`[data-test=${table}] .el-table__body-wrapper tbody tr`)
    .filter({ has: page.locator(`[data-test=row-title]`, { hasText: title }) })
}

// Closes the open error box with its button.
export async function closeMessageBox(page) {
  await page.locator('.el-message-box .el-button--primary').last().click()
  await page.locator('.el-message-box').last().waitFor({ state: 'hidden' })
}

// The notifications shown so far, as [{title, message}].
export async function readNotifications(page) {
  return page.locator('.el-notification').evaluateAll((nodes) =>
    nodes.map((n) => ({
      title: n.querySelector('.el-notification__title')?.innerText.trim() ?? '',
      message: n.querySelector('.el-notification__content')?.innerText.trim() ?? '',
    })),
  )
}

// Confirms the open "确认要删除吗?" pop-up.
export async function confirmPopup(page) {
  const popup = page.locator('.el-popconfirm').filter({ hasText: '确认要删除吗?' }).last()
  await popup.waitFor({ state: 'visible' })
  await popup.locator('button', { hasText: '确认' }).click()
}

// The open modal message box (error boxes), as {title, message}; waits for one to show.
export async function readMessageBox(page, timeout = 10000) {
  const box = page.locator('.el-message-box').last()
  await box.waitFor({ state: 'visible', timeout })
  return {
    title: (await box.locator('.el-message-box__title').innerText()).trim(),
    message: (await box.locator('.el-message-box__message').innerText()).trim(),
  }
}

// ---- the bridge protocol, spoken directly (as scripts outside the page do) ----

export function tokenOf(uiUrl) {
  return new URL(uiUrl).searchParams.get('token') ?? ''
}

// Calls a command; resolves {result} or {error} exactly as the bridge answered.
export async function bridgeCall(uiUrl, command, args = []) {
  const url = new URL(`${protocol.kPathBridgeCall}${encodeURIComponent(command)}`, uiUrl)
  const response = await fetch(url, {
    method: 'POST',
    headers: { [protocol.kHeaderToken]: tokenOf(uiUrl), 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  })
  if (!response.ok) throw new Error(`bridge call ${command}: HTTP ${response.status}`)
  return response.json()
}

// Calls a command from inside the page through its shim, the way the page's own code does.
// Resolves {ok: true, result} or {ok: false, error, kind}: the error's text and kind as the
// shim's BridgeError gives them. The call may wait on a dialog, so start it, answer the picker,
// then await it.
export function callInPage(page, command, args = []) {
  const pending = page.evaluate(
    ([name, list]) =>
      window.go.main.App[name](...list).then(
        (result) => ({ ok: true, result }),
        (error) => ({ ok: false, error: String(error), kind: error?.kind }),
      ),
    [command, args],
  )
  // A test that fails before awaiting this must not leave an unhandled rejection behind when
  // its page closes; the test still sees the rejection if it awaits.
  pending.catch(() => {})
  return pending
}

// ---- the in-page file picker ----

const picker = (page) => page.locator('[data-test=picker]')
const css = (text) => JSON.stringify(String(text))

function splitNative(path) {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'))
  if (cut < 0) throw new Error(`not an absolute path: ${path}`)
  const dir = cut === 0 ? path.slice(0, 1) : path.slice(0, cut)
  return { dir, name: path.slice(cut + 1) }
}

// Waits for a picker to show; returns {id, kind, folder} once its folder has been listed.
export async function waitForPicker(page, timeout = 30000) {
  await picker(page).waitFor({ state: 'visible', timeout })
  await page.locator('[data-test=picker][data-loading="0"]').waitFor({ timeout })
  const node = picker(page)
  return {
    id: await node.getAttribute('data-dialog-id'),
    kind: await node.getAttribute('data-kind'),
    folder: await node.getAttribute('data-folder'),
  }
}

// Shows folder `dir` by typing it into the path field, as a person pasting a path would.
export async function goToFolder(page, dir) {
  const current = await picker(page).getAttribute('data-folder')
  if (current === dir) return
  await page.locator('input[data-test=picker-path]').fill(dir)
  await page.locator('input[data-test=picker-path]').press('Enter')
  await page.locator(`[data-test=picker][data-folder=${css(dir)}][data-loading="0"]`).waitFor()
}

async function waitForAnswered(page, id) {
  await page.locator(`[data-test=picker][data-dialog-id=${css(id)}]`).waitFor({ state: 'detached' })
}

// Answers the open picker with `paths`: for "open-files" every path must sit in one folder
// (as in a real dialog); for "save-file" exactly one path, whose name is typed in.
export async function answerPicker(page, paths) {
  const { id, kind } = await waitForPicker(page)
  if (paths.length === 0) throw new Error('answerPicker needs at least one path')
  const parts = paths.map(splitNative)
  const dir = parts[0].dir
  if (parts.some((p) => p.dir !== dir)) throw new Error('a picker answer lies in one folder')
  await goToFolder(page, dir)
  if (kind === 'save-file') {
    if (paths.length !== 1) throw new Error('a save-file picker takes one path')
    await page.locator('input[data-test=picker-filename]').fill(parts[0].name)
  } else {
    for (const { name } of parts) {
      const row = page.locator(`[data-test=picker-entry][data-kind=file][data-name=${css(name)}]`)
      await row.click()
      await page
        .locator(`[data-test=picker-entry][data-name=${css(name)}][data-selected="1"]`)
        .waitFor()
    }
  }
  await page.locator('button[data-test=picker-confirm]').click()
  await waitForAnswered(page, id)
  return { id, kind }
}

// Closes the open picker with its cancel button.
export async function cancelPicker(page) {
  const { id, kind } = await waitForPicker(page)
  await page.locator('button[data-test=picker-cancel]').click()
  await waitForAnswered(page, id)
  return { id, kind }
}
