import { afterEach, describe, expect, it } from 'vitest'
import { createSSRApp, h } from 'vue'
import { renderToString } from 'vue/server-renderer'
import { BridgeError } from '../bridge.js'
import FileFilter from '../components/FileFilter.vue'
import ListPager from '../components/ListPager.vue'
import { installElementPlus } from '../elementPlus.js'
import { errorBoxText, expiryOf, rowState } from '../format.js'
import { i18n, languageOf, setLanguage } from '../i18n.js'

afterEach(() => setLanguage('zh'))

async function render(component, props) {
  const app = createSSRApp({ render: () => h(component, props) })
  app.use(i18n)
  installElementPlus(app)
  return renderToString(app)
}

describe('language of a locale', () => {
  it.each([
    ['zh', 'zh'],
    ['zh-CN', 'zh'],
    ['zh_TW.UTF-8', 'zh'],
    ['ZH-hk', 'zh'],
    ['en-US', 'en'],
    ['C.UTF-8', 'en'],
    ['zu', 'en'],
    ['zhx', 'en'],
    ['', 'en'],
    [undefined, 'en'],
  ])('%s → %s', (tag, language) => {
    expect(languageOf(tag)).toBe(language)
  })
})

describe('the page in English', () => {
  it('renders the file filter in English and in Chinese', async () => {
    setLanguage('en')
    const english = await render(FileFilter, {})
    expect(english).toContain('placeholder="Search files"')
    expect(english).toContain('<span>Type</span>')
    expect(english).toContain('<!--[-->Search<!--]-->')
    expect(english).not.toMatch(/\p{Script=Han}/u)

    setLanguage('zh')
    const chinese = await render(FileFilter, {})
    expect(chinese).toContain('placeholder="文件搜索"')
    expect(chinese).toContain('<span>类型</span>')
    expect(chinese).toContain('<!--[-->搜索<!--]-->')
  })

  it("renders Element Plus's own texts in the page's language", async () => {
    setLanguage('en')
    expect(await render(ListPager, { total: 42, page: 1, pageSize: 15 })).toContain('Total 42')
    setLanguage('zh')
    expect(await render(ListPager, { total: 42, page: 1, pageSize: 15 })).toContain('共 42 条')
  })

  it('words row states, expiry and reasons in English', () => {
    setLanguage('en')
    expect(rowState({ status: 3, share: { shareId: 1 } })).toMatchObject({ buttonText: 'Stop', title: 'Downloading' })
    expect(rowState({ status: 5, share: { shareId: 1 } })).toMatchObject({ buttonText: 'Retry', title: 'Download failed' })
    expect(expiryOf(0, 100).text).toBe('Never')
    expect(expiryOf(100 + 86400, 100).text).toBe('1 day')
    expect(expiryOf(100 + 3 * 86400, 100).text).toBe('3 days')
    expect(expiryOf(100 + 7200, 100).text).toBe('2 hours')
  })

  it('shows a program error by its code, else its kind, and keeps the Chinese text in Chinese', () => {
    const routine = new BridgeError('同时下载数须为 1 到 8 之间的整数。', 'invalid', 'bad_download_routine')
    const unknownCode = new BridgeError('共享文件不存在', 'not_found', 'some_later_code')
    const other = new BridgeError('出了点问题', 'other', 'other')
    const refused = new BridgeError('桥接请求失败：HTTP 401 (unauthorized)', 'other', 'bridge_refused')
    setLanguage('en')
    expect(errorBoxText('Could not save', routine)).toEqual({
      title: 'Could not save',
      message: 'Simultaneous downloads must be a whole number from 1 to 8.',
    })
    expect(errorBoxText(undefined, unknownCode)).toEqual({ title: 'Not found', message: 'It no longer exists.' })
    expect(errorBoxText('Error', other).message).toBe('The operation failed: 出了点问题')
    expect(errorBoxText('Error', refused).message).toBe('The program refused the request: HTTP 401 (unauthorized)')
    // Texts the page made itself are already in its language.
    expect(errorBoxText('Error', 'plain text').message).toBe('plain text')

    setLanguage('zh')
    expect(errorBoxText(undefined, routine)).toEqual({ title: '输入有误', message: '同时下载数须为 1 到 8 之间的整数。' })
  })
})
