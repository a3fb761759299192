// The phone page speaks the phone's language: Chinese (its original wording) for a browser
// whose language is Chinese, English for any other. Texts live in one locale file per
// language; code reaches them through `t`, templates through `$t`. Chinese is the starting
// language, so the unit tests read the Chinese texts.
import { createI18n } from 'vue-i18n'
import en from './locales/en.json'
import zh from './locales/zh.json'

// The language of a language tag: "zh", "zh-CN", "zh-Hant-TW" → "zh"; anything else → "en".
export function languageOf(tag) {
  return /^zh([-_]|$)/i.test(String(tag ?? '').trim()) ? 'zh' : 'en'
}

export const i18n = createI18n({
  legacy: false,
  locale: 'zh',
  fallbackLocale: 'zh',
  messages: { zh, en },
  missingWarn: false,
  fallbackWarn: false,
})

export const t = (...args) => i18n.global.t(...args)
export const te = (key) => i18n.global.te(key, i18n.global.locale.value)
export const isEnglish = () => i18n.global.locale.value === 'en'

export function setLanguage(language) {
  const chosen = language === 'zh' ? 'zh' : 'en'
  i18n.global.locale.value = chosen
  if (typeof document !== 'undefined') document.documentElement.lang = chosen === 'zh' ? 'zh-CN' : 'en'
}
