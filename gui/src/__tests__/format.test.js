import { BridgeError } from '../bridge.js'
import { describe, expect, it } from 'vitest'
import {
  errorBoxText,
  expiryOf,
  formatSize,
  isDialogCanceled,
  isHostAddress,
  listOf,
  pageIndexOf,
  progressOf,
  reasonText,
  rowState,
  transferFigures,
} from '../format.js'
import { formatDuration, formatSpeed } from '../../../pages-common/size.js'

describe('formatSize', () => {
  const cases = [
    [0, '0 B'],
    [1, '1.00 B'],
    [1023, '1023.00 B'],
    [1024, '1.00 KB'],
    [1536, '1.50 KB'],
    [1048576, '1.00 MB'],
    [1073741824, '1.00 GB'],
    [5 * 1024 ** 4, '5.00 TB'],
    [3 * 1024 ** 5, '3072.00 TB'],
    ['2048', '2.00 KB'],
  ]
  it.each(cases)('%s bytes', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text)
  })
})

describe('formatSpeed', () => {
  const cases = [
    [1, '1.00 B/s'],
    [1536, '1.50 KB/s'],
    [524288000, '500.00 MB/s'],
    [0, ''],
    [-5, ''],
    [undefined, ''],
    ['fast', ''],
  ]
  it.each(cases)('%s bytes a second', (speed, text) => {
    expect(formatSpeed(speed)).toBe(text)
  })
})

describe('formatDuration', () => {
  const cases = [
    [0, '0:00'],
    [7, '0:07'],
    [59.2, '1:00'],
    [754, '12:34'],
    [3600, '1:00:00'],
    [3723, '1:02:03'],
    [100 * 3600 + 5, '100:00:05'],
    [-1, ''],
    [undefined, ''],
    [null, ''],
    ['', ''],
  ]
  it.each(cases)('%s seconds', (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text)
  })
})

describe('transferFigures', () => {
  const running = { status: 3, finish: 1000, size: 5000 }
  const cases = [
    ['a measured download', running, { speed: 1048576, secondsLeft: 4 }, { percent: '20%', speed: '1.00 MB/s', left: '剩余 0:04' }],
    ['before the first measure', running, { speed: 0, secondsLeft: -1 }, { percent: '20%', speed: '', left: '' }],
    ['without any event yet', { status: 3, finish: 1, size: 3 }, undefined, { percent: '33.33%', speed: '', left: '' }],
    ['a stalled one that still has an old estimate', running, { speed: 0, secondsLeft: 90 }, { percent: '20%', speed: '', left: '剩余 1:30' }],
    ['a queued row', { ...running, status: 1 }, { speed: 5, secondsLeft: 1 }, null],
    ['a stopped row', { ...running, status: 4 }, { speed: 5, secondsLeft: 1 }, null],
    ['a finished row', { ...running, status: 2, finish: 5000 }, undefined, null],
  ]
  it.each(cases)('%s', (_, record, transfer, figures) => {
    expect(transferFigures(record, transfer)).toEqual(figures)
  })
})

describe('reasonText', () => {
  const cases = [
    ['a failed row whose host went away', { status: 5, reason: 'hostGone' }, '对方主机已离开或无法连接'],
    ['a share removed on the host', { status: 7, reason: 'fileChanged' }, '文件已在对方主机上更改或删除'],
    ['an expired share', { status: 6, reason: 'fileChanged' }, '文件已在对方主机上更改或删除'],
    ['a full disk', { status: 5, reason: 'diskFull' }, '磁盘空间不足'],
    ['a folder it may not write', { status: 5, reason: 'noPermission' }, '没有权限写入保存位置'],
    ['stopped by the user', { status: 4, reason: 'stopped' }, '已手动停止'],
    ['a failure of no known kind', { status: 5, reason: '' }, ''],
    ['a row without the key', { status: 5 }, ''],
    ['a reason this page does not know', { status: 5, reason: 'toString' }, ''],
    ['a stale reason on a row downloading again', { status: 3, reason: 'hostGone' }, ''],
    ['a stale reason on a finished row', { status: 2, reason: 'stopped' }, ''],
  ]
  it.each(cases)('%s', (_, record, text) => {
    expect(reasonText(record)).toBe(text)
  })
})

describe('expiryOf', () => {
  const now = 1_700_000_000
  const cases = [
    ['no value', undefined, '已过期', 'danger'],
    ['null', null, '已过期', 'danger'],
    ['never', 0, '永久有效', 'success'],
    ['now', now, '即将过期', 'success'],
    ['30 s', now + 30, '即将过期', 'success'],
    ['59 s', now + 59, '即将过期', 'success'],
    ['60 s', now + 60, '1分钟', 'success'],
    ['90 s', now + 90, '1分钟', 'success'],
    ['3599 s', now + 3599, '59分钟', 'success'],
    ['3600 s', now + 3600, '1小时', 'success'],
    ['2 h minus a second', now + 7199, '1小时', 'success'],
    ['86399 s', now + 86399, '23小时', 'success'],
    ['one day', now + 86400, '1天', 'success'],
    ['ten days and a bit', now + 10 * 86400 + 5, '10天', 'success'],
    ['a second ago', now - 1, '已过期', 'danger'],
    ['long ago', 1, '已过期', 'danger'],
  ]
  it.each(cases)('%s', (_, expireTime, text, type) => {
    expect(expiryOf(expireTime, now)).toEqual({ text, type })
  })
})

describe('rowState', () => {
  const share = { shareId: 1234567890123, title: 'a.txt' }
  const row = (status, finish = 50, size = 200) => ({ status, finish, size, share })

  // status → button text, shown, action, busy, open shown, title, progress, bar
  const table = [
    [0, '下载', true, 'start', false, false, '没有下载', 0, ''],
    [1, '取消', true, 'stop', false, false, '等待下载', 25, ''],
    [2, '', false, '', false, true, '完成下载', 25, 'success'],
    [3, '停止', true, 'stop', true, false, '下载中', 25, ''],
    [4, '继续下载', true, 'continue', false, false, '已停止', 25, 'warning'],
    [5, '重新下载', true, 'continue', false, false, '下载出错', 25, 'exception'],
    [6, '重新下载', true, 'continue', false, false, '共享文件已过期，无法下载', 25, 'exception'],
    [7, '重新下载', true, 'continue', false, false, '共享文件已删除，无法下载', 25, 'exception'],
  ]
  it.each(table)('status %i in mode 0', (status, text, shown, action, busy, open, title, progress, bar) => {
    expect(rowState(row(status), 0)).toEqual({
      buttonText: text,
      showButton: shown,
      action,
      busy,
      showOpen: open,
      title,
      progress,
      bar,
      tooltip: true,
    })
  })

  it.each(table.map(([status]) => [status]))('status %i in mode 1 never shows the button', (status) => {
    const state = rowState(row(status), 1)
    expect(state.showButton).toBe(false)
    expect(state.tooltip).toBe(false)
    expect(state.showOpen).toBe(true)
  })

  it('a received upload (share id 0) shows no button but opens, with a full green bar', () => {
    const upload = { status: 2, finish: 4096, size: 4096, share: { shareId: 0 } }
    const state = rowState(upload, 0)
    expect(state).toMatchObject({ showButton: false, showOpen: true, progress: 100, bar: 'success', tooltip: true })
  })

  it('a record without a share counts as share id 0', () => {
    expect(rowState({ status: 4, finish: 1, size: 2 }, 0).showButton).toBe(false)
  })

  it('an unknown status reads as not downloaded', () => {
    expect(rowState(row(42), 0)).toMatchObject({ buttonText: '下载', title: '没有下载', action: 'start' })
  })

  const progress = [
    [1, 3, 33.33],
    [2, 3, 66.67],
    [3, 3, 100],
    [0, 3, 0],
    [5, 0, 0],
    [7, 4, 100], // a file that grew after it was listed never overflows the bar
  ]
  it.each(progress)('progress of %i of %i bytes is %d', (finish, size, expected) => {
    expect(progressOf({ status: 3, finish, size })).toBe(expected)
  })

  it('status 0 shows an empty bar whatever the record says', () => {
    expect(rowState(row(0, 200, 200), 0).progress).toBe(0)
  })
})

describe('isHostAddress', () => {
  const cases = [
    ['192.168.1.20', true],
    ['010.001.000.009', true],
    ['255.255.255.255', true],
    ['0.0.0.0', true],
    ['192.168.1.256', false],
    ['192.168.1', false],
    ['192.168.1.2.3', false],
    ['1234.1.1.1', false],
    ['velmo-pc', false],
    ['', false],
    ['fe80::1', true],
    ['::', true],
    ['::1', true],
    ['2001:DB8:0:0:8:800:200C:417A', true],
    ['2001:db8::8:800:200c:417a', true],
    ['2001:db8:::1', false],
    ['2001:db8::1::2', false],
    ['1:2:3:4:5:6:7:8:9', false],
    ['1:2:3:4:5:6:7', false],
    ['1:2:3:4::5:6:7:8', false],
    ['12345::1', false],
    ['g::1', false],
  ]
  it.each(cases)('%s → %s', (text, valid) => {
    expect(isHostAddress(text)).toBe(valid)
  })
})

describe('paging', () => {
  it.each([
    [1, 0],
    [2, 1],
    [7, 6],
  ])('widget page %i is sent as %i', (page, index) => {
    expect(pageIndexOf(page)).toBe(index)
  })

  const lists = [
    ['no total', { downLoadHistory: null }, 0, 0],
    ['total omitted with rows', { downLoadHistory: [{ historyId: 1 }] }, 0, 0],
    ['null result', null, 0, 0],
    ['two rows of 40', { downLoadHistory: [{}, {}], total: 40 }, 2, 40],
  ]
  it.each(lists)('%s', (_, result, rows, total) => {
    const list = listOf(result)
    expect(list.rows).toHaveLength(rows)
    expect(list.total).toBe(total)
  })

  const cancels = [
    // [what, error, silent]
    ['a cancelled dialog', new BridgeError('dialog canceled', 'canceled'), true],
    ['a cancel in other words', new BridgeError('已取消', 'canceled', 'dialog_closed'), true],
    ['the cancel text of another kind', new BridgeError('dialog canceled', 'other'), false],
    ['the bare cancel text', 'dialog canceled', false],
    ['a failure', new BridgeError('未找到本地数据缓存。'), false],
    ['nothing', undefined, false],
  ]
  it.each(cancels)('a cancel is told by its kind: %s', (_, err, silent) => {
    expect(isDialogCanceled(err)).toBe(silent)
  })
})

describe('errorBoxText', () => {
  const gone = new BridgeError('本地文件已被删除，请重新下载。', 'not_found')
  const refused = new BridgeError('同时下载数须为 1 到 8 之间的整数。', 'invalid', 'bad_download_routine')
  const odd = new BridgeError('出错了', 'other')
  const cases = [
    // [title, message, shown title, shown message]
    ['打开文件错误', gone, '打开文件错误', '本地文件已被删除，请重新下载。'],
    [gone, gone, '未找到', '本地文件已被删除，请重新下载。'], // the error passed twice
    [refused, refused, '输入有误', '同时下载数须为 1 到 8 之间的整数。'],
    ['出错了', odd, '错误', '出错了'], // the same text as title and reason
    [' 出错了 ', odd, '错误', '出错了'],
    [undefined, odd, '错误', '出错了'],
    ['', 'plain text', '错误', 'plain text'],
    ['保存设置错误', '', '保存设置错误', '保存设置错误'],
  ]
  it.each(cases)('%s / %s', (title, message, shownTitle, shownMessage) => {
    const box = errorBoxText(title, message)
    expect(box).toEqual({ title: shownTitle, message: shownMessage })
  })
  it('never shows one text twice unless nothing else is known', () => {
    for (const [title, message] of cases.slice(0, 7)) {
      const box = errorBoxText(title, message)
      expect(box.title).not.toBe(box.message)
    }
  })
})
