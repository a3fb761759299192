// Hands a downloaded body to the browser's own download under the given name. The whole file
// is already in memory here; the object address is released once the click has been taken.
export function saveBlob(body, name) {
  const blob = new Blob([body], { type: 'application/octet-stream' })
  const address = URL.createObjectURL(blob)
  const link = document.createElement('a')
  link.style.display = 'none'
  link.href = address
  link.download = name
  document.body.appendChild(link)
  link.click()
  link.remove()
  // Some browsers read the address after click() returns; give them a moment.
  setTimeout(() => URL.revokeObjectURL(address), 1000)
}

// Hands a file link to the browser's own downloader: the reply names itself an attachment, so
// the page stays where it is while the browser saves the file and shows its progress.
export function followDownloadLink(address) {
  const link = document.createElement('a')
  link.style.display = 'none'
  link.href = address
  link.rel = 'noreferrer'
  document.body.appendChild(link)
  link.click()
  link.remove()
}
