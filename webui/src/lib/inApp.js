// Chat apps open links in their own browser, which cannot save downloads; the page then tells
// the user to reopen it in the phone's browser. DingTalk is checked last and wins when a user
// agent names both.
export function inAppBrowserName(userAgent) {
  const ua = String(userAgent || '').toLowerCase()
  let name = ''
  if (ua.includes('micromessenger')) name = '微信'
  if (ua.includes('dingtalk')) name = '钉钉'
  return name
}

export const IN_APP_NOTICE = '禁止下载功能，如果您要下载，请点击右上角[…]选择在浏览器打开。'
