// Files dragged onto the desktop page (browser mode) and folder shares seen from another peer:
// velmo A and B in network namespaces of their own behind a private switch, Chromium inside
// each namespace showing that peer's page. Chromium gives a test no real drag from the desktop,
// so the drops are the page's own drag events carrying File objects, as a browser hands them
// over. Needs root; run with
//   VELMO_BIN=<build>/velmo node --test tests/e2e/desktop_drop.test.mjs
import assert from 'node:assert/strict'
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { lanSkipReason, startLan, until } from '../lan/harness.mjs'
import { closeMessageBox, openPage, readMessageBox, readRows, rowOf, saveScreenshot, waitForInit } from './helpers.mjs'

const lanSkip = lanSkipReason()

// Dispatches a drag of `files` ({name, content, lastModified}) onto the element `selector`:
// dragenter and dragover, then the drop unless `drop` is false. Returns whether the page took
// the drag (it cancels dragover to accept a drop).
function dragFiles(page, selector, files, { drop = true } = {}) {
  return page.evaluate(
    ({ selector, files, drop }) => {
      const transfer = new DataTransfer()
      for (const f of files) transfer.items.add(new File([f.content], f.name, { lastModified: f.lastModified }))
      const target = document.querySelector(selector)
      if (!target) throw new Error(`nothing matches ${selector}`)
      const fire = (type) => target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: transfer }))
      fire('dragenter')
      const accepted = !fire('dragover')
      if (drop) fire('drop')
      return accepted
    },
    { selector, files, drop },
  )
}

const SOME_TIME = Date.UTC(2024, 4, 1, 12, 0, 0)

describe('drops on the desktop page and folder shares between two peers', { skip: lanSkip }, () => {
  let lan
  let a
  let b
  let aBrowser
  let bBrowser
  let aPage
  let bPage

  before(async () => {
    lan = await startLan({ peers: 2, subnet: 107, start: false })
    ;[a, b] = lan.peers
    await lan.startPeer(a)
    await lan.startPeer(b)
    aBrowser = await lan.chromiumIn(a)
    aPage = await openPage(aBrowser.context, a.velmo.url ?? a.url)
    assert.equal(await waitForInit(aPage, 60000), 'ok')
    bBrowser = await lan.chromiumIn(b)
    bPage = await openPage(bBrowser.context, b.velmo.url ?? b.url)
    assert.equal(await waitForInit(bPage, 60000), 'ok')
    await aPage.locator(`[data-test=host-entry][data-ip="${b.ip}"]`).waitFor({ timeout: 20000 })
    await bPage.locator(`[data-test=host-entry][data-ip="${a.ip}"]`).waitFor({ timeout: 20000 })
  })

  after(async () => {
    await aBrowser?.close()
    await bBrowser?.close()
    await lan?.close()
  })

  test('files dropped on the own list are copied into the share folder and shared; a taken name gets a numbered one', async () => {
    await aPage.locator('[data-test=own-link]').click()
    const ownList = '[data-test=share-view][data-self="1"]'
    await aPage.locator(ownList).waitFor()
    // Away from the sidebar, whose hover panels would cover the list.
    await aPage.mouse.move(900, 700)
    const shareFolder = join(a.dataDir, 'share')
    writeFileSync(join(shareFolder, 'notes.txt'), 'already here\n')

    const dropped = [
      { name: 'dropped-photo.jpg', content: 'jpeg bytes '.repeat(5000), lastModified: SOME_TIME },
      { name: 'notes.txt', content: 'dropped notes\n', lastModified: SOME_TIME },
      { name: '../escape.txt', content: 'not outside\n', lastModified: SOME_TIME },
    ]
    assert.equal(await dragFiles(aPage, ownList, dropped), true)
    // Each file has its bar until the list shows it.
    await until(async () => (await aPage.locator('[data-test=drop][data-phase=done]').count()) === 3, { what: 'three bars at 100%' })
    await saveScreenshot(aPage, 'desktop_drop-progress')
    await until(async () => (await readRows(aPage, 'share-table')).length === 3, { what: 'three shares' })
    await saveScreenshot(aPage, 'desktop_drop-shared')
    const titles = (await readRows(aPage, 'share-table')).map((r) => r.title).sort()
    assert.deepEqual(titles, ['dropped-photo.jpg', 'escape.txt', 'notes(1).txt'])
    assert.equal((await aPage.locator('[data-test=own-count]').innerText()).trim(), '3')
    assert.equal(readFileSync(join(shareFolder, 'notes.txt'), 'utf8'), 'already here\n')
    assert.equal(readFileSync(join(shareFolder, 'notes(1).txt'), 'utf8'), 'dropped notes\n')
    assert.equal(readFileSync(join(shareFolder, 'dropped-photo.jpg'), 'utf8'), dropped[0].content)
    assert.equal(readFileSync(join(shareFolder, 'escape.txt'), 'utf8'), 'not outside\n')
    assert.deepEqual(readdirSync(join(shareFolder, '.velmo-incoming')), [])
    // The peer sees the shares as it sees any other.
    await until(async () => ((await lan.call(b, 'GetShareList', a.ip, '', [], 50, 0)).downLoadHistory ?? []).length === 3, {
      what: "B lists A's three shares",
    })
    // The bars go once the files are shared.
    await aPage.locator('[data-test=drops]').waitFor({ state: 'detached', timeout: 10000 })
    assert.deepEqual(aPage.velmoErrors, [])
  })

  test('a drop is refused with the upload message when the name cannot be made a file name', async () => {
    const ownList = '[data-test=share-view][data-self="1"]'
    await dragFiles(aPage, ownList, [{ name: '..', content: 'x', lastModified: SOME_TIME }])
    const box = await readMessageBox(aPage)
    assert.match(box.message, /未获取到上传文件。/)
    await saveScreenshot(aPage, 'desktop_drop-refused')
    await closeMessageBox(aPage)
    assert.equal((await readRows(aPage, 'share-table')).length, 3)
  })

  test("files dropped on a host of the sidebar are sent to it through its send panel", async () => {
    const entry = `[data-test=host-entry][data-ip="${b.ip}"]`
    const files = [
      { name: 'to-b-one.txt', content: 'first for B\n', lastModified: SOME_TIME },
      { name: 'to-b-two.bin', content: 'second '.repeat(20000), lastModified: SOME_TIME },
    ]
    // Hovering with files highlights the host.
    assert.equal(await dragFiles(aPage, entry, files, { drop: false }), true)
    await aPage.locator(`${entry}[data-drop="1"]`).waitFor()
    await saveScreenshot(aPage, 'desktop_drop-host_hover')

    await dragFiles(aPage, entry, files)
    await aPage.locator(`[data-test=share-view][data-host="${b.ip}"]`).waitFor()
    const panel = aPage.locator('[data-test=send-panel]')
    await panel.waitFor({ state: 'visible' })
    assert.deepEqual((await panel.locator('[data-test=send-name]').allInnerTexts()).sort(), ['to-b-one.txt', 'to-b-two.bin'])
    await saveScreenshot(aPage, 'desktop_drop-host_sending')
    await panel.waitFor({ state: 'hidden', timeout: 30000 })
    assert.equal(await aPage.locator('.el-message-box').count(), 0)
    const bShare = join(b.dataDir, 'share')
    assert.equal(readFileSync(join(bShare, 'to-b-one.txt'), 'utf8'), files[0].content)
    assert.equal(readFileSync(join(bShare, 'to-b-two.bin'), 'utf8'), files[1].content)
    assert.equal(await aPage.locator(`${entry}[data-drop="1"]`).count(), 0)
    assert.deepEqual(aPage.velmoErrors, [])
  })

  test("a file written into A's shared folder shows on B's page of A within seconds", async () => {
    const folder = join(a.dir, 'watched')
    mkdirSync(join(folder, 'inner'), { recursive: true })
    writeFileSync(join(folder, 'first.txt'), 'in the folder from the start\n')
    await lan.call(a, 'AddShareFolder', folder)

    await bPage.locator(`[data-test=host-entry][data-ip="${a.ip}"]`).click()
    await bPage.locator(`[data-test=share-view][data-host="${a.ip}"]`).waitFor()
    await rowOf(bPage, 'share-table', 'first.txt').waitFor({ timeout: 10000 })

    writeFileSync(join(folder, 'inner', 'arrived-later.txt'), 'written while Velmo runs\n')
    const written = Date.now()
    const row = rowOf(bPage, 'share-table', 'arrived-later.txt')
    await row.waitFor({ timeout: 10000 })
    const seenAfterMs = Date.now() - written
    await bPage.mouse.move(900, 700)
    await bPage.locator('.velmo-passive-popper:visible').waitFor({ state: 'hidden' })
    await saveScreenshot(bPage, 'desktop_drop-folder_gained')
    assert.ok(seenAfterMs < 10000, `seen after ${seenAfterMs} ms`)
    // The row is a real share of A's: B downloads from it like any other.
    const shares = (await lan.call(b, 'GetShareList', a.ip, 'arrived-later', [], 50, 0)).downLoadHistory ?? []
    assert.equal(shares.length, 1)
    assert.deepEqual(bPage.velmoErrors, [])
  })
})
