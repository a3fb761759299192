import { describe, expect, it } from 'vitest'
import { compareAddresses, sharedNicks, sortHosts } from '../../../pages-common/hosts.js'

describe('host lists', () => {
  it('sort by name as people read it, then by address as a number', () => {
    const hosts = [
      { nick: 'vm', ip: '10.0.0.10' },
      { nick: 'Büro', ip: '10.0.0.3' },
      { nick: 'vm', ip: '10.0.0.9' },
      { nick: 'pc2', ip: '10.0.0.1' },
      { nick: 'pc10', ip: '10.0.0.2' },
      { nick: '会议室', ip: '10.0.0.4' },
    ]
    expect(sortHosts(hosts).map((h) => `${h.nick}@${h.ip}`)).toEqual([
      'Büro@10.0.0.3',
      'pc2@10.0.0.1',
      'pc10@10.0.0.2',
      'vm@10.0.0.9',
      'vm@10.0.0.10',
      '会议室@10.0.0.4',
    ])
    // The list given is left as it was.
    expect(hosts[0].ip).toBe('10.0.0.10')
  })

  it.each([
    ['10.0.0.9', '10.0.0.10', -1],
    ['10.78.0.1', '10.8.0.1', 1],
    ['10.0.0.1', '10.0.0.1', 0],
    ['10.0.0.1', 'fe80::1', -1],
  ])('%s against %s', (a, b, sign) => {
    expect(Math.sign(compareAddresses(a, b))).toBe(sign)
    expect(Math.sign(compareAddresses(b, a))).toBe(0 - sign || 0)
  })

  it('name the nicks that more than one host carries', () => {
    const shared = sharedNicks([{ nick: 'vm' }, { nick: 'VM' }, { nick: 'vm' }, { nick: 'pc' }])
    expect([...shared]).toEqual(['vm'])
  })
})
