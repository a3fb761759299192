import { describe, expect, it } from 'vitest'
import { formatSize } from '../format.js'

describe('formatSize', () => {
  const cases = [
    [0, '0 B'],
    [1, '1.00 B'],
    [1023, '1023.00 B'],
    [1024, '1.00 KB'],
    [1536, '1.50 KB'],
    [1048576, '1.00 MB'],
    [1073741824, '1.00 GB'],
    [5 * 1024 ** 4, '5.00 TB'],
    [3 * 1024 ** 5, '3072.00 TB'],
    ['2048', '2.00 KB'],
  ]
  it.each(cases)('%s bytes', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text)
  })
})
