import { describe, expect, it } from 'vitest'
import { crumbsOf, isPlainFileName, joinPath, sortEntries, splitPath } from '../paths.js'

describe('splitPath', () => {
  const cases = [
    ['/home/u/file.txt', '/home/u', 'file.txt'],
    ['/file.txt', '/', 'file.txt'],
    ['/home/u/', '/home/u', ''],
    ['C:\\Users\\u\\a b.txt', 'C:\\Users\\u', 'a b.txt'],
    ['C:\\a.txt', 'C:\\', 'a.txt'],
    ['C:/Apps/Tool/x.bin', 'C:/Apps/Tool', 'x.bin'],
    ['file.txt', '', 'file.txt'],
    ['', '', ''],
  ]
  it.each(cases)('%s', (path, dir, name) => {
    expect(splitPath(path)).toEqual({ dir, name })
  })
})

describe('joinPath', () => {
  const cases = [
    ['/home/u', 'a.txt', '/home/u/a.txt'],
    ['/', 'a.txt', '/a.txt'],
    ['C:\\Users', 'a.txt', 'C:\\Users\\a.txt'],
    ['C:\\', 'a.txt', 'C:\\a.txt'],
    ['C:/Users', 'a.txt', 'C:/Users/a.txt'],
    ['', 'a.txt', 'a.txt'],
  ]
  it.each(cases)('%s + %s', (dir, name, joined) => {
    expect(joinPath(dir, name)).toBe(joined)
  })
})

describe('crumbsOf', () => {
  const cases = [
    ['/', [['/', '/']]],
    [
      '/home/u',
      [
        ['/', '/'],
        ['home', '/home'],
        ['u', '/home/u'],
      ],
    ],
    [
      'C:\\Users\\u',
      [
        ['C:', 'C:\\'],
        ['Users', 'C:\\Users'],
        ['u', 'C:\\Users\\u'],
      ],
    ],
    ['', []],
  ]
  it.each(cases)('%s', (path, crumbs) => {
    expect(crumbsOf(path).map((c) => [c.label, c.path])).toEqual(crumbs)
  })
})

describe('isPlainFileName', () => {
  const cases = [
    ['report.pdf', true],
    ['报告 2024.docx', true],
    ['.hidden', true],
    ['', false],
    ['.', false],
    ['..', false],
    ['a/b', false],
    ['a\\b', false],
    ['tab\there', false],
    ['nul\u0000', false],
  ]
  it.each(cases)('%j → %s', (name, ok) => {
    expect(isPlainFileName(name)).toBe(ok)
  })
})

describe('sortEntries', () => {
  it('puts folders first, then files, in natural name order, without touching the input', () => {
    const input = [
      { name: 'b10.txt', dir: false },
      { name: 'zeta', dir: true },
      { name: 'B9.txt', dir: false },
      { name: 'alpha', dir: true },
    ]
    const copy = structuredClone(input)
    expect(sortEntries(input).map((e) => e.name)).toEqual(['alpha', 'zeta', 'B9.txt', 'b10.txt'])
    expect(input).toEqual(copy)
  })

  it('lists Chinese names after Latin ones, in pinyin order', () => {
    const names = ['周报.doc', 'report.pdf', '报告.pdf', '2024.xlsx', '阿里.txt']
    const sorted = sortEntries(names.map((name) => ({ name, dir: false }))).map((e) => e.name)
    expect(sorted).toEqual(['2024.xlsx', 'report.pdf', '阿里.txt', '报告.pdf', '周报.doc'])
  })
})
