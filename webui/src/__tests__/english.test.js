import { afterEach, describe, expect, it } from 'vitest'
import { createSSRApp } from 'vue'
import { renderToString } from 'vue/server-renderer'
import MessageBox from '../components/MessageBox.vue'
import { i18n, languageOf, setLanguage } from '../i18n.js'
import { inAppBrowserName, inAppNotice } from '../lib/inApp.js'
import { closeBox, showError } from '../lib/messageBox.js'
import { downloadFailure, expiredBox, refusalText } from '../lib/messages.js'

afterEach(() => setLanguage('zh'))

async function render(component) {
  const app = createSSRApp(component)
  app.use(i18n)
  return renderToString(app)
}

describe('language of the phone', () => {
  it.each([
    ['zh-CN', 'zh'],
    ['zh-Hant-TW', 'zh'],
    ['zh', 'zh'],
    ['en-GB', 'en'],
    ['fr', 'en'],
    ['zhuang', 'en'],
    ['', 'en'],
  ])('%s → %s', (tag, language) => {
    expect(languageOf(tag)).toBe(language)
  })
})

describe('the phone page in English', () => {
  it('renders the error box in English', async () => {
    setLanguage('en')
    showError(expiredBox())
    try {
      const html = await render(MessageBox)
      expect(html).toContain('QR code expired')
      expect(html).toContain('The QR code has expired. Please scan it again.')
      expect(html).toMatch(/data-test="box-confirm"[^>]*>OK<\/button>/)
      expect(html).not.toMatch(/\p{Script=Han}/u)
    } finally {
      closeBox()
    }
  })

  it('words a download failure and the in-app notice in English', () => {
    setLanguage('en')
    expect(downloadFailure({ status: 410, reason: 'status' })).toEqual({
      title: 'Download failed',
      message: 'The shared file has expired and cannot be downloaded.',
    })
    expect(downloadFailure({ status: 500, reason: 'status' }).message).toBe('The download failed: the computer answered 500.')
    const app = inAppBrowserName('Mozilla/5.0 MicroMessenger/8.0')
    expect(inAppNotice(app)).toBe('WeChat blocks downloads. To download, tap […] at the top right and open this page in your browser.')
    setLanguage('zh')
    expect(inAppNotice(inAppBrowserName('DingTalk/7.5'))).toBe('钉钉禁止下载功能，如果您要下载，请点击右上角[…]选择在浏览器打开。')
  })

  it("translates a computer's refusal by its code, and keeps its own words otherwise", () => {
    const cases = [
      ['en', '电脑硬盘空间不足。', 'disk_full', "The computer's disk is full."],
      ['en', '电脑硬盘空间不足。', undefined, '电脑硬盘空间不足。'],
      ['en', '新的说法。', 'a_later_code', '新的说法。'],
      ['zh', '电脑硬盘空间不足。', 'disk_full', '电脑硬盘空间不足。'],
    ]
    for (const [language, msg, code, shown] of cases) {
      setLanguage(language)
      expect(refusalText(msg, code)).toBe(shown)
    }
  })
})
