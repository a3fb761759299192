// Path handling for the in-page file picker. The program hands over native paths: "/" on
// Linux, "\" with a drive letter on Windows. These helpers keep whichever style they are given.
import { compareNames } from '../../pages-common/names.js'
import { t } from './i18n.js'

// The separator a path uses: "\" only when it has no "/" at all.
export function separatorOf(path) {
  return path.includes('\\') && !path.includes('/') ? '\\' : '/'
}

const isDriveOnly = (text) => /^[A-Za-z]:$/.test(text)

export function joinPath(dir, name) {
  if (!dir) return name
  const sep = separatorOf(dir)
  return dir.endsWith('/') || dir.endsWith('\\') ? dir + name : dir + sep + name
}

// Splits a proposed file path into its folder and its file name. The folder of a file at the
// top of a drive or of "/" keeps its trailing separator, so it still names that root.
export function splitPath(path) {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'))
  if (cut < 0) return { dir: '', name: path }
  let dir = path.slice(0, cut)
  if (dir === '' || isDriveOnly(dir)) dir = path.slice(0, cut + 1)
  return { dir, name: path.slice(cut + 1) }
}

// The clickable steps from the root down to `path`: [{label, path}], the last one being
// `path` itself.
export function crumbsOf(path) {
  if (!path) return []
  const sep = separatorOf(path)
  const parts = path.split(/[\\/]/)
  const crumbs = []
  let current
  if (parts[0] === '') {
    current = sep
    crumbs.push({ label: sep, path: sep })
  } else {
    current = isDriveOnly(parts[0]) ? parts[0] + sep : parts[0]
    crumbs.push({ label: parts[0], path: current })
  }
  for (const part of parts.slice(1)) {
    if (part === '') continue
    current = joinPath(current, part)
    crumbs.push({ label: part, path: current })
  }
  return crumbs
}

// Why a name the user typed cannot name a file to save ('' when it can): it must be one path
// element, with nothing the file system would read as a folder step or a control character.
export function fileNameProblem(name) {
  if (!name) return t('picker.nameEmpty')
  if (name.includes('/')) return t('picker.nameSlash')
  if (name.includes('\\')) return t('picker.nameBackslash')
  if (name === '.' || name === '..') return t('picker.nameDots')
  if (/[\u0000-\u001f\u007f]/.test(name)) return t('picker.nameControl')
  return ''
}

export function isPlainFileName(name) {
  return fileNameProblem(name) === ''
}

// What pressing "save" with the typed name does in a folder holding `entries`, as a desktop save
// dialog would: {error} for a name no file can have; {action: 'open'} for the name of a folder
// there, which the dialog steps into; {action: 'replace'} for an existing file, which needs the
// user's consent; {action: 'save'} for a new name. `name` is the trimmed name.
export function saveChoice(typed, entries) {
  const name = String(typed ?? '').trim()
  const error = fileNameProblem(name)
  if (error) return { error }
  const existing = entries.find((entry) => String(entry.name) === name)
  if (!existing) return { action: 'save', name }
  return { action: existing.dir ? 'open' : 'replace', name }
}

// Folders first, then files; within each, names in the pages' order (pages-common/names.js).
export function sortEntries(entries) {
  return [...entries].sort((a, b) => {
    if (Boolean(a.dir) !== Boolean(b.dir)) return a.dir ? -1 : 1
    return compareNames(String(a.name), String(b.name))
  })
}
