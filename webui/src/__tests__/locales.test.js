import { describe, expect, it } from 'vitest'
import en from '../locales/en.json'
import zh from '../locales/zh.json'

// Every text of a locale as [dotted key, value].
function flatten(messages, prefix = '') {
  return Object.entries(messages).flatMap(([key, value]) =>
    value !== null && typeof value === 'object' ? flatten(value, `${prefix}${key}.`) : [[`${prefix}${key}`, value]],
  )
}
const placeholders = (text) => [...new Set(String(text).match(/\{\w+\}/g) ?? [])].sort()

describe('the phone page locales', () => {
  const zhTexts = new Map(flatten(zh))
  const enTexts = new Map(flatten(en))

  it('have the same keys', () => {
    expect([...enTexts.keys()].sort()).toEqual([...zhTexts.keys()].sort())
  })

  it.each([
    ['zh', zhTexts],
    ['en', enTexts],
  ])('%s has no empty or non-text value', (_, texts) => {
    for (const [key, value] of texts) {
      expect(typeof value, key).toBe('string')
      expect(value.trim(), key).not.toBe('')
    }
  })

  it('give a text the same named values in both languages', () => {
    for (const [key, text] of zhTexts) expect(placeholders(enTexts.get(key)), key).toEqual(placeholders(text))
  })
})
