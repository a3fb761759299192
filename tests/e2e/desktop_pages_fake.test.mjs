// The desktop pages against the fake bridge: the sidebar driven by host events, the host
// search and add-host check, the QR link, renaming, the share page in both modes (expiry
// editor, deletes, downloads, the send panel), the search results and the history page.
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { startFakeBridge } from './fake_bridge.mjs'
import {
  closeMessageBox,
  confirmPopup,
  launchChromium,
  openPage,
  readMessageBox,
  readNotifications,
  readRows,
  rowOf,
  saveScreenshot,
  waitForInit,
  waitForPicker,
} from './helpers.mjs'

const SELF = '192.0.2.10'
const PEER = '192.0.2.20'
const now = () => Math.floor(Date.now() / 1000)

let browser
let root

before(async () => {
  root = realpathSync(mkdtempSync(join(tmpdir(), 'velmo-pages-')))
  writeFileSync(join(root, 'one.txt'), 'one')
  writeFileSync(join(root, 'two.bin'), Buffer.alloc(3000))
  mkdirSync(join(root, 'incoming'))
  browser = await launchChromium()
})

after(async () => {
  await browser?.close()
  if (root) rmSync(root, { recursive: true, force: true })
})

async function until(condition, limitMs = 20000) {
  for (let waited = 0; !(await condition()); waited += 50) {
    if (waited > limitMs) throw new Error(`gave up waiting for ${condition}`)
    await new Promise((ok) => setTimeout(ok, 50))
  }
}

// One fake program and one tab per test; `hash` opens a route straight away.
async function withPage(options, body, hash = '') {
  const fake = await startFakeBridge({ root, ...options })
  const page = await openPage(browser.context, fake.url + hash)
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

function share(shareId, title, { ip = SELF, ext, size = 1024, expireTime = 0 } = {}) {
  return { shareId, title, localPath: `/srv/${title}`, ext: ext ?? title.slice(title.lastIndexOf('.')), size, expireTime, ip }
}

function record(s, extra = {}) {
  return { historyId: 0, title: '', localPath: '', ip: '', share: s, ext: '', size: 0, finish: 0, status: 0, ...extra }
}

const page15 = (rows, total = rows.length) => ({ result: { downLoadHistory: rows, total } })

// Built per use, so their expiry times count from the moment a test runs.
const ownRows = () => [
  record(share(101, 'plan.docx', { size: 1536 })),
  record(share(102, 'movie.mp4', { size: 1048576, expireTime: now() + 2 * 3600 + 30 })),
  record(share(103, 'old.txt', { expireTime: now() - 10 })),
]
const peerRows = () => [
  record(share(201, 'a.zip', { ip: PEER, size: 5000 })),
  record(share(202, 'b.iso', { ip: PEER, expireTime: now() + 90 }), { historyId: 7, status: 4, finish: 50, size: 200, localPath: '/dl/b.iso' }),
]

function listCommands(extra = {}) {
  return {
    GetShareList: async (ip) => page15(ip === SELF ? ownRows() : peerRows()),
    ...extra,
  }
}

// Commands of a program that knows `hosts` already: the sidebar's seed call (an empty search)
// gets them, any other search nothing.
const seededHosts = (hosts) => ({ GetHostList: async (text) => ({ result: text === '' ? hosts : null }) })

const hostLink = (page, ip) => page.locator(`[data-test=host-entry][data-ip="${ip}"]`)

// The percentage, time left and speed beside a row's button, in that order.
const transferTexts = (row) =>
  row.locator('[data-test=transfer-percent], [data-test=transfer-left], [data-test=transfer-speed]').allInnerTexts()

// For each element: its text, on how many lines it is laid out, and whether it can be seen
// (inside its cell, and on top where its middle is: not scrolled away nor under a fixed column).
const layoutOf = (locator) =>
  locator.evaluateAll((nodes) =>
    nodes.map((node) => {
      const range = document.createRange()
      range.selectNodeContents(node)
      const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size
      const box = range.getBoundingClientRect()
      const cell = node.closest('td').getBoundingClientRect()
      const top = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2)
      const seen = box.left >= cell.left - 0.5 && box.right <= cell.right + 0.5 && node.contains(top)
      return { text: node.innerText.trim(), lines, seen }
    }),
  )

describe('sidebar', () => {
  test('follows the host events and notifies joins and leaves', () =>
    withPage({}, async ({ fake, page }) => {
      fake.emit('HostJoinGroup', { ip: PEER, nick: 'peer-b', shareCount: '3' })
      await hostLink(page, PEER).waitFor()
      // A second join of a listed host neither notifies nor changes it.
      fake.emit('HostJoinGroup', { ip: PEER, nick: 'renamed', shareCount: '9' })
      fake.emit('FindHost', { ip: '192.0.2.30', nick: 'peer-c', shareCount: '1' })
      await hostLink(page, '192.0.2.30').waitFor()
      const entry = (ip) =>
        hostLink(page, ip).evaluate((a) =>
          ['host-nick', 'host-count'].map((test) => a.querySelector(`[data-test=${test}]`).innerText.trim()),
        )
      assert.deepEqual(await entry(PEER), ['peer-b', '3'])

      const steps = [
        ['DelShare', { ip: PEER, shareId: 5 }, PEER, ['peer-b', '2']],
        ['EditHostName', { ip: PEER, nick: '新名字' }, PEER, ['新名字', '2']],
        ['NewShareCount', { ip: PEER, nick: '新名字', shareCount: '4' }, PEER, ['新名字', '4']],
        ['FindHost', { ip: '192.0.2.30', nick: 'peer-c2', shareCount: '7' }, '192.0.2.30', ['peer-c2', '7']],
      ]
      for (const [name, payload, ip, expected] of steps) {
        fake.emit(name, payload)
        await until(async () => JSON.stringify(await entry(ip)) === JSON.stringify(expected))
      }
      // Events about unlisted hosts change nothing, and the list stays in name order: the
      // renamed host ("新名字") now comes after "peer-c2".
      fake.emit('DelShare', { ip: '192.0.2.99', shareId: 1 })
      fake.emit('EditHostName', { ip: '192.0.2.99', nick: 'ghost' })
      fake.emit('HostLeaveGroup', '192.0.2.99')
      fake.emit('LocalShareCount', 17)
      await until(async () => (await page.locator('[data-test=own-count]').innerText()).trim() === '17')
      assert.deepEqual(
        await page.locator('[data-test=host-entry]').evaluateAll((as) => as.map((a) => a.dataset.ip)),
        ['192.0.2.30', PEER],
      )

      fake.emit('HostLeaveGroup', PEER)
      await hostLink(page, PEER).waitFor({ state: 'detached' })
      await until(async () => (await readNotifications(page)).length === 2)
      await saveScreenshot(page, 'desktop_pages_fake-host_events')
      const titles = (await readNotifications(page)).map((n) => n.title).sort()
      assert.deepEqual(titles, ['主机上线通知', '主机下线通知'].sort())
      const messages = (await readNotifications(page)).map((n) => n.message).sort()
      assert.deepEqual(messages, [`主机：peer-b，ip地址：${PEER}，已上线`, `主机：新名字，ip地址：${PEER}，已下线`].sort())
    }))

  test('starts with the hosts the program knows already, quietly, without this computer', () =>
    withPage(
      {
        commands: seededHosts([
          { ip: SELF, nick: 'me', shareCount: '1', Sim: 1 },
          { ip: PEER, nick: 'peer-b', shareCount: '3', Sim: 1 },
          { ip: '192.0.2.30', nick: 'peer-c', shareCount: '0', Sim: 1 },
        ]),
      },
      async ({ fake, page }) => {
        await hostLink(page, '192.0.2.30').waitFor()
        assert.deepEqual(
          await page.locator('[data-test=host-entry]').evaluateAll((as) => as.map((a) => a.dataset.ip)),
          [PEER, '192.0.2.30'],
        )
        assert.match(await hostLink(page, PEER).innerText(), /peer-b\s*3/)
        assert.deepEqual(fake.callsOf('GetHostList'), [['']])
        // Events go on from there: a join of a listed host changes nothing, a leave removes it.
        fake.emit('HostJoinGroup', { ip: PEER, nick: 'renamed', shareCount: '9' })
        fake.emit('HostLeaveGroup', '192.0.2.30')
        await hostLink(page, '192.0.2.30').waitFor({ state: 'detached' })
        assert.match(await hostLink(page, PEER).innerText(), /peer-b\s*3/)
        const notes = await readNotifications(page)
        assert.deepEqual(notes.map((n) => n.title), ['主机下线通知'])
        await saveScreenshot(page, 'desktop_pages_fake-seeded_hosts')
      },
    ))

  test('searches hosts once, a second after the last key, and replaces the list', () =>
    withPage(
      {
        commands: {
          GetHostList: async (text) => ({
            result: text === 'lab' ? [{ ip: '192.0.2.40', nick: 'lab-pc', shareCount: '2', Sim: 1 }] : null,
          }),
        },
      },
      async ({ fake, page }) => {
        fake.emit('FindHost', { ip: PEER, nick: 'peer-b', shareCount: '3' })
        await hostLink(page, PEER).waitFor()
        await page.locator('input[data-test=host-search]').pressSequentially('lab', { delay: 80 })
        await hostLink(page, '192.0.2.40').waitFor()
        // The first call is the sidebar's seed when it was made.
        assert.deepEqual(fake.callsOf('GetHostList'), [[''], ['lab']])
        assert.equal(await hostLink(page, PEER).count(), 0, 'the result replaces the list')
        // An empty answer empties the list.
        await page.locator('input[data-test=host-search]').fill('')
        await hostLink(page, '192.0.2.40').waitFor({ state: 'detached' })
        assert.deepEqual(fake.callsOf('GetHostList'), [[''], ['lab'], ['']])
      },
    ))

  test('sorts hosts by name, then address, and shows the address beside a name two share', () =>
    withPage(
      {
        commands: seededHosts([
          { ip: '192.0.2.11', nick: 'vm', shareCount: '0', Sim: 1 },
          { ip: '192.0.2.9', nick: 'vm', shareCount: '0', Sim: 1 },
          { ip: '192.0.2.2', nick: 'zeta', shareCount: '0', Sim: 1 },
          { ip: '192.0.2.50', nick: 'alpha', shareCount: '0', Sim: 1 },
        ]),
      },
      async ({ page }) => {
        await hostLink(page, '192.0.2.50').waitFor()
        const entries = await page.locator('[data-test=host-entry]').evaluateAll((as) =>
          as.map((a) => [a.dataset.ip, a.querySelector('[data-test=host-nick-address]')?.textContent ?? '']),
        )
        assert.deepEqual(entries, [
          ['192.0.2.50', ''],
          ['192.0.2.9', '192.0.2.9'],
          ['192.0.2.11', '192.0.2.11'],
          ['192.0.2.2', ''],
        ])
        await saveScreenshot(page, 'desktop_pages_fake-same_names')
      },
    ))

  test('checks the address before looking a host up', () =>
    withPage(
      {
        commands: {
          AddHost: async (ip) => (ip === '010.0.2.007' || ip === 'fe80::1' ? { result: null } : { error: 'timeout' }),
        },
      },
      async ({ fake, page }) => {
        const cases = [
          ['192.0.2.256', 'ip地址格式错误', '您输入的ip地址不正确，请重新输入'],
          ['velmo-pc', 'ip地址格式错误', '您输入的ip地址不正确，请重新输入'],
          ['192.0.2.77', '主机不存在', '未找到共享主机：192.0.2.77'],
          ['010.0.2.007', null, null],
          ['fe80::1', null, null],
        ]
        for (const [address, title, message] of cases) {
          // Each round ends with the panel closed: by the box's click outside it, or by success.
          await page.locator('input[data-test=add-host-input]').waitFor({ state: 'hidden' }).catch(() => {})
          await page.locator('[data-test=add-host]').click()
          await page.locator('input[data-test=add-host-input]').waitFor({ state: 'visible' })
          await page.locator('input[data-test=add-host-input]').fill(address)
          await page.locator('input[data-test=add-host-input]').press('Enter')
          if (title) {
            assert.deepEqual(await readMessageBox(page), { title, message }, address)
            await closeMessageBox(page)
          } else {
            await until(() => fake.callsOf('AddHost').some(([ip]) => ip === address))
          }
        }
        assert.deepEqual(fake.callsOf('AddHost'), [['192.0.2.77'], ['010.0.2.007'], ['fe80::1']])
      },
    ))

  test('spins the refresh icon until SyncHost answers and reports its failure', () =>
    withPage({}, async ({ fake, page }) => {
      let release
      fake.setCommand('SyncHost', () => new Promise((ok) => (release = () => ok({ error: 'send failed' }))))
      await page.locator('[data-test=refresh-hosts]').click()
      await page.locator('[data-test=refresh-hosts][data-busy="1"]').waitFor()
      // Busy: further clicks do nothing.
      await page.locator('[data-test=refresh-hosts]').click({ force: true })
      assert.equal(fake.callsOf('SyncHost').length, 1)
      release()
      assert.deepEqual(await readMessageBox(page), { title: '同步远程主机数据错误', message: 'send failed' })
      await page.locator('[data-test=refresh-hosts][data-busy="0"]').waitFor()
    }))

  test('fetches a fresh phone link every time the QR panel opens', () =>
    withPage({}, async ({ fake, page }) => {
      const links = []
      // The page draws the link the program gives, as it is: the program builds it.
      const given = []
      fake.setCommand('GetPhoneLinks', async () => {
        given.push(`http://${SELF}:35287/#/mobileShare?sign=${randomBytes(16).toString('hex')}&time=${Math.floor(Date.now() / 1000)}`)
        return { result: [{ adapter: 'eth0', ip: SELF, link: given.at(-1) }] }
      })
      for (let i = 0; i < 2; i++) {
        const before = fake.callsOf('GetPhoneLinks').length
        await page.locator('[data-test=own-entry]').hover()
        await until(() => fake.callsOf('GetPhoneLinks').length > before)
        const qr = page.locator('[data-test=qr-panel] [data-test=qr-code]')
        await qr.waitFor({ state: 'visible' })
        await until(async () => !links.includes(await qr.getAttribute('data-link')))
        links.push(await qr.getAttribute('data-link'))
        assert.equal(links.at(-1), given.at(-1))
        const box = await qr.boundingBox()
        assert.deepEqual([box.width, box.height], [240, 240])
        await qr.locator('svg').first().waitFor()
        if (i === 0) await saveScreenshot(page, 'desktop_pages_fake-qr')
        await page.locator('[data-test=history-link]').hover()
        await page.locator('[data-test=qr-panel]').waitFor({ state: 'hidden' })
      }
      for (const link of links) {
        assert.match(link, new RegExp(`^http://${SELF.replaceAll('.', '\\.')}:35287/#/mobileShare\\?sign=[0-9a-f]{32}&time=\\d+$`))
      }
      assert.notEqual(links[0], links[1])
      const panel = await page.locator('[data-test=qr-panel]').innerText()
      assert.match(panel, /扫码互传/)
    }))

  test('a host without a LAN address says why when the QR panel opens, not at start', () =>
    withPage({ commands: { GetPhoneLinks: async () => ({ error: '未获取到本机局域网IP地址，手机无法打开链接。', kind: 'unreachable' }) } }, async ({ fake, page }) => {
      await until(() => fake.callsOf('GetPhoneLinks').length > 0)
      await page.locator('[data-test=own-link]').waitFor()
      // Give a box time to show before declaring that none did.
      await page.waitForTimeout(500)
      assert.equal(await page.locator('.el-message-box').count(), 0, 'no box at start')
      await page.locator('[data-test=own-entry]').hover()
      // The panel opens without a code; the box over it (which takes the pointer off the entry,
      // so the panel may close behind it) says why.
      await page.locator('[data-test=qr-panel]').waitFor({ state: 'visible' })
      assert.equal(await page.locator('[data-test=qr-panel] [data-test=qr-code]').count(), 0)
      assert.deepEqual(await readMessageBox(page), { title: '获取二维码错误', message: '未获取到本机局域网IP地址，手机无法打开链接。' })
    }))

  test('renames in place: Enter saves and stays, leaving saves and shows the nick', () =>
    withPage({}, async ({ fake, page }) => {
      await page.locator('[data-test=own-nick]').click()
      const input = page.locator('input[data-test=own-nick-input]')
      await input.waitFor()
      assert.equal(await input.evaluate((el) => el === document.activeElement), true)
      await input.fill('新电脑')
      await input.press('Enter')
      await until(() => fake.callsOf('EditHostName').length === 1)
      assert.equal(await input.isVisible(), true)
      await page.locator('[data-test=history-link]').click()
      await page.locator('[data-test=own-nick]').waitFor()
      assert.deepEqual(fake.callsOf('EditHostName'), [['新电脑'], ['新电脑']])
      assert.equal((await page.locator('[data-test=own-nick]').innerText()).trim(), '新电脑')

      fake.setCommand('EditHostName', async () => ({ error: '电脑名称不能为空。' }))
      await page.locator('[data-test=own-rename]').click()
      await page.locator('input[data-test=own-nick-input]').fill('')
      await page.locator('input[data-test=own-nick-input]').press('Enter')
      assert.deepEqual(await readMessageBox(page), { title: '修改电脑名称错误', message: '电脑名称不能为空。' })
    }))
})

describe('own share page', () => {
  test('shows the own buttons, the expiry texts and no download buttons', () =>
    withPage({ commands: listCommands() }, async ({ fake, page }) => {
      const rows = await readRows(page, 'share-table')
      assert.deepEqual(
        rows.map((r) => [r.title, r.cells[2], r.cells[3], r.cells[4]]),
        [
          ['plan.docx', '.docx', '永久有效', '1.50 KB'],
          ['movie.mp4', '.mp4', '2小时', '1.00 MB'],
          ['old.txt', '.txt', '已过期', '1.00 KB'],
        ],
      )
      assert.equal(await page.locator('[data-test=add-share]').count(), 1)
      assert.equal(await page.locator('[data-test=delete-selected]').count(), 1)
      assert.equal(await page.locator('[data-test=send-files]').count(), 0)
      assert.equal(await page.locator('[data-test=state-button]').count(), 0)
      assert.equal(await page.locator('[data-test=open-file]').count(), 3)
      assert.deepEqual(fake.callsOf('GetShareList')[0], [SELF, '', [], 15, 0])
      assert.ok(fake.callsOf('GetShareExt').some(([ip]) => ip === SELF), 'types of the shown host')
      await saveScreenshot(page, 'desktop_pages_fake-own_list')
    }))

  test("shares a folder chosen in the page's picker, lists it, and stops sharing it from its tag", () => {
    const folders = []
    const commands = listCommands({
      GetShareFolders: async () => ({ result: [...folders] }),
      AddShareFolder: async (folder) => {
        folders.push(folder)
        return { result: [] }
      },
      RemoveShareFolder: async (folder) => {
        folders.splice(folders.indexOf(folder), 1)
        return { result: null }
      },
    })
    return withPage({ commands }, async ({ fake, page }) => {
      assert.equal(await page.locator('[data-test=shared-folders]').count(), 0, 'no folder shared yet')
      await page.locator('button[data-test=add-folder]').click()
      const shown = await waitForPicker(page)
      assert.equal(shown.kind, 'choose-folder')
      await page.locator('[data-test=picker-entry][data-name=incoming]').click()
      await page.locator(`[data-test=picker][data-folder="${join(root, 'incoming')}"][data-loading="0"]`).waitFor()
      await page.locator('button[data-test=picker-confirm]').click()
      const tag = page.locator(`[data-test=shared-folder][data-folder="${join(root, 'incoming')}"]`)
      await tag.waitFor()
      assert.deepEqual(fake.callsOf('AddShareFolder'), [[join(root, 'incoming')]])
      await saveScreenshot(page, 'desktop_pages_fake-shared_folder')

      await tag.locator('.el-tag__close').click()
      await page.locator('[data-test=shared-folders]').waitFor({ state: 'detached' })
      assert.deepEqual(fake.callsOf('RemoveShareFolder'), [[join(root, 'incoming')]])
    })
  })

  test('the expiry editor starts at 1 小时 every time and sends texts', () =>
    withPage({ commands: listCommands() }, async ({ fake, page }) => {
      await readRows(page, 'share-table')
      const editor = page.locator('[data-test=expiry-editor]').filter({ visible: true })
      for (const [amount, unit] of [
        ['5', '天'],
        ['1', '永久'],
      ]) {
        await rowOf(page, 'share-table', 'movie.mp4').locator('[data-test=expiry]').click()
        await editor.waitFor()
        assert.equal(await editor.locator('[data-test=expiry-amount] input').inputValue(), '1')
        assert.equal(await editor.locator('[data-test=expiry-unit] .el-select__placeholder').innerText(), '小时')
        await editor.locator('[data-test=expiry-amount] input').fill(amount)
        await editor.locator('[data-test=expiry-unit]').click()
        const choice = page.locator('.el-select-dropdown__item', { hasText: unit }).filter({ visible: true })
        await choice.waitFor()
        if (unit === '天') await saveScreenshot(page, 'desktop_pages_fake-expiry_units')
        await choice.click()
        await editor.locator('[data-test=expiry-save]').click()
        await editor.waitFor({ state: 'hidden' })
      }
      assert.deepEqual(fake.callsOf('EditShare'), [
        ['102', '天', '5'],
        ['102', '永久', '1'],
      ])
    }))

  test('deletes the selected rows behind the confirm pop-up; a cancelled picker shows nothing', () =>
    withPage({ commands: listCommands() }, async ({ fake, page }) => {
      await readRows(page, 'share-table')
      const button = page.locator('[data-test=delete-selected]')
      assert.equal(await button.isDisabled(), true)
      for (const title of ['plan.docx', 'old.txt']) {
        await rowOf(page, 'share-table', title).locator('.el-checkbox').click()
      }
      assert.equal(await button.isDisabled(), false)
      await button.click()
      // "取消" does nothing.
      const popup = page.locator('.el-popconfirm').filter({ visible: true })
      await popup.locator('button', { hasText: '取消' }).click()
      await popup.waitFor({ state: 'hidden' })
      assert.deepEqual(fake.callsOf('DelShare'), [])
      await button.click()
      await confirmPopup(page)
      await until(() => fake.callsOf('DelShare').length === 1)
      assert.deepEqual(fake.callsOf('DelShare'), [[['101', '103']]])

      await page.locator('[data-test=add-share]').click()
      const { cancelPicker } = await import('./helpers.mjs')
      await cancelPicker(page)
      await until(() => fake.answers.length === 1)
      await page.waitForTimeout(300)
      assert.equal(await page.locator('.el-message-box').count(), 0)
    }))

  test('pages count from 0 and a missing total empties the table', () => {
    let gone = false
    return withPage(
      {
        commands: {
          GetShareList: async () => (gone ? { result: { downLoadHistory: null } } : page15(ownRows(), 40)),
        },
      },
      async ({ fake, page }) => {
        await readRows(page, 'share-table')
        assert.deepEqual(fake.callsOf('GetShareList'), [[SELF, '', [], 15, 0]])
        await page.locator('[data-test=pager] .el-pager li', { hasText: /^2$/ }).click()
        await until(() => fake.callsOf('GetShareList').length === 2)
        assert.deepEqual(fake.callsOf('GetShareList')[1], [SELF, '', [], 15, 1])
        // Every share removed: the next list has no total.
        gone = true
        fake.emit('DelShare', { ip: SELF, shareId: 101 })
        await until(async () => (await readRows(page, 'share-table')).length === 0)
        assert.match(await page.locator('[data-test=pager]').innerText(), /共 0 条/)
      },
    )
  })

  test('notifies a new share of another host without listing it', () =>
    withPage({ commands: listCommands() }, async ({ fake, page }) => {
      await readRows(page, 'share-table')
      fake.emit('NewShare', record(share(301, 'peer-new.txt', { ip: PEER }), { ip: PEER, title: 'peer-new.txt' }))
      await until(async () => (await readNotifications(page)).length === 1)
      assert.deepEqual(await readNotifications(page), [{ title: '新增共享文件', message: '新增共享文件：peer-new.txt' }])
      assert.equal((await readRows(page, 'share-table')).length, 3)
    }))
})

describe("another host's share page", () => {
  test('a host added by address can be forgotten from its page; other hosts offer nothing of the kind', () =>
    withPage(
      { commands: listCommands({ GetRememberedHosts: async () => ({ result: [PEER] }) }) },
      async ({ fake, page }) => {
        fake.emit('FindHost', { ip: '192.0.2.30', nick: 'peer-c', shareCount: '0' })
        await hostLink(page, '192.0.2.30').click()
        await page.locator('[data-test=share-view][data-host="192.0.2.30"]').waitFor()
        await until(() => fake.callsOf('GetRememberedHosts').length >= 1)
        assert.equal(await page.locator('[data-test=forget-host]').count(), 0)

        fake.emit('FindHost', { ip: PEER, nick: 'peer-b', shareCount: '2' })
        await hostLink(page, PEER).click()
        await page.locator('[data-test=forget-host]').waitFor()
        await saveScreenshot(page, 'desktop_pages_fake-forget_host')
        await page.locator('[data-test=forget-host]').click()
        await until(() => fake.callsOf('ForgetHost').length === 1)
        assert.deepEqual(fake.callsOf('ForgetHost'), [[PEER]])
        await page.locator('[data-test=forget-host]').waitFor({ state: 'detached' })
      },
    ))

  test('downloads, follows the task events and stops', () =>
    withPage(
      {
        commands: listCommands({
          DownLoad: async (rec, address, mode) => ({ result: { ...rec, historyId: 99, status: 1 } }),
        }),
      },
      async ({ fake, page }) => {
        fake.emit('FindHost', { ip: PEER, nick: 'peer-b', shareCount: '2' })
        await hostLink(page, PEER).click()
        await page.locator(`[data-test=share-view][data-host="${PEER}"][data-self="0"]`).waitFor()
        const rows = await readRows(page, 'share-table')
        assert.deepEqual(rows.map((r) => r.title), ['a.zip', 'b.iso'])
        assert.equal(await page.locator('[data-test=send-files]').count(), 1)
        assert.equal(await page.locator('[data-test=add-share]').count(), 0)
        assert.equal(await page.locator('[data-test=delete-selected]').count(), 0)
        assert.equal(rows[1].cells[3], '1分钟')

        const a = rowOf(page, 'share-table', 'a.zip')
        await a.locator('[data-test=state-button]', { hasText: '下载' }).click()
        await until(() => fake.callsOf('DownLoad').length === 1)
        const [rec, address, mode] = fake.callsOf('DownLoad')[0]
        assert.deepEqual([rec.share.shareId, address, mode], [201, PEER, 'start'])
        await rowOf(page, 'share-table', 'b.iso').locator('[data-test=state-button]', { hasText: '继续下载' }).click()
        await until(() => fake.callsOf('DownLoad').length === 2)
        assert.deepEqual(fake.callsOf('DownLoad')[1].slice(1), [PEER, 'continue'])

        const running = record(share(201, 'a.zip', { ip: PEER }), { historyId: 99, status: 3, finish: 1000, size: 5000 })
        fake.emit('DownLoadTaskEvent', { downLoadHistory: running, err: '', signal: 0 })
        await a.locator('[data-test=state-button][data-action=stop][data-busy="1"]', { hasText: '停止' }).waitFor()
        await a.locator('[data-test=state-button]').hover()
        const tip = page.locator('[data-test=state-tip]').filter({ visible: true, hasText: '下载中' })
        await tip.waitFor()
        assert.match(await tip.innerText(), /下载中[\s\S]*20%/)
        // The row itself shows the percentage; speed and time left once the program sends them.
        assert.equal(await a.locator('[data-test=transfer]').innerText(), '20%')
        fake.emit('DownLoadTaskEvent', { downLoadHistory: { ...running, finish: 2500 }, err: null, signal: 0, speed: 1536, secondsLeft: 2 })
        await a.locator('[data-test=transfer-speed]', { hasText: '1.50 KB/s' }).waitFor()
        assert.deepEqual(await transferTexts(a), ['50%', '剩余 0:02', '1.50 KB/s'])
        assert.equal(await a.locator('[data-test=state-button]').innerText(), '停止')
        await saveScreenshot(page, 'desktop_pages_fake-remote_running')
        await a.locator('[data-test=state-button]').click()
        await until(() => fake.callsOf('DownLoadTaskStop').length === 1)
        assert.deepEqual(fake.callsOf('DownLoadTaskStop'), [[201]])

        // An event for a share not in the table changes nothing.
        fake.emit('DownLoadTaskEvent', { downLoadHistory: record(share(999, 'x', { ip: PEER }), { status: 2 }) })
        fake.emit('DownLoadTaskEvent', { downLoadHistory: { ...running, status: 2, finish: 5000, localPath: '/dl/a.zip' } })
        await a.locator('[data-test=open-file]').waitFor()
        assert.equal(await a.locator('[data-test=transfer]').count(), 0)
        assert.equal((await readRows(page, 'share-table')).length, 2)
        await a.locator('[data-test=open-file] button').first().click()
        await until(() => fake.callsOf('OpenFile').length === 1)
        assert.deepEqual(fake.callsOf('OpenFile'), [[99, '/dl/a.zip']])
      },
      `#/share?ip=${PEER}&isSelf=0`,
    ))

  // The open commands say what could not be opened and why; the box's title names the action
  // and its message gives that text once.
  const openFailures = [
    ['OpenFile', 'a file that is gone', { error: '本地文件已被删除，请重新下载。', kind: 'not_found' }, '打开文件错误'],
    ['OpenFile', 'no opener', { error: '无法打开文件 /dl/a.zip：没有可用的打开程序', kind: 'unavailable', code: 'no_opener' }, '打开文件错误'],
    ['OpenDir', 'a failed opener', { error: '无法打开文件夹 /dl：打开程序运行失败', kind: 'other', code: 'opener_failed' }, '打开文件夹错误'],
  ]
  for (const [command, what, reply, title] of openFailures) {
    test(`a failed ${command} (${what}) names the action as title, shows the reason once and reloads`, () =>
      withPage(
        {
          commands: listCommands({
            [command]: async () => reply,
            GetShareList: async () =>
              page15([record(share(201, 'a.zip', { ip: PEER }), { historyId: 5, status: 2, finish: 1, size: 1, localPath: '/dl/a.zip' })]),
          }),
        },
        async ({ fake, page }) => {
          const open = rowOf(page, 'share-table', 'a.zip').locator('[data-test=open-file]')
          if (command === 'OpenFile') {
            await open.locator('button').first().click()
          } else {
            await open.locator('.el-dropdown__caret-button').click()
            await page.locator('[data-test=open-dir]').filter({ visible: true }).click()
          }
          await until(() => fake.callsOf(command).length === 1)
          assert.deepEqual(fake.callsOf(command), [[5, '/dl/a.zip']])
          const box = await readMessageBox(page)
          assert.deepEqual(box, { title, message: reply.error })
          assert.notEqual(box.title, box.message)
          if (reply.code === 'no_opener') await saveScreenshot(page, 'desktop_pages_fake-open_failed')
          await closeMessageBox(page)
          await until(() => fake.callsOf('GetShareList').length === 2)
        },
        `#/share?ip=${PEER}&isSelf=0`,
      ))
  }

  test('sends files to /upload with signed headers; a failed file can be removed', async (t) => {
    // The other host's API server, on loopback: one file is taken, the other refused.
    const received = []
    const api = createServer((req, res) => {
      const cors = {
        'Access-Control-Allow-Origin': '*',
        'Access-Control-Allow-Headers': 'sign, kivra-client-time, content-type',
        'Access-Control-Allow-Methods': 'POST, OPTIONS',
      }
      if (req.method === 'OPTIONS') return res.writeHead(204, cors).end()
      const chunks = []
      req.on('data', (c) => chunks.push(c))
      req.on('end', () => {
        const body = Buffer.concat(chunks).toString('latin1')
        received.push({ url: req.url, sign: req.headers.sign, time: req.headers['kivra-client-time'], client: req.headers['kivra-client'], body })
        const refused = body.includes('filename="two.bin"') && received.filter((r) => r.body.includes('two.bin')).length === 1
        res.writeHead(200, { ...cors, 'Content-Type': 'application/json' })
        res.end(JSON.stringify(refused ? { code: 1, msg: '电脑硬盘空间不足。', data: null } : { code: 0, msg: '', data: null }))
      })
    })
    const listening = await new Promise((ok) => {
      api.once('error', () => ok(false))
      api.listen(35286, '127.0.0.1', () => ok(true))
    })
    if (!listening) return t.skip('port 35286 on loopback is taken')
    try {
      await withPage(
        { commands: listCommands() },
        async ({ page }) => {
          const chooser = page.locator('input[data-test=send-chooser]')
          await chooser.setInputFiles([join(root, 'one.txt'), join(root, 'two.bin')])
          const panel = page.locator('[data-test=send-panel]')
          await panel.waitFor({ state: 'visible' })
          assert.deepEqual(await panel.locator('[data-test=send-name]').allInnerTexts(), ['one.txt', 'two.bin'])
          assert.match(await panel.innerText(), /2\.93 KB/)
          await saveScreenshot(page, 'desktop_pages_fake-send_panel')
          await panel.locator('[data-test=send-start]').click()
          assert.deepEqual(await readMessageBox(page), { title: '发送文件错误', message: '电脑硬盘空间不足。' })
          await closeMessageBox(page)
          await panel.locator('[data-test=send-progress][data-phase=failed]').waitFor()
          await panel.locator('[data-test=send-progress][data-phase=done]').waitFor()
          // Nothing in flight: the panel leaves the sending state; the failed file is at 0.
          await page.locator('[data-test=send-panel][data-sending="0"]').waitFor()
          assert.match(await panel.locator('[data-test=send-progress][data-phase=failed]').innerText(), /^0%$/)
          // Retrying it succeeds (the refusal was one-off); the panel then closes by itself.
          await panel.locator('[data-test=send-retry]').click()
          await panel.waitFor({ state: 'hidden' })
        },
        `#/share?ip=127.0.0.1&isSelf=0`,
      )
      assert.equal(received.length, 3)
      for (const r of received) {
        assert.equal(r.url, '/upload')
        assert.match(r.sign, /^[0-9a-f]{32}$/)
        assert.match(r.time, /^\d+$/)
        assert.equal(r.client, undefined, 'no kivra-client header')
        assert.match(r.body, /name="lastModified"\r\n\r\n\d+\r\n/)
      }
      assert.ok(received.some((r) => r.body.includes('filename="one.txt"') && r.body.includes('\r\n\r\none\r\n')))
    } finally {
      api.closeAllConnections?.()
      await new Promise((ok) => api.close(ok))
    }
  })
})

describe('a running download at 800×600', () => {
  const SIZE = 500 * 1024 * 1024
  const big = () => record(share(301, 'big.iso', { ip: PEER, size: SIZE }), { historyId: 31, title: 'big.iso', ext: '.iso', ip: PEER })
  // The widest figures a row shows: 500.00 MB/s and more than an hour left.
  const running = () => ({
    downLoadHistory: { ...big(), status: 3, finish: SIZE * 0.4, size: SIZE },
    err: null,
    signal: 0,
    speed: SIZE,
    secondsLeft: 3725,
  })

  test('host page, search results and history show percent, speed and time left in the row', () =>
    withPage(
      {
        commands: {
          GetShareList: async () => page15([big()]),
          GetHostShareList: async () => page15([big()]),
          GetShareExt: async () => ({ result: ['.iso'] }),
          GetHistoryList: async () => page15([{ ...big(), status: 4, finish: SIZE * 0.3, size: SIZE }]),
        },
      },
      async ({ fake, page }) => {
        await page.setViewportSize({ width: 800, height: 600 })
        fake.emit('FindHost', { ip: PEER, nick: 'peer-b', shareCount: '1' })
        const pages = [
          [
            'host',
            'share-table',
            async () => {
              await hostLink(page, PEER).click()
              await page.mouse.move(790, 590)  // away from the host's hover card
              await page.locator('.el-popper', { hasText: '主机信息' }).filter({ visible: true }).waitFor({ state: 'detached' }).catch(() => {})
            },
          ],
          [
            'search',
            'search-table',
            async () => {
              await page.locator('input[data-test=global-search]').fill('big')
              await page.locator('input[data-test=global-search]').press('Enter')
            },
          ],
          ['history', 'history-table', () => page.locator('[data-test=history-link]').click()],
        ]
        for (const [name, table, open] of pages) {
          await open()
          const row = rowOf(page, table, 'big.iso')
          await row.waitFor()
          assert.equal(await row.locator('[data-test=transfer]').count(), 0, `${name}: nothing before the download runs`)
          fake.emit('DownLoadTaskEvent', running())
          await row.locator('[data-test=state-button][data-action=stop]', { hasText: '停止' }).waitFor()
          await row.locator('[data-test=transfer-speed]').waitFor()
          assert.deepEqual(await transferTexts(row), ['40%', '剩余 1:02:05', '500.00 MB/s'], name)
          // The figures are in view, each on one line; the size never wraps (at this width the
          // middle columns may scroll under the actions column, which stays in view).
          const figureNodes = row.locator('[data-test=transfer-percent], [data-test=transfer-left], [data-test=transfer-speed]')
          // The table lays its fixed column out again after a row changes: wait for it to settle.
          await until(async () => (await layoutOf(figureNodes)).every((f) => f.seen), 5000).catch(() => {})
          const figures = await layoutOf(figureNodes)
          assert.deepEqual(
            figures.map((f) => [f.text, f.lines, f.seen]),
            [
              ['40%', 1, true],
              ['剩余 1:02:05', 1, true],
              ['500.00 MB/s', 1, true],
            ],
            name,
          )
          const [size] = await layoutOf(row.locator('td .cell:text-is("500.00 MB")'))
          assert.equal(size?.lines, 1, `${name}: ${JSON.stringify(size)}`)
          await saveScreenshot(page, `desktop_pages_fake-running_800x600_${name}`)
        }
      },
      `#/share?ip=${PEER}&isSelf=0`,
    ))
})

describe('stopped and failed rows at 800×600', () => {
  const row = (shareId, title, extra) =>
    record(share(shareId, title, { ip: PEER, size: 4000 }), { historyId: shareId, title, ext: title.slice(title.indexOf('.')), ip: PEER, finish: 1000, size: 4000, ...extra })
  // title, status, reason, the button's text, the reason's text beside it
  const cases = [
    ['gone.iso', 5, 'hostGone', '重新下载', '对方主机已离开或无法连接'],
    ['changed.zip', 7, 'fileChanged', '重新下载', '文件已在对方主机上更改或删除'],
    ['full.bin', 5, 'diskFull', '重新下载', '磁盘空间不足'],
    ['locked.txt', 5, 'noPermission', '重新下载', '没有权限写入保存位置'],
    ['paused.mp4', 4, 'stopped', '继续下载', '已手动停止'],
    ['odd.dat', 5, '', '重新下载', ''],
  ]

  test('the history says why each one stopped, and a task event that fails a row shows its reason', () =>
    withPage(
      {
        commands: {
          GetHistoryList: async () =>
            page15([...cases.map(([title, status, reason], i) => row(401 + i, title, { status, reason })), row(420, 'live.iso', { status: 3 })]),
        },
      },
      async ({ fake, page }) => {
        await page.setViewportSize({ width: 800, height: 600 })
        await page.locator('[data-test=history-link]').click()
        for (const [title, , reason, button, text] of cases) {
          const r = rowOf(page, 'history-table', title)
          await r.waitFor()
          assert.equal(await r.locator('[data-test=state-button]').innerText(), button, title)
          assert.deepEqual(await r.locator('[data-test=reason]').allInnerTexts(), text ? [text] : [], title)
          if (text) assert.equal(await r.locator('[data-test=reason]').getAttribute('data-reason'), reason)
        }
        const live = rowOf(page, 'history-table', 'live.iso')
        assert.equal(await live.locator('[data-test=reason]').count(), 0, 'a running row has no reason')
        // Its host goes away: the event's record carries the reason.
        fake.emit('DownLoadTaskEvent', {
          downLoadHistory: { ...row(420, 'live.iso', { status: 5, reason: 'hostGone' }) },
          err: '获取下载文件头信息错误。',
          signal: 0,
          speed: 0,
          secondsLeft: -1,
          reason: 'hostGone',
        })
        await live.locator('[data-test=reason]', { hasText: '对方主机已离开或无法连接' }).waitFor()
        assert.equal(await live.locator('[data-test=state-button]').innerText(), '重新下载')
        // The reason is in view beside the button, not under the fixed column's edge.
        const [seen] = await layoutOf(live.locator('[data-test=reason]'))
        assert.equal(seen.seen, true, JSON.stringify(seen))
        await saveScreenshot(page, 'desktop_pages_fake-history_reasons_800x600')
        // Queued again: the reason goes.
        fake.emit('DownLoadTaskEvent', {
          downLoadHistory: row(420, 'live.iso', { status: 1 }),
          err: null,
          signal: 0,
          speed: 0,
          secondsLeft: -1,
          reason: '',
        })
        await live.locator('[data-test=reason]').waitFor({ state: 'detached' })
      },
    ))
})

describe('search results and history', () => {
  test('a header search opens the results and a second one reloads them in place', () =>
    withPage(
      {
        commands: {
          GetHostShareList: async (title) => page15(title === 'zip' ? [peerRows()[0]] : peerRows(), title === 'zip' ? 1 : 2),
          GetShareExt: async () => ({ result: ['.zip', '.iso'] }),
          GetHostList: async () => ({ result: [{ ip: PEER, nick: 'peer-b', shareCount: '2', Sim: 1 }] }),
        },
      },
      async ({ fake, page }) => {
        await hostLink(page, PEER).waitFor()
        await page.locator('input[data-test=global-search]').fill('iso')
        await page.locator('input[data-test=global-search]').press('Enter')
        await page.locator('[data-test=search-view][data-title=iso]').waitFor()
        assert.deepEqual(fake.callsOf('GetHostShareList')[0], ['iso', [], 15, 0])
        assert.equal((await readRows(page, 'search-table')).length, 2)
        // Results of several hosts say whose each is.
        assert.deepEqual(await page.locator('[data-test=row-host]').allInnerTexts(), [`peer-b (${PEER})`, `peer-b (${PEER})`])
        const view = await page.locator('[data-test=search-view]').elementHandle()
        await page.locator('[data-test=global-types]').click()
        await page.locator('.el-select-dropdown__item', { hasText: '.zip' }).filter({ visible: true }).click()
        await page.locator('input[data-test=global-search]').fill('zip')
        await page.locator('[data-test=global-search-button]').click()
        await page.locator('[data-test=search-view][data-title=zip]').waitFor()
        await until(async () => (await readRows(page, 'search-table')).length === 1)
        assert.deepEqual(fake.callsOf('GetHostShareList').at(-1), ['zip', ['.zip'], 15, 0])
        assert.equal(await view.evaluate((el) => el.isConnected), true, 'the same page reloaded in place')
        assert.equal(await page.locator('[data-test=pager] .el-pagination__jump').count(), 1)
        assert.match(new URL(page.url()).hash, /^#\/host\/share\?title=zip&ext=\.zip$/)
        await saveScreenshot(page, 'desktop_pages_fake-search')
      },
    ))

  test('the history tabs list downloads and received files', () =>
    withPage(
      {
        commands: {
          GetHistoryList: async (title, ext, kind) =>
            kind
              ? page15([record(share(201, 'a.zip', { ip: PEER }), { historyId: 11, title: 'a.zip', ext: '.zip', ip: PEER, status: 5, finish: 10, size: 40 })])
              : page15([record({ shareId: 0 }, { historyId: 12, title: 'photo.jpg', ext: '.jpg', ip: '192.0.2.77', status: 2, finish: 9, size: 9, localPath: '/share/photo.jpg' })]),
        },
      },
      async ({ fake, page }) => {
        await page.locator('[data-test=history-link]').click()
        let rows = await readRows(page, 'history-table')
        assert.deepEqual(fake.callsOf('GetHistoryList')[0], ['', [], 1, 15, 0])
        assert.deepEqual(rows[0].cells.slice(1, 6), ['a.zip', PEER, '.zip', '25%', '40.00 B'])
        assert.equal(await page.locator('[data-test=state-button]', { hasText: '重新下载' }).count(), 1)
        await page.locator('.el-tabs__item', { hasText: '其他主机上传' }).click()
        await until(() => fake.callsOf('GetHistoryList').length === 2)
        assert.deepEqual(fake.callsOf('GetHistoryList')[1], ['', [], 0, 15, 0])
        await until(async () => (await readRows(page, 'history-table'))[0]?.title === 'photo.jpg')
        rows = await readRows(page, 'history-table')
        assert.equal(rows[0].cells[2], '192.0.2.77')
        assert.equal(await page.locator('[data-test=state-button]').count(), 0)
        assert.equal(await page.locator('[data-test=open-file]').count(), 1)
        await saveScreenshot(page, 'desktop_pages_fake-history_upload')
        await rowOf(page, 'history-table', 'photo.jpg').locator('[data-test=delete-row]').click()
        await confirmPopup(page)
        await until(() => fake.callsOf('DelHistory').length === 1)
        assert.deepEqual(fake.callsOf('DelHistory'), [[['12']]])
      },
    ))
})

describe('received files arrive live', () => {
  const photo = record({ shareId: 0 }, { historyId: 12, title: 'photo.jpg', ext: '.jpg', ip: '192.0.2.77', status: 2, finish: 9, size: 9, localPath: '/share/photo.jpg' })
  const arrived = (historyId, title) =>
    record({ shareId: 0 }, { historyId, title, ext: title.slice(title.lastIndexOf('.')), ip: '192.0.2.78', status: 2, finish: 2048, size: 2048, localPath: `/share/${title}` })

  test('an UploadReceived event puts the file on top of the received tab without a reload', () =>
    withPage(
      {
        commands: {
          GetHistoryList: async (title, ext, kind) => (kind ? page15([]) : page15([photo])),
        },
      },
      async ({ fake, page }) => {
        await page.locator('[data-test=history-link]').click()
        await until(() => fake.callsOf('GetHistoryList').length === 1)
        // The downloads tab is not the received tab: the event leaves it alone.
        fake.emit('UploadReceived', arrived(40, 'early.txt'))
        await page.locator('.el-tabs__item', { hasText: '其他主机上传' }).click()
        await until(async () => (await readRows(page, 'history-table'))[0]?.title === 'photo.jpg')
        assert.deepEqual(
          (await readRows(page, 'history-table')).map((r) => r.title),
          ['photo.jpg'],
        )
        const loads = fake.callsOf('GetHistoryList').length

        fake.emit('UploadReceived', arrived(41, '笔记.txt'))
        fake.emit('UploadReceived', arrived(42, 'scan.pdf'))
        await until(async () => (await readRows(page, 'history-table')).length === 3)
        const rows = await readRows(page, 'history-table')
        assert.deepEqual(
          rows.map((r) => r.title),
          ['scan.pdf', '笔记.txt', 'photo.jpg'],
        )
        assert.deepEqual(rows[0].cells.slice(1, 6), ['scan.pdf', '192.0.2.78', '.pdf', '100%', '2.00 KB'])
        assert.equal(fake.callsOf('GetHistoryList').length, loads, 'the rows came from the events alone')
        assert.match(await page.locator('[data-test=pager] .el-pagination__total').innerText(), /共 3 条/)
        await saveScreenshot(page, 'desktop_pages_fake-history_upload_live')
      },
    ))
})

// Which sidebar entries are highlighted, by their data-test (a host by its address).
async function highlighted(page) {
  return page
    .locator('[data-test=sidebar] [data-active="1"]')
    .evaluateAll((nodes) => nodes.map((n) => (n.dataset.test === 'host-entry' ? n.dataset.ip : n.dataset.test)))
}

describe('settings and page faults', () => {
  test('the settings view shows, picks and saves the download folder and the download count', () =>
    withPage({}, async ({ fake, page }) => {
      await page.locator('[data-test=settings-link]').click()
      await page.locator('[data-test=settings-view][data-loading="0"]').waitFor()
      const folderInput = page.locator('input[data-test=settings-folder]')
      const routinesInput = page.locator('[data-test=settings-routines] input')
      assert.equal(await folderInput.inputValue(), root)
      assert.equal(await routinesInput.inputValue(), '3')
      assert.equal(await page.locator('button[data-test=settings-save]').isDisabled(), true)

      // The page's picker chooses a folder; it starts in the one shown and never asks the program.
      await page.locator('button[data-test=settings-folder-pick]').click()
      const shown = await waitForPicker(page)
      assert.deepEqual([shown.kind, shown.folder], ['choose-folder', root])
      await page.locator('[data-test=picker-entry][data-name=incoming]').click()
      await page.locator(`[data-test=picker][data-folder="${join(root, 'incoming')}"][data-loading="0"]`).waitFor()
      await saveScreenshot(page, 'desktop_pages_fake-settings_picker')
      await page.locator('button[data-test=picker-confirm]').click()
      await page.locator('[data-test=picker]').waitFor({ state: 'detached' })
      assert.equal(await folderInput.inputValue(), join(root, 'incoming'))
      assert.deepEqual(fake.answers, [])

      await routinesInput.fill('5')
      await routinesInput.press('Enter')
      await page.locator('button[data-test=settings-save]').click()
      await page.locator('[data-test=settings-saved]').waitFor()
      assert.deepEqual(fake.callsOf('SetSettings'), [[{ downloadFolder: join(root, 'incoming'), downloadRoutine: 5 }]])
      assert.deepEqual(await highlighted(page), ['settings-link'])
      await saveScreenshot(page, 'desktop_pages_fake-settings_saved')

      // A folder typed by hand goes as typed; the program's refusal shows as title and reason.
      fake.setCommand('SetSettings', async () => ({
        error: '下载文件夹不存在：/nowhere',
        kind: 'not_found',
        code: 'bad_download_folder',
      }))
      await folderInput.fill('/nowhere')
      await page.locator('button[data-test=settings-save]').click()
      assert.deepEqual(await readMessageBox(page), { title: '保存设置错误', message: '下载文件夹不存在：/nowhere' })
      await saveScreenshot(page, 'desktop_pages_fake-settings_refused')
      await closeMessageBox(page)
      assert.equal(await page.locator('[data-test=settings-saved]').count(), 0)
    }))

  test('an error passed as its own title shows a short title and the reason once', () =>
    withPage({ commands: { GetHostList: async () => ({ error: '主机列表读取失败', kind: 'unavailable' }) } }, async ({ page }) => {
      const box = await readMessageBox(page)
      assert.deepEqual(box, { title: '获取主机列表错误', message: '主机列表读取失败' })
      await saveScreenshot(page, 'desktop_pages_fake-error_box')
    }))

  test('exactly one sidebar entry is highlighted wherever the user goes', () =>
    withPage({ commands: listCommands() }, async ({ fake, page }) => {
      fake.emit('HostJoinGroup', { ip: PEER, nick: 'peer-b', shareCount: '2' })
      await hostLink(page, PEER).waitFor()
      assert.deepEqual(await highlighted(page), ['own-entry'])
      const steps = [
        [() => hostLink(page, PEER).click(), [PEER]],
        [() => page.locator('[data-test=history-link]').click(), ['history-link']],
        [() => page.locator('[data-test=settings-link]').click(), ['settings-link']],
        [() => page.locator('[data-test=own-link]').click(), ['own-entry']],
        [() => page.goBack(), ['settings-link']],
        [() => page.reload(), ['settings-link']],
      ]
      for (const [step, expected] of steps) {
        await step()
        await page.locator('[data-test=sidebar]').waitFor()
        await until(async () => JSON.stringify(await highlighted(page)) === JSON.stringify(expected))
      }
      await saveScreenshot(page, 'desktop_pages_fake-single_highlight')
      // Search results belong to no entry.
      await page.locator('input[data-test=global-search]').fill('a')
      await page.locator('input[data-test=global-search]').press('Enter')
      await until(async () => (await highlighted(page)).length === 0)
    }))

  test('a save dialog left open does not come back after a reload; a new one still shows', () =>
    withPage({}, async ({ fake, page }) => {
      const first = fake.openDialog('save-file', join(root, 'left-open.txt'))
      assert.equal((await waitForPicker(page)).id, first.id)
      await page.reload()
      assert.equal(await waitForInit(page), 'ok')
      // The program hands the waiting dialog to the new page, which closes it as cancelled.
      assert.deepEqual(await first.answered, { cancel: true })
      assert.equal(fake.pendingDialogs, 0)
      assert.equal(await page.locator('[data-test=picker]').count(), 0)

      const second = fake.openDialog('save-file', join(root, 'asked-now.txt'))
      assert.equal((await waitForPicker(page)).id, second.id)
      await saveScreenshot(page, 'desktop_pages_fake-picker_after_reload')
      await page.locator('button[data-test=picker-cancel]').click()
      assert.deepEqual(await second.answered, { cancel: true })
    }))
})
