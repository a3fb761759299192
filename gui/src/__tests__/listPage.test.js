import { describe, expect, it, vi } from 'vitest'

vi.mock('../elementPlus.js', () => ({ showError: vi.fn() }))
const { showError } = await import('../elementPlus.js')
const { useListPage } = await import('../listPage.js')

const row = (shareId, extra = {}) => ({ historyId: 0, status: 0, share: { shareId }, ...extra })

describe('useListPage', () => {
  it('sends the widget page minus one and the page size', async () => {
    const fetchPage = vi.fn(async () => ({ downLoadHistory: [row(1)], total: 31 }))
    const list = useListPage(fetchPage, 'title')
    list.page.value = 3
    list.pageSize.value = 15
    await list.load()
    expect(fetchPage).toHaveBeenCalledWith(15, 2)
    expect(list.total.value).toBe(31)
    expect(list.rows.value).toHaveLength(1)
  })

  it('keeps only the newest answer when loads overlap', async () => {
    const answers = []
    const list = useListPage(() => new Promise((ok) => answers.push(ok)), 'title')
    const first = list.load()
    const second = list.load()
    answers[1]({ downLoadHistory: [row(2)], total: 1 })
    await second
    answers[0]({ downLoadHistory: [row(1), row(1)], total: 2 })
    await first
    expect(list.rows.value.map((r) => r.share.shareId)).toEqual([2])
    expect(list.loading.value).toBe(false)
  })

  it('shows a failed load under its title and keeps the table', async () => {
    const list = useListPage(async () => ({ downLoadHistory: [row(1)], total: 1 }), '获取共享文件列表错误')
    await list.load()
    const failing = useListPage(async () => Promise.reject('boom'), '获取共享文件列表错误')
    failing.rows.value = list.rows.value
    await failing.load()
    expect(showError).toHaveBeenCalledWith('获取共享文件列表错误', 'boom')
    expect(failing.rows.value).toHaveLength(1)
  })

  it('reloads after a change, and only after one that worked', async () => {
    const fetchPage = vi.fn(async () => ({ downLoadHistory: [], total: 0 }))
    const list = useListPage(fetchPage, 't')
    const deleted = []
    await list.changeAndLoad(async () => deleted.push('1'), '删除历史记录错误')
    expect(deleted).toEqual(['1'])
    expect(fetchPage).toHaveBeenCalledTimes(1)

    showError.mockClear()
    await list.changeAndLoad(async () => Promise.reject('文件不存在'), '删除历史记录错误')
    expect(showError).toHaveBeenCalledWith('删除历史记录错误', '文件不存在')
    expect(fetchPage).toHaveBeenCalledTimes(1)
  })

  const events = [
    ['replaces every row of the share', [row(5), row(6), row(5)], row(5, { status: 3, historyId: 9 }), [3, 0, 3]],
    ['ignores a share not in the table', [row(5), row(6)], row(7, { status: 3 }), [0, 0]],
    ['never touches received uploads (share id 0)', [row(0, { status: 2 }), row(0, { status: 2 })], row(0, { status: 3 }), [2, 2]],
    ['ignores an event without a record', [row(5)], undefined, [0]],
  ]
  it.each(events)('a task event %s', (_, rows, record, statuses) => {
    const list = useListPage(async () => null, 't')
    list.rows.value = rows
    list.applyTask({ downLoadHistory: record, err: '', signal: 0 })
    expect(list.rows.value.map((r) => r.status)).toEqual(statuses)
  })

  it('keeps the speed and time left of a downloading share beside its rows, and drops them after', () => {
    const list = useListPage(async () => null, 't')
    list.rows.value = [row(5), row(6), row(5)]
    expect(list.transferOf(list.rows.value[0])).toBeUndefined()
    list.applyTask({ downLoadHistory: row(5, { status: 3 }), err: null, signal: 0, speed: 2048, secondsLeft: 7 })
    list.applyTask({ downLoadHistory: row(6, { status: 3 }), err: null, signal: 0, speed: 10, secondsLeft: 1 })
    expect(list.transferOf(list.rows.value[2])).toEqual({ speed: 2048, secondsLeft: 7 })
    // The record stays as the program sent it: it goes back to the download command unchanged.
    expect(list.rows.value[0]).toEqual(row(5, { status: 3 }))
    list.applyTask({ downLoadHistory: row(5, { status: 4 }), err: null, signal: 1, speed: 0, secondsLeft: -1 })
    expect(list.transferOf(list.rows.value[0])).toBeUndefined()
    expect(list.transferOf(list.rows.value[1])).toEqual({ speed: 10, secondsLeft: 1 })
  })

  it('a started download gives every row of its share the new history id', () => {
    const list = useListPage(async () => null, 't')
    list.rows.value = [row(5), row(6), row(5)]
    list.applyDownload(list.rows.value[0], { historyId: 77, status: 1 })
    expect(list.rows.value.map((r) => r.historyId)).toEqual([77, 0, 77])
  })
  const received = (historyId, title = `f${historyId}`) => ({ ...row(0, { historyId, status: 2 }), title })
  const arrivals = [
    // description, rows shown, page, filtered, record → titles shown, total, loads
    ['goes on top of the first page', [received(1), received(2)], 1, false, received(3), ['f3', 'f1', 'f2'], 3, 0],
    ['pushes the last row to the next page', [1, 2, 3].map((id) => received(id)), 1, false, received(4), ['f4', 'f1', 'f2'], 4, 0],
    ['replaces a row of the same id', [received(1), received(2)], 1, false, received(2, 'new'), ['f1', 'new'], 2, 0],
    ['reloads a later page', [received(1)], 2, false, received(5), ['f1'], 2, 1],
    ['reloads a filtered list', [received(1)], 1, true, received(5), ['f1'], 2, 1],
    ['ignores a record without an id', [received(1)], 1, false, received(undefined), ['f1'], 1, 0],
  ]
  it.each(arrivals)('a newly stored record %s', async (_, rows, page, filtered, record, titles, total, loads) => {
    const fetchPage = vi.fn(async () => null)
    const list = useListPage(fetchPage, 't')
    list.pageSize.value = 3
    list.rows.value = rows
    list.total.value = rows.length + (page === 2 ? 1 : 0)
    list.page.value = page
    list.addNewest(record, { filtered })
    expect(list.rows.value.map((r) => r.title)).toEqual(titles)
    expect(fetchPage).toHaveBeenCalledTimes(loads)
    if (!loads) expect(list.total.value).toBe(total)
  })

  it('a record that arrives while a load is on its way loads again rather than race it', async () => {
    const answers = []
    const fetchPage = vi.fn(() => new Promise((ok) => answers.push(ok)))
    const list = useListPage(fetchPage, 't')
    const first = list.load()
    list.addNewest(received(9))
    expect(fetchPage).toHaveBeenCalledTimes(2)
    answers[0]({ downLoadHistory: [], total: 0 })
    answers[1]({ downLoadHistory: [received(9)], total: 1 })
    await first
    await new Promise((ok) => setTimeout(ok, 0))
    expect(list.rows.value.map((r) => r.title)).toEqual(['f9'])
  })
})
