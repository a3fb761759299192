import { describe, expect, it } from 'vitest'
import { isUsableSignature, readSignature } from '../lib/address.js'

const SIGN = '0123456789abcdef0123456789abcdef'

describe('readSignature', () => {
  const cases = [
    ['the QR link', `http://10.1.0.11:35287/#/mobileShare?sign=${SIGN}&time=1765800000`, SIGN, '1765800000'],
    ['a query before the hash', `http://10.1.0.11:35287/?sign=${SIGN}&time=1765800000`, SIGN, '1765800000'],
    ['keys in the other order', `http://h/#/?time=17&sign=${SIGN}`, SIGN, '17'],
    ['other keys ignored', `http://h/#/m?a=1&sign=s&b&time=t&c=3`, 's', 't'],
    ['values URL-decoded', 'http://h/#/m?sign=a%2Fb%3Dc&time=1%2E5', 'a/b=c', '1.5'],
    ['keys URL-decoded', 'http://h/#/m?%73ign=x&t%69me=y', 'x', 'y'],
    ['a plus reads as a space', 'http://h/#/m?sign=a+b&time=1', 'a b', '1'],
    ['a "=" inside the value stays', 'http://h/#/m?sign=a=b&time=1', 'a=b', '1'],
    ['a broken escape is kept as written', 'http://h/#/m?sign=%zz&time=1', '%zz', '1'],
    ['the hash part after a query counts too', 'http://h/?x=1#/m&sign=s&time=t', 's', 't'],
    ['only the first "?" separates', 'http://h/?x=1#/m?sign=s&time=t', '', 't'],
    ['the first of two values wins', 'http://h/#/m?sign=first&sign=second&time=1', 'first', '1'],
    ['an empty time', `http://h/#/m?sign=${SIGN}&time=`, SIGN, ''],
    ['a key without "="', `http://h/#/m?sign=${SIGN}&time`, SIGN, ''],
    ['no signature keys at all', 'http://h/#/m?foo=bar', '', ''],
  ]
  it.each(cases)('%s', (_, href, sign, time) => {
    expect(readSignature(href)).toEqual({ sign, time })
  })

  it('gives null for an address without "?"', () => {
    expect(readSignature('http://10.1.0.11:35287/#/mobileShare')).toBeNull()
  })
})

describe('isUsableSignature', () => {
  const cases = [
    [null, false],
    [{ sign: '', time: '' }, false],
    [{ sign: SIGN, time: '' }, false],
    [{ sign: '', time: '1765800000' }, false],
    [{ sign: SIGN, time: '1765800000' }, true],
  ]
  it.each(cases)('%j → %s', (signature, usable) => {
    expect(isUsableSignature(signature)).toBe(usable)
  })
})
