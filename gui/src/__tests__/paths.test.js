import { describe, expect, it } from 'vitest'
import { crumbsOf, fileNameProblem, isPlainFileName, joinPath, saveChoice, sortEntries, splitPath } from '../paths.js'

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

describe('fileNameProblem', () => {
  const cases = [
    ['report.pdf', ''],
    ['', '请输入文件名'],
    ['a/b.txt', '文件名不能包含“/”'],
    ['/', '文件名不能包含“/”'],
    ['a\\b', '文件名不能包含“\\”'],
    ['..', '文件名不能是“.”或“..”'],
    ['line\nbreak', '文件名不能包含控制字符'],
  ]
  it.each(cases)('%j → %j', (name, problem) => {
    expect(fileNameProblem(name)).toBe(problem)
  })
})

describe('saveChoice', () => {
  const folder = [
    { name: 'docs', dir: true },
    { name: 'a.txt', dir: false, size: 5 },
    { name: '报告 2024.pdf', dir: false, size: 1536 },
    { name: 'A.TXT.bak', dir: false, size: 1 },
  ]
  const cases = [
    ['a new name is saved', 'new.txt', { action: 'save', name: 'new.txt' }],
    ['an existing file asks first', 'a.txt', { action: 'replace', name: 'a.txt' }],
    ['spaces around the name do not hide an existing file', '  报告 2024.pdf ', { action: 'replace', name: '报告 2024.pdf' }],
    ['names differing only in case are different files', 'A.txt', { action: 'save', name: 'A.txt' }],
    ['a folder name steps into it', 'docs', { action: 'open', name: 'docs' }],
    ['a prefix of an existing name is new', 'a.tx', { action: 'save', name: 'a.tx' }],
    ['an empty name is refused', '   ', { error: '请输入文件名' }],
    ['a folder step is refused even if it names an existing file', 'docs/a.txt', { error: '文件名不能包含“/”' }],
  ]
  it.each(cases)('%s', (_, typed, choice) => {
    expect(saveChoice(typed, folder)).toEqual(choice)
  })

  it('saves anything valid into an empty folder', () => {
    expect(saveChoice('x.iso', [])).toEqual({ action: 'save', name: 'x.iso' })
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
