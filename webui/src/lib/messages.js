// Titles and messages of the page's error boxes, in the page's language at the moment a box
// is raised.
import { isEnglish, t, te } from '../i18n.js'

export const expiredBox = () => ({ title: t('messages.expiredTitle'), message: t('messages.expired') })
export const noSignatureBox = () => ({ title: t('common.error'), message: t('messages.noSignature') })
export const hostListTitle = () => t('messages.hostListTitle')
export const uploadTitle = () => t('messages.uploadTitle')
// The upload's own wording has no final full stop.
export const uploadFailedBox = () => ({ title: uploadTitle(), message: t('messages.uploadFailed') })

// What a computer's refusal says: its own words ("msg"), or in English the text of the
// message's name ("msgCode") where the page knows it.
export function refusalText(refused, code) {
  if (isEnglish() && typeof code === 'string' && code !== '' && te(`serverMessages.${code}`)) {
    return t(`serverMessages.${code}`)
  }
  return refused
}

const DOWNLOAD_BY_STATUS = new Map([
  [404, () => downloadBox('messages.downloadDeleted')],
  [410, () => downloadBox('messages.downloadExpired')],
  [400, () => downloadBox('messages.downloadBadRequest')],
  [401, expiredBox],
])

function downloadBox(key, values) {
  return { title: t('messages.downloadTitle'), message: t(key, values) }
}

// The box for a failed download (an HttpError, or anything else that was thrown). Every
// failure is reported: a download that silently does nothing looks like a page that hangs.
export function downloadFailure(error) {
  const status = error?.status
  const known = DOWNLOAD_BY_STATUS.get(status)
  if (known) return known()
  if (error?.reason === 'timeout') return downloadBox('messages.downloadTimeout')
  if (status) return downloadBox('messages.downloadStatus', { status })
  return downloadBox('messages.downloadNetwork')
}
