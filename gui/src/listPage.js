// State shared by the list pages: rows, total, paging, the ticked rows, and the ways rows change
// without a reload (a download started from a row, a download progress event, a record the host
// has just stored). The speed and time left of a running download come with its events beside
// the record, not in it (the row is handed back to the download command as it is), and are kept
// per share.
import { ref } from 'vue'
import { showError } from './elementPlus.js'
import { listOf, pageIndexOf } from './format.js'

const shareIdOf = (record) => Number(record?.share?.shareId ?? 0)

// `fetchPage(pageSize, pageIndex)` calls the list command; `errorTitle` titles its failures (a
// text, or a function giving it in the page's language of the moment).
export function useListPage(fetchPage, errorTitle) {
  const titleOf = (title) => (typeof title === 'function' ? title() : title)
  const rows = ref([])
  const total = ref(0)
  const pageSize = ref(15)
  const page = ref(1)
  const loading = ref(false)
  const selected = ref([])
  // share id → {speed, secondsLeft} of its last event, for shares downloading now.
  const transfers = ref({})
  let latest = 0

  // Only the newest request fills the table, so a slow answer cannot overwrite a newer one.
  async function load() {
    const ticket = ++latest
    loading.value = true
    try {
      const list = listOf(await fetchPage(pageSize.value, pageIndexOf(page.value)))
      if (ticket !== latest) return
      rows.value = list.rows
      total.value = list.total
    } catch (err) {
      if (ticket === latest) showError(titleOf(errorTitle), err)
    } finally {
      if (ticket === latest) loading.value = false
    }
  }

  // Runs `change` (a command that changes what the list shows, such as a delete) and reloads;
  // a failure is shown under `errorTitle` and leaves the table as it is.
  async function changeAndLoad(change, errorTitle) {
    try {
      await change()
    } catch (err) {
      showError(titleOf(errorTitle), err)
      return
    }
    await load()
  }

  // "DownLoadTaskEvent": every row of that share takes the event's record.
  function applyTask(progress) {
    const record = progress?.downLoadHistory
    const shareId = shareIdOf(record)
    // Received uploads all have share id 0; no download event is about them.
    if (!shareId) return
    if (!rows.value.some((row) => shareIdOf(row) === shareId)) return
    rows.value = rows.value.map((row) => (shareIdOf(row) === shareId ? record : row))
    const { [shareId]: _, ...others } = transfers.value
    transfers.value =
      Number(record?.status) === 3
        ? { ...others, [shareId]: { speed: progress?.speed, secondsLeft: progress?.secondsLeft } }
        : others
  }

  // A record the host has just stored, newest of all (the list comes newest first). A row of
  // the same history id takes it in place. Otherwise, on the first page of an unfiltered list
  // that no load is filling, it goes on top (the last row moves to the next page); anywhere
  // else only the host knows where it falls, so the page is loaded again.
  function addNewest(record, { filtered = false } = {}) {
    const id = String(record?.historyId ?? '')
    if (!id) return
    if (rows.value.some((row) => String(row.historyId ?? '') === id)) {
      rows.value = rows.value.map((row) => (String(row.historyId ?? '') === id ? record : row))
      return
    }
    if (filtered || page.value !== 1 || loading.value) {
      load()
      return
    }
    rows.value = [record, ...rows.value].slice(0, pageSize.value)
    total.value += 1
  }

  // The figures of the last task event of `row`'s share, or undefined.
  const transferOf = (row) => transfers.value[shareIdOf(row)]

  // A download started from `row`: every row of its share takes the returned history id.
  function applyDownload(row, result) {
    const shareId = shareIdOf(row)
    const historyId = result?.historyId
    if (!shareId || historyId === undefined) return
    rows.value = rows.value.map((item) => (shareIdOf(item) === shareId ? { ...item, historyId } : item))
  }

  return {
    rows,
    total,
    pageSize,
    page,
    loading,
    selected,
    load,
    changeAndLoad,
    applyTask,
    applyDownload,
    addNewest,
    transferOf,
  }
}
