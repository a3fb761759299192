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
    // Around exact powers, where log(bytes) / log(1024) rounds to a whole number or below it.
    [KiB ** 3 - 1, '1024.00 MB'],
    [KiB ** 5 - 1, '1024.00 TB'],
    // TB is the largest unit: larger counts read in TB.
    [KiB ** 5, '1024.00 TB'],
    [3 * KiB ** 5, '3072.00 TB'],
    // The largest size a 64-bit field can hold.
    [9223372036854775807, '8388608.00 TB'],
    ['2048', '2.00 KB'],
  ]
  it.each(cases)('%s bytes reads %s', (bytes, text) => {
    expect(bytesToSize(bytes)).toBe(text)
  })

  it.each([[-1], [Number.NaN], [undefined], ['abc']])('%s has no size and reads 0 B', (bytes) => {
    expect(bytesToSize(bytes)).toBe('0 B')
  })
})
