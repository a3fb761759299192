// Files dragged onto the page from the desktop. A drop on this computer's list shares them
// (browser mode: copied into the share folder, since a browser never tells the page a file's
// path); a drop on a host of the sidebar sends them to that host through its send panel.
import { reactive } from 'vue'

// True while a drag carries files from outside the page (not text, not a page element).
export const carriesFiles = (dataTransfer) => Array.from(dataTransfer?.types ?? []).includes('Files')

// What a drop holds: its plain files and the names of its folders. A folder arrives as a File
// the page cannot read; the file system entry tells it apart.
export function droppedItems(dataTransfer) {
  const files = []
  const folders = []
  const items = Array.from(dataTransfer?.items ?? []).filter((item) => item.kind === 'file')
  if (items.length === 0) return { files: Array.from(dataTransfer?.files ?? []), folders }
  for (const item of items) {
    const entry = typeof item.webkitGetAsEntry === 'function' ? item.webkitGetAsEntry() : null
    if (entry?.isDirectory) {
      folders.push(entry.name)
      continue
    }
    const file = item.getAsFile()
    if (file) files.push(file)
  }
  return { files, folders }
}

// Files dropped on a sidebar host, waiting for that host's send panel: address → File[].
const pendingSends = reactive(new Map())

export function queueSend(address, files) {
  if (!address || files.length === 0) return
  pendingSends.set(address, [...(pendingSends.get(address) ?? []), ...files])
}

// The files waiting for `address`, handed over once.
export function takeSends(address) {
  const files = pendingSends.get(address) ?? []
  pendingSends.delete(address)
  return files
}

export const sendsWaiting = (address) => (pendingSends.get(address)?.length ?? 0) > 0
