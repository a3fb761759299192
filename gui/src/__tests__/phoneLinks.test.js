import { describe, expect, it } from 'vitest'
import { choiceLabel, chosenAddress, phoneChoices } from '../phoneLinks.js'

const link = (ip) => `http://${ip}:35287/#/mobileShare?sign=s&time=1`

describe('phoneChoices', () => {
  it.each([
    [null, []],
    [{}, []],
    [[{ adapter: 'eth0', ip: '10.0.0.5', link: link('10.0.0.5') }], [{ adapter: 'eth0', ip: '10.0.0.5', link: link('10.0.0.5') }]],
    // No adapter named (the program knew none yet): kept, named by its address.
    [[{ ip: '10.0.0.5', link: link('10.0.0.5') }], [{ adapter: '', ip: '10.0.0.5', link: link('10.0.0.5') }]],
    // Entries a QR code cannot be made of are left out.
    [[{ adapter: 'eth1', ip: '10.1.0.5' }, null, { adapter: 'eth2', link: 'x' }], []],
  ])('%j gives %j', (list, choices) => {
    expect(phoneChoices(list)).toEqual(choices)
  })
})

describe('choiceLabel', () => {
  it.each([
    [{ adapter: 'wlan0', ip: '192.168.1.20' }, 'wlan0 · 192.168.1.20'],
    [{ adapter: '', ip: '192.168.1.20' }, '192.168.1.20'],
  ])('%j reads %s', (choice, label) => {
    expect(choiceLabel(choice)).toBe(label)
  })
})

describe('chosenAddress', () => {
  const choices = phoneChoices([
    { adapter: 'eth0', ip: '10.0.0.5', link: link('10.0.0.5') },
    { adapter: 'eth1', ip: '10.201.0.10', link: link('10.201.0.10') },
  ])
  it.each([
    ['nothing chosen yet: the first (this computer’s own address)', '', '10.0.0.5'],
    ['the choice is kept while it is offered', '10.201.0.10', '10.201.0.10'],
    ['a choice whose adapter went gives way to the first', '10.77.0.1', '10.0.0.5'],
  ])('%s', (_, previous, expected) => {
    expect(chosenAddress(choices, previous)).toBe(expected)
  })
  it('is empty without choices', () => {
    expect(chosenAddress([], '10.0.0.5')).toBe('')
  })
})
