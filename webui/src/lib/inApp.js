// Chat apps open links in their own browser, which cannot save downloads; the page then tells
// the user to reopen it in the phone's browser.
import { t } from '../i18n.js'

// "wechat", "dingtalk" or "". DingTalk is checked last and wins when a user agent names both.
export function inAppBrowserId(userAgent) {
  const ua = String(userAgent || '').toLowerCase()
  let id = ''
  if (ua.includes('micromessenger')) id = 'wechat'
  if (ua.includes('dingtalk')) id = 'dingtalk'
  return id
}

// The app's name in the page's language ("微信", "WeChat"), or "".
export function inAppBrowserName(userAgent) {
  const id = inAppBrowserId(userAgent)
  return id ? t(`inApp.${id}`) : ''
}

// The notice shown on top of the page inside the app named `appName`.
export const inAppNotice = (appName) => t('inApp.notice', { app: appName })
