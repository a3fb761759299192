import { describe, expect, it } from 'vitest'
import { carriesFiles, droppedItems, queueSend, sendsWaiting, takeSends } from '../drops.js'

const file = (name) => ({ name })
const fileItem = (name) => ({ kind: 'file', getAsFile: () => file(name), webkitGetAsEntry: () => ({ isDirectory: false, name }) })
const folderItem = (name) => ({ kind: 'file', getAsFile: () => file(name), webkitGetAsEntry: () => ({ isDirectory: true, name }) })
const textItem = { kind: 'string', getAsFile: () => null }

describe('droppedItems', () => {
  const cases = [
    ['files and a folder', { items: [fileItem('a.txt'), folderItem('pics'), fileItem('b.txt')] }, ['a.txt', 'b.txt'], ['pics']],
    ['text beside a file', { items: [textItem, fileItem('a.txt')] }, ['a.txt'], []],
    ['no items list: the files', { files: [file('c.txt')] }, ['c.txt'], []],
    ['no entry support: every item is a file', { items: [{ kind: 'file', getAsFile: () => file('d.txt') }] }, ['d.txt'], []],
    ['nothing', {}, [], []],
  ]
  it.each(cases)('%s', (_, transfer, files, folders) => {
    const dropped = droppedItems(transfer)
    expect(dropped.files.map((f) => f.name)).toEqual(files)
    expect(dropped.folders).toEqual(folders)
  })
})

describe('carriesFiles', () => {
  it.each([
    [['Files'], true],
    [['text/plain', 'Files'], true],
    [['text/plain'], false],
    [[], false],
  ])('%j → %s', (types, expected) => {
    expect(carriesFiles({ types })).toBe(expected)
  })
  it('a missing transfer carries nothing', () => {
    expect(carriesFiles(undefined)).toBe(false)
  })
})

describe('sends queued for a host', () => {
  it('collects drops per host and hands them over once', () => {
    queueSend('10.0.0.2', [file('a')])
    queueSend('10.0.0.2', [file('b')])
    queueSend('10.0.0.3', [file('c')])
    queueSend('', [file('lost')])
    queueSend('10.0.0.4', [])
    expect(sendsWaiting('10.0.0.2')).toBe(true)
    expect(sendsWaiting('10.0.0.4')).toBe(false)
    expect(takeSends('10.0.0.2').map((f) => f.name)).toEqual(['a', 'b'])
    expect(takeSends('10.0.0.2')).toEqual([])
    expect(sendsWaiting('10.0.0.2')).toBe(false)
    expect(takeSends('10.0.0.3').map((f) => f.name)).toEqual(['c'])
  })
})
