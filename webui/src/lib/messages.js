// Titles and messages of the page's error boxes.

export const EXPIRED = { title: '二维码已过期', message: '二维码已过期，请重新扫码。' }
export const NO_SIGNATURE = { title: '错误', message: '请使用pc端二维码扫描进入。' }
export const HOST_LIST_TITLE = '获取共享主机错误'
export const UPLOAD_TITLE = '发送文件错误'
// The upload's own wording has no final full stop.
export const UPLOAD_FAILED = { title: UPLOAD_TITLE, message: '二维码已过期，请重新扫码' }

const DOWNLOAD_TITLE = '下载错误'
const DOWNLOAD_BY_STATUS = new Map([
  [404, { title: DOWNLOAD_TITLE, message: '共享文件已删除，无法下载。' }],
  [410, { title: DOWNLOAD_TITLE, message: '共享文件已过期，无法下载。' }],
  [400, { title: DOWNLOAD_TITLE, message: '参数错误。' }],
  [401, EXPIRED],
])

// The box for a failed download, or null: other failures (time-outs, network errors without
// a status, server errors) are not reported.
export function downloadFailure(status) {
  return DOWNLOAD_BY_STATUS.get(status) ?? null
}
