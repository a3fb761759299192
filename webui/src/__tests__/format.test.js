import { describe, expect, it } from 'vitest'
import { bytesToSize } from '../lib/format.js'

describe('bytesToSize', () => {
  const KiB = 1024
  const cases = [
    [0, '0 B'],
    [1, '1.00 B'],
    [1023, '1023.00 B'],
    [1024, '1.00 KB'],
    [1536, '1.50 KB'],
    [1048575, '1024.00 KB'],
    [1048576, '1.00 MB'],
    [5242880, '5.00 MB'],
    [KiB ** 3, '1.00 GB'],
    [2.25 * KiB ** 4, '2.25 TB'],
    // Exact powers above TB, where log(bytes) / log(1024) rounds to a whole number or below it.
    [KiB ** 5 - 1, '1024.00 TB'],
    [KiB ** 5, '1.00 PB'],
    [3 * KiB ** 5, '3.00 PB'],
    [KiB ** 6, '1.00 EB'],
    // The largest size a 64-bit field can hold.
    [9223372036854775807, '8.00 EB'],
    ['2048', '2.00 KB'],
  ]
  it.each(cases)('%s bytes reads %s', (bytes, text) => {
    expect(bytesToSize(bytes)).toBe(text)
  })

  it.each([[-1], [Number.NaN], [undefined], ['abc']])('%s has no size and reads 0 B', (bytes) => {
    expect(bytesToSize(bytes)).toBe('0 B')
  })
})
