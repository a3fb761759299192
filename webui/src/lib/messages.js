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

// The box for a failed download (an HttpError, or anything else that was thrown). Every
// failure is reported: a download that silently does nothing looks like a page that hangs.
export function downloadFailure(error) {
  const status = error?.status
  const known = DOWNLOAD_BY_STATUS.get(status)
  if (known) return known
  if (error?.reason === 'timeout') return { title: DOWNLOAD_TITLE, message: '下载超时：30秒内没有收到数据，请重试。' }
  if (status) return { title: DOWNLOAD_TITLE, message: `下载失败，服务器返回 ${status}。` }
  return { title: DOWNLOAD_TITLE, message: '下载失败，请检查网络后重试。' }
}
