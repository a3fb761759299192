// The program's dialogs this page has on screen, kept in session storage: a dialog that was open
// when the page was reloaded comes back with the program's replay of waiting dialogs, and is then
// closed as cancelled instead of popping up again in a page that never asked for it.

const KEY = 'velmo.shownDialogs'
// Dialogs wait one at a time in the picker, so only a few are ever open together.
const MAX_KEPT = 32

export function createShownDialogs(storage) {
  function read() {
    try {
      const ids = JSON.parse(storage?.getItem(KEY) ?? '[]')
      return Array.isArray(ids) ? ids.map(String) : []
    } catch {
      return []
    }
  }
  function write(ids) {
    try {
      storage?.setItem(KEY, JSON.stringify(ids.slice(-MAX_KEPT)))
    } catch {
      // Without storage a reload shows the dialog again, as it did before.
    }
  }
  // The ids on screen when the page was (re)loaded; this page's own ids are never among them.
  const fromEarlierLoad = new Set(read())
  write([])
  return {
    wasOpenBeforeReload: (id) => fromEarlierLoad.has(String(id)),
    shown(id) {
      write([...read().filter((kept) => kept !== String(id)), String(id)])
    },
    closed(id) {
      write(read().filter((kept) => kept !== String(id)))
    },
  }
}
