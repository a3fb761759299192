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
})
