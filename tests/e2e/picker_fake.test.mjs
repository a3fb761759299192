// The desktop page against the fake bridge: start-up states, the in-page picker driven like a
// person would, the token across a reload, and the event stream coming back after a drop.
import assert from 'node:assert/strict'
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { startFakeBridge } from './fake_bridge.mjs'
import {
  answerPicker,
  callInPage,
  cancelPicker,
  launchChromium,
  openPage,
  readLocalHost,
  readMessageBox,
  saveScreenshot,
  waitForInit,
  waitForPicker,
} from './helpers.mjs'

const CLOCK_WARNING = '您的电脑时间不准确，使用不准确时间会影响系统使用，请校准。'

let browser
let root

before(async () => {
  root = realpathSync(mkdtempSync(join(tmpdir(), 'velmo-picker-')))
  writeFileSync(join(root, 'a.txt'), 'alpha')
  writeFileSync(join(root, 'b.txt'), 'bravo!')
  writeFileSync(join(root, '报告 2024.pdf'), Buffer.alloc(1536))
  mkdirSync(join(root, 'sub'))
  writeFileSync(join(root, 'sub', 'inner.bin'), Buffer.alloc(2048))
  mkdirSync(join(root, 'empty'))
  browser = await launchChromium()
})

after(async () => {
  await browser?.close()
  if (root) rmSync(root, { recursive: true, force: true })
})

// Polls a condition on the fake program's side; gives up after `limitMs`.
async function until(condition, limitMs = 20000) {
  for (let waited = 0; !condition(); waited += 50) {
    if (waited > limitMs) throw new Error(`gave up waiting for ${condition}`)
    await new Promise((ok) => setTimeout(ok, 50))
  }
}

// One fake program and one tab per test.
async function withPage(options, body) {
  const fake = await startFakeBridge({ root, ...options })
  const page = await openPage(browser.context, fake.url)
  try {
    await body({ fake, page })
    assert.deepEqual(page.velmoErrors, [], 'the page threw')
  } finally {
    await page.close()
    await fake.close()
  }
}

describe('start-up', () => {
  test('shows this computer after Init', () =>
    withPage({ init: { ip: '10.1.2.3', nick: '财务室-PC', shareCount: '12', timeErr: '0' } }, async ({ fake, page }) => {
      assert.equal(await waitForInit(page), 'ok')
      assert.deepEqual(await readLocalHost(page), {
        nick: '财务室-PC',
        ip: '10.1.2.3',
        shareCount: '12',
        sidebarNick: '财务室-PC',
        sidebarIp: '10.1.2.3',
        sidebarCount: '12',
      })
      assert.equal(await page.locator('.el-message-box').count(), 0, 'no box for a correct clock')
      // The first view is the own share page, and the token stayed in the page address.
      const url = new URL(page.url())
      assert.equal(url.searchParams.get('token'), fake.token)
      assert.equal(url.hash, '#/share?ip=10.1.2.3&isSelf=1')
      assert.equal(fake.callsOf('Init').length, 1, 'Init runs once')
      await saveScreenshot(page, 'picker_fake-init_ok')
    }))

  test('covers the frame with a loading overlay until Init answers', async () => {
    const fake = await startFakeBridge({ root })
    const release = fake.holdInit()
    const page = await openPage(browser.context, fake.url)
    try {
      await until(() => fake.callsOf('Init').length === 1)
      await page.locator('[data-test=layout] > .el-loading-mask').waitFor({ state: 'visible' })
      assert.equal(await page.locator('[data-test=layout]').getAttribute('data-init'), 'pending')
      assert.equal(await page.locator('[data-test=sidebar]').count(), 0)
      await saveScreenshot(page, 'picker_fake-init_pending')
      release()
      assert.equal(await waitForInit(page), 'ok')
      await page.locator('[data-test=layout] > .el-loading-mask').waitFor({ state: 'detached' })
      assert.equal(await page.locator('[data-test=sidebar]').count(), 1)
    } finally {
      release()
      await page.close()
      await fake.close()
    }
  })

  test('warns once about a wrong clock and still opens', () =>
    withPage({ init: { ip: '10.1.2.3', nick: 'pc', shareCount: '0', timeErr: '1' } }, async ({ page }) => {
      assert.equal(await waitForInit(page), 'ok')
      assert.deepEqual(await readMessageBox(page), { title: '错误', message: CLOCK_WARNING })
      await saveScreenshot(page, 'picker_fake-clock_warning')
      assert.equal(await page.locator('.el-message-box').count(), 1)
      await page.locator('.el-message-box .el-button--primary').click()
      await page.locator('.el-message-box').waitFor({ state: 'hidden' })
      assert.equal((await readLocalHost(page)).nick, 'pc')
    }))

  test('shows an Init error in an error box and no sidebar', () =>
    withPage({ initError: '发送入组消息失败：network is unreachable' }, async ({ page }) => {
      assert.equal(await waitForInit(page), 'error')
      assert.deepEqual(await readMessageBox(page), {
        title: '错误',
        message: '发送入组消息失败：network is unreachable',
      })
      assert.equal(await page.locator('[data-test=sidebar]').count(), 0)
      await saveScreenshot(page, 'picker_fake-init_error')
    }))

  test('keeps the token across a reload whose address lost it', () =>
    withPage({}, async ({ fake, page }) => {
      assert.equal(await waitForInit(page), 'ok')
      await page.goto(`${fake.origin}/#/share`)
      assert.equal(await waitForInit(page), 'ok')
      assert.equal((await readLocalHost(page)).ip, '192.0.2.10')
      assert.equal(fake.callsOf('Init').length, 2, 'the reload runs Init again')
    }))
})

describe('picker', () => {
  test('answers an open-files dialog with the files a person picks', () =>
    withPage({}, async ({ fake, page }) => {
      await waitForInit(page)
      const pending = callInPage(page, 'AddShare')
      const shown = await waitForPicker(page)
      assert.equal(shown.kind, 'open-files')
      assert.equal(shown.folder, root)

      // Folders first, then files; sizes readable.
      const rows = page.locator('[data-test=picker-entry]')
      assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => e.dataset.name)), [
        'empty',
        'sub',
        'a.txt',
        'b.txt',
        '报告 2024.pdf',
      ])
      await page.locator('[data-test=picker-entry][data-name="a.txt"]').click()
      await page.locator('[data-test=picker-entry][data-name="报告 2024.pdf"]').click()
      assert.match(await page.locator('[data-test=picker-summary]').innerText(), /已选择 2 个文件/)
      await saveScreenshot(page, 'picker_fake-open_files')

      await answerPicker(page, [join(root, 'b.txt')])
      assert.deepEqual(await pending, { ok: true, result: null })
      // Navigating is done by answerPicker only when needed; selections made before it stay
      // in the same folder, so all three files are answered in listing order.
      assert.deepEqual(fake.answers, [
        { id: shown.id, kind: 'open-files', paths: [join(root, 'a.txt'), join(root, 'b.txt'), join(root, '报告 2024.pdf')] },
      ])
    }))

  test('walks folders by clicking, the parent button and the breadcrumb', () =>
    withPage({}, async ({ fake, page }) => {
      await waitForInit(page)
      const pending = callInPage(page, 'AddShare')
      await waitForPicker(page)
      const folder = () => page.locator('[data-test=picker]').getAttribute('data-folder')
      const settled = () => page.locator('[data-test=picker][data-loading="0"]').waitFor()

      await page.locator('[data-test=picker-entry][data-name="sub"]').click()
      await page.locator(`[data-test=picker][data-folder=${JSON.stringify(join(root, 'sub'))}]`).waitFor()
      await settled()
      await page.locator('[data-test=picker-entry][data-name="inner.bin"]').click()
      assert.match(await page.locator('[data-test=picker-entry][data-name="inner.bin"]').innerText(), /2\.00 KB/)

      await page.locator('button[data-test=picker-up]').click()
      await page.locator(`[data-test=picker][data-folder=${JSON.stringify(root)}]`).waitFor()
      await settled()
      // Leaving a folder drops what was chosen in it, as a native dialog does.
      assert.match(await page.locator('[data-test=picker-summary]').innerText(), /已选择 0 个文件/)
      assert.equal(await page.locator('button[data-test=picker-confirm]').isDisabled(), true)

      await page.locator('[data-test=picker-entry][data-name="empty"]').click()
      await page.getByText('此文件夹为空').waitFor()
      const crumbs = page.locator('[data-test=picker-crumb]')
      const labels = await crumbs.allInnerTexts()
      assert.equal(labels.at(-1), 'empty')
      await crumbs.nth(labels.length - 2).click()
      await page.locator(`[data-test=picker][data-folder=${JSON.stringify(root)}]`).waitFor()
      assert.equal(await folder(), root)

      await answerPicker(page, [join(root, 'sub', 'inner.bin')])
      assert.deepEqual(await pending, { ok: true, result: null })
      assert.deepEqual(fake.answers.at(-1).paths, [join(root, 'sub', 'inner.bin')])
    }))

  test('a cancel makes the command fail with "dialog canceled"', () =>
    withPage({}, async ({ fake, page }) => {
      await waitForInit(page)
      const pending = callInPage(page, 'AddShare')
      const { kind } = await cancelPicker(page)
      assert.equal(kind, 'open-files')
      assert.deepEqual(await pending, { ok: false, error: 'dialog canceled', kind: 'canceled' })
      assert.equal(fake.answers.at(-1).cancel, true)
      assert.equal(await page.locator('[data-test=picker]').count(), 0)
    }))

  test('closing the picker with Escape cancels it too', () =>
    withPage({}, async ({ fake, page }) => {
      await waitForInit(page)
      const pending = callInPage(page, 'AddShare')
      await waitForPicker(page)
      await page.keyboard.press('Escape')
      assert.deepEqual(await pending, { ok: false, error: 'dialog canceled', kind: 'canceled' })
      assert.equal(fake.answers.length, 1)
    }))

  test('a save-file dialog proposes the file name and takes the typed one', () =>
    withPage({}, async ({ fake, page }) => {
      await waitForInit(page)
      const pending = callInPage(page, 'DownLoad', [{ share: { title: '季度报表.xlsx' } }, '10.0.0.2', 'start'])
      const shown = await waitForPicker(page)
      assert.equal(shown.kind, 'save-file')
      assert.equal(shown.folder, root)
      const name = page.locator('input[data-test=picker-filename]')
      assert.equal(await name.inputValue(), '季度报表.xlsx')
      await saveScreenshot(page, 'picker_fake-save_file')

      // A name with a folder step in it cannot be confirmed.
      await name.fill('../escape.txt')
      assert.equal(await page.locator('button[data-test=picker-confirm]').isDisabled(), true)
      // Clicking a listed file takes its name.
      await page.locator('[data-test=picker-entry][data-name="a.txt"]').click()
      assert.equal(await name.inputValue(), 'a.txt')

      await answerPicker(page, [join(root, 'sub', '季度报表 v2.xlsx')])
      assert.deepEqual(await pending, { ok: true, result: { localPath: join(root, 'sub', '季度报表 v2.xlsx') } })
    }))

  test('a save-file dialog checks the typed name and asks before replacing a file', () =>
    withPage({}, async ({ fake, page }) => {
      await waitForInit(page)
      // The proposed name is that of a file already in the folder.
      const pending = callInPage(page, 'DownLoad', [{ share: { title: 'b.txt' } }, '10.0.0.2', 'start'])
      const shown = await waitForPicker(page)
      const name = page.locator('input[data-test=picker-filename]')
      const save = page.locator('button[data-test=picker-confirm]')
      const problem = page.locator('[data-test=picker-name-problem]')

      for (const [typed, text] of [
        ['', '请输入文件名'],
        ['  ', '请输入文件名'],
        ['sub/inner.bin', '文件名不能包含“/”'],
      ]) {
        await name.fill(typed)
        assert.equal(await problem.innerText(), text, `the message for ${JSON.stringify(typed)}`)
        assert.equal(await save.isDisabled(), true)
      }
      await saveScreenshot(page, 'picker_fake-save_name_problem')

      // The name of a folder steps into it and brings the proposed name back.
      await name.fill('sub')
      assert.equal(await problem.count(), 0)
      await name.press('Enter')
      await page.locator(`[data-test=picker][data-folder=${JSON.stringify(join(root, 'sub'))}][data-loading="0"]`).waitFor()
      assert.equal(await name.inputValue(), 'b.txt')
      await page.locator('button[data-test=picker-up]').click()
      await page.locator(`[data-test=picker][data-folder=${JSON.stringify(root)}][data-loading="0"]`).waitFor()

      const box = page.locator('.el-message-box')
      // Neither 取消 nor Escape on the question answers the dialog or closes the picker.
      for (const dismiss of [() => box.locator('button', { hasText: '取消' }).click(), () => page.keyboard.press('Escape')]) {
        await save.click()
        assert.deepEqual(await readMessageBox(page), { title: '文件已存在', message: '“b.txt”已存在，要替换它吗？' })
        await dismiss()
        await box.waitFor({ state: 'hidden' })
        assert.equal(await page.locator('[data-test=picker]').getAttribute('data-dialog-id'), shown.id)
        assert.equal(await name.inputValue(), 'b.txt')
        assert.equal(fake.answers.length, 0)
        assert.equal(fake.pendingDialogs, 1)
      }

      await save.click()
      await readMessageBox(page)
      await saveScreenshot(page, 'picker_fake-save_replace')
      await box.locator('button', { hasText: '替换' }).click()
      assert.deepEqual(await pending, { ok: true, result: { localPath: join(root, 'b.txt') } })
      await page.locator('[data-test=picker]').waitFor({ state: 'detached' })
      assert.equal(fake.answers.length, 1)
    }))

  test('a save-file dialog asks about a file that appeared after the folder was listed', async () => {
    const folder = realpathSync(mkdtempSync(join(tmpdir(), 'velmo-picker-late-')))
    try {
      await withPage({}, async ({ fake, page }) => {
        await waitForInit(page)
        await until(() => fake.streamCount === 1)
        const { answered } = fake.openDialog('save-file', join(folder, 'late.txt'))
        await waitForPicker(page)
        assert.equal(await page.getByText('此文件夹为空').count(), 1)
        writeFileSync(join(folder, 'late.txt'), 'written meanwhile')
        await page.locator('button[data-test=picker-confirm]').click()
        assert.equal((await readMessageBox(page)).message, '“late.txt”已存在，要替换它吗？')
        // The listing was refreshed on the way.
        await page.locator('[data-test=picker-entry][data-name="late.txt"]').waitFor()
        await page.locator('.el-message-box button', { hasText: '替换' }).click()
        assert.deepEqual(await answered, { paths: [join(folder, 'late.txt')] })
      })
    } finally {
      rmSync(folder, { recursive: true, force: true })
    }
  })

  test('dialogs that arrive together are answered one after the other', () =>
    withPage({}, async ({ fake, page }) => {
      await waitForInit(page)
      const first = callInPage(page, 'AddShare')
      const firstShown = await waitForPicker(page)
      const second = callInPage(page, 'DownLoad', [{ share: { title: 'x.iso' } }, '10.0.0.2', 'start'])
      await until(() => fake.pendingDialogs === 2)
      await cancelPicker(page)
      assert.deepEqual(await first, { ok: false, error: 'dialog canceled', kind: 'canceled' })
      const secondShown = await waitForPicker(page)
      assert.notEqual(secondShown.id, firstShown.id)
      assert.equal(secondShown.kind, 'save-file')
      await answerPicker(page, [join(root, 'x.iso')])
      assert.deepEqual(await second, { ok: true, result: { localPath: join(root, 'x.iso') } })
      assert.deepEqual(
        fake.answers.map((a) => a.kind),
        ['open-files', 'save-file'],
      )
    }))

  test('a folder that cannot be listed shows why and leaves the picker usable', () =>
    withPage({}, async ({ page }) => {
      await waitForInit(page)
      const pending = callInPage(page, 'AddShare')
      await waitForPicker(page)
      const missing = join(root, 'no-such-folder')
      await page.locator('input[data-test=picker-path]').fill(missing)
      await page.locator('input[data-test=picker-path]').press('Enter')
      const error = page.locator('[data-test=picker-error]')
      await error.waitFor()
      assert.match(await error.innerText(), /ENOENT/)
      // The previous listing stays, and so does the typed path, to be corrected.
      assert.equal(await page.locator('[data-test=picker]').getAttribute('data-folder'), root)
      assert.equal(await page.locator('input[data-test=picker-path]').inputValue(), missing)
      await saveScreenshot(page, 'picker_fake-list_error')
      await cancelPicker(page)
      assert.equal((await pending).error, 'dialog canceled')
    }))

  test('a dialog request that arrives twice is shown once', () =>
    withPage({}, async ({ fake, page }) => {
      await waitForInit(page)
      await until(() => fake.streamCount === 1)
      const first = fake.openDialog('open-files', root)
      assert.equal((await waitForPicker(page)).id, first.id)
      fake.repeatDialog(first.id)
      // The stream keeps its order: once the second request shows, the repeat has arrived.
      const second = fake.openDialog('save-file', join(root, 'next.txt'))
      await cancelPicker(page)
      assert.equal((await waitForPicker(page)).id, second.id)
      await cancelPicker(page)
      assert.equal(await page.locator('[data-test=picker]').count(), 0)
      assert.deepEqual(
        fake.answers.map((a) => a.id),
        [first.id, second.id],
      )
    }))

  test('a start folder that is gone shows why and lists the home folder instead', () =>
    withPage({}, async ({ fake, page }) => {
      await waitForInit(page)
      await until(() => fake.streamCount === 1)
      const gone = join(root, 'deleted-since')
      const { answered } = fake.openDialog('open-files', gone)
      const shown = await waitForPicker(page)
      assert.equal(shown.folder, root)
      assert.match(await page.locator('[data-test=picker-error]').innerText(), /ENOENT/)
      assert.equal(await page.locator('input[data-test=picker-path]').inputValue(), gone)
      await answerPicker(page, [join(root, 'b.txt')])
      assert.deepEqual(await answered, { paths: [join(root, 'b.txt')] })
    }))

  test('a picker request after the event stream dropped still arrives', () =>
    withPage({}, async ({ fake, page }) => {
      await waitForInit(page)
      // The page subscribes as it starts; wait for that stream before dropping it.
      await until(() => fake.streamCount === 1)
      fake.dropStreams()
      await until(() => fake.streamCount === 2)
      const { id, answered } = fake.openDialog('open-files', root)
      await answerPicker(page, [join(root, 'a.txt')])
      assert.deepEqual(await answered, { paths: [join(root, 'a.txt')] })
      assert.equal(fake.answers.at(-1).id, id)
    }))
})
