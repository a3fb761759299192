import { describe, expect, it } from 'vitest'
import { sidebarEntryOf } from '../navigation.js'

describe('sidebarEntryOf', () => {
  const cases = [
    [{ name: 'share', query: { ip: '192.0.2.10', isSelf: '1' } }, 'self'],
    [{ name: 'share', query: {} }, 'self'], // the first page before Init named the address
    [{ name: 'share', query: { ip: '192.0.2.21', isSelf: '0' } }, '192.0.2.21'],
    [{ name: 'share', query: { ip: '192.0.2.21' } }, '192.0.2.21'],
    [{ name: 'history', query: { ip: '192.0.2.21' } }, 'history'],
    [{ name: 'settings', query: {} }, 'settings'],
    [{ name: 'hostShare', query: { title: 'a' } }, ''], // search results: no entry
    [{}, ''],
    [undefined, ''],
  ]
  it.each(cases)('%j is %s', (route, entry) => {
    expect(sidebarEntryOf(route)).toBe(entry)
  })
})
