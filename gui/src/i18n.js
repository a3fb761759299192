// The page's languages: Chinese (its original wording) and English. Texts live in one locale
// file per language; code reaches them through `t`, templates through `$t`. Chinese is the
// starting language, so code that runs before the program told the page its choice (and the
// unit tests) reads the Chinese texts.
import { computed } from 'vue'
import { createI18n } from 'vue-i18n'
import enElement from 'element-plus/es/locale/lang/en'
import zhElement from 'element-plus/es/locale/lang/zh-cn'
import en from './locales/en.json'
import zh from './locales/zh.json'

export const LANGUAGES = ['zh', 'en']

// The language of a locale or language tag: "zh", "zh-CN", "zh_TW.UTF-8" → "zh"; anything
// else (including nothing) → "en".
export function languageOf(tag) {
  return /^zh([-_.@]|$)/i.test(String(tag ?? '').trim()) ? 'zh' : 'en'
}

export const i18n = createI18n({
  legacy: false,
  locale: 'zh',
  fallbackLocale: 'zh',
  messages: { zh, en },
  // A text missing in English shows the Chinese one; the locale test keeps that from happening.
  missingWarn: false,
  fallbackWarn: false,
})

export const t = (...args) => i18n.global.t(...args)
export const te = (key) => i18n.global.te(key, i18n.global.locale.value)
export const isEnglish = () => i18n.global.locale.value === 'en'

// Element Plus's own texts (pager, empty tables, pickers) in the page's language.
export const elementLocale = computed(() => (i18n.global.locale.value === 'en' ? enElement : zhElement))

// Shows the page in `language` ("zh" or "en"; anything else counts as English).
export function setLanguage(language) {
  const chosen = language === 'zh' ? 'zh' : 'en'
  i18n.global.locale.value = chosen
  if (typeof document !== 'undefined') document.documentElement.lang = chosen === 'zh' ? 'zh-CN' : 'en'
}
