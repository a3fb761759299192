// Display rules shared by the list pages: size text, expiry text and colour, the state of a
// file row, host address check and the paging rule. Pure functions, so they are tested alone.

import { formatDuration, formatSpeed } from '../../pages-common/size.js'
import { FAILED as BRIDGE_FAILED } from './bridge.js'
import { isEnglish, t, te } from './i18n.js'

export { formatSize } from '../../pages-common/size.js'

// Expiry of a share as {text, type}; type is the Element Plus colour name. `expireTime` is in
// Unix seconds, 0 meaning never; `now` is the current time in whole Unix seconds.
export function expiryOf(expireTime, now = Math.floor(Date.now() / 1000)) {
  const expired = { text: t('expiry.expired'), type: 'danger' }
  if (expireTime === undefined || expireTime === null || expireTime === '') return expired
  const expiry = Number(expireTime)
  if (!Number.isFinite(expiry)) return expired
  if (expiry === 0) return { text: t('expiry.forever'), type: 'success' }
  const left = expiry - now
  if (left < 0) return expired
  if (left < 60) return { text: t('expiry.soon'), type: 'success' }
  const counted = (key, unit) => {
    const n = Math.floor(left / unit)
    return { text: t(key, { n }, n), type: 'success' }
  }
  if (left < 3600) return counted('expiry.minutes', 60)
  if (left < 86400) return counted('expiry.hours', 3600)
  return counted('expiry.days', 86400)
}

// Where a file row can go from each download status. `text` and `title` name texts of the
// "state" messages; `bar` is the progress bar's status ('' = plain); `fixedProgress` overrides
// the computed progress.
const STATES = {
  0: { text: 'download', show: true, action: 'start', busy: false, open: false, title: 'notDownloaded', bar: '', fixedProgress: 0 },
  1: { text: 'cancel', show: true, action: 'stop', busy: false, open: false, title: 'waiting', bar: '' },
  2: { text: '', show: false, action: '', busy: false, open: true, title: 'done', bar: 'success' },
  3: { text: 'stop', show: true, action: 'stop', busy: true, open: false, title: 'downloading', bar: '' },
  4: { text: 'continue', show: true, action: 'continue', busy: false, open: false, title: 'stopped', bar: 'warning' },
  5: { text: 'retry', show: true, action: 'continue', busy: false, open: false, title: 'failed', bar: 'exception' },
  6: { text: 'retry', show: true, action: 'continue', busy: false, open: false, title: 'expired', bar: 'exception' },
  7: { text: 'retry', show: true, action: 'continue', busy: false, open: false, title: 'deleted', bar: 'exception' },
}
const stateText = (name) => (name ? t(`state.${name}`) : '')

// Finish / Size × 100 with two decimals, kept within 0..100. A record without a size has no
// meaningful ratio; a complete one (an empty received file) still reads as full.
export function progressOf(record) {
  const size = Number(record?.size ?? 0)
  const finish = Number(record?.finish ?? 0)
  if (!(size > 0)) return Number(record?.status) === 2 ? 100 : 0
  const percent = Math.round((finish / size) * 10000) / 100
  return Math.min(100, Math.max(0, Number.isFinite(percent) ? percent : 0))
}

// What a downloading row shows beside its button: {percent, speed, left} texts, speed and left
// empty until the program has measured them; null for a row that is not downloading. `transfer`
// holds the figures of the row's last task event ({speed, secondsLeft}), if any.
export function transferFigures(record, transfer) {
  if (Number(record?.status) !== 3) return null
  const left = formatDuration(transfer?.secondsLeft)
  return {
    percent: `${progressOf(record)}%`,
    speed: formatSpeed(transfer?.speed),
    left: left && t('row.left', { time: left }),
  }
}

// What a stopped or failed download says about why, by the record's "reason" (the names of
// the "reason" messages); the button texts beside it stay as they are.
const REASONS = new Set(['hostGone', 'fileChanged', 'diskFull', 'noPermission', 'stopped'])
const ENDED_SHORT = new Set([4, 5, 6, 7])

// The reason text of a row that stopped short of its file; '' for other rows and for reasons
// this page does not know.
export function reasonText(record) {
  if (!ENDED_SHORT.has(Number(record?.status))) return ''
  return REASONS.has(record?.reason) ? t(`reason.${record.reason}`) : ''
}

// The state of a file row. `mode` 1 is the own-share list, 0 every other list.
// Returns {buttonText, showButton, action, busy, showOpen, title, progress, bar, tooltip}.
export function rowState(record, mode = 0) {
  const state = STATES[Number(record?.status)] ?? STATES[0]
  const result = {
    buttonText: stateText(state.text),
    showButton: state.show,
    action: state.action,
    busy: state.busy,
    showOpen: state.open,
    title: stateText(state.title),
    progress: state.fixedProgress ?? progressOf(record),
    bar: state.bar,
    tooltip: true,
  }
  // A file received from a phone or peer has no share to download again.
  if (Number(record?.share?.shareId ?? 0) === 0) result.showButton = false
  if (Number(mode) === 1) {
    result.showButton = false
    result.tooltip = false
    result.showOpen = true
  }
  return result
}

// A dotted IPv4 address (four parts of one to three digits, each 0 to 255, leading zeros
// allowed) or an IPv6 address in full or "::"-compressed hexadecimal form, any letter case.
export function isHostAddress(text) {
  const value = String(text ?? '').trim()
  const v4 = value.match(/^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/)
  if (v4) return v4.slice(1).every((part) => Number(part) <= 255)
  if (!/^[0-9a-f:]+$/i.test(value)) return false
  const group = /^[0-9a-f]{1,4}$/i
  const halves = value.split('::')
  if (halves.length > 2) return false
  if (halves.length === 1) {
    const groups = value.split(':')
    return groups.length === 8 && groups.every((g) => group.test(g))
  }
  const parts = halves.flatMap((half) => (half === '' ? [] : half.split(':')))
  return parts.length <= 7 && parts.every((g) => group.test(g))
}

// The paging rule: the widget counts pages from 1, the list commands from 0.
export const PAGE_SIZES = [15, 50, 100]
export const pageIndexOf = (currentPage) => Math.max(0, Number(currentPage) - 1)

// A list command's answer as {rows, total}; a result without a total means no matching rows.
export function listOf(result) {
  const total = Number(result?.total ?? 0)
  if (!total) return { rows: [], total: 0 }
  const rows = Array.isArray(result?.downLoadHistory) ? result.downLoadHistory : []
  return { rows, total }
}

// Cancelling a file dialog is the user's choice, not a failure worth a box. Told by the error's
// kind (the shim's BridgeError), never by its text.
export const isDialogCanceled = (err) => err?.kind === 'canceled'


// The text of an error for the user. A program error (the shim's BridgeError, with its kind
// and code) reads as the program wrote it in Chinese; in English it reads as the English text
// of its code, else of its kind. Anything else (a text the page made itself, already in the
// page's language) reads as it is.
export function errorText(error) {
  const text = String(error ?? '')
  if (!isEnglish() || typeof error?.kind !== 'string') return text
  const detail = text.startsWith(BRIDGE_FAILED) ? text.slice(BRIDGE_FAILED.length) : text
  for (const name of [error.code, error.kind]) {
    if (typeof name === 'string' && name !== '' && te(`errors.${name}`)) return t(`errors.${name}`, { detail })
  }
  return t('errors.other', { detail })
}

// Short titles for an error box whose caller named none, by the error's kind (the names of
// the "kindTitles" messages).
const KIND_TITLES = new Set(['invalid', 'not_found', 'expired', 'busy', 'unavailable', 'unreachable', 'disk_full', 'no_permission'])

// What an error box shows: a short title and the reason, never the same text twice. A title
// that is missing, not text (an error object passed in its place) or the reason itself gives
// way to one named after the error's kind.
export function errorBoxText(title, message) {
  const reason = errorText(message ?? '')
  let heading = typeof title === 'string' ? title.trim() : ''
  if (heading === '' || heading === reason.trim()) {
    heading = KIND_TITLES.has(message?.kind) ? t(`kindTitles.${message.kind}`) : t('common.error')
  }
  return { title: heading, message: reason === '' ? heading : reason }
}
