import { describe, expect, it } from 'vitest'
import {
  apiBase,
  fetchHostList,
  fileLink,
  fileNameFromDisposition,
  headerText,
  hostEntries,
  parseKeepingIds,
  requestFile,
  shareIdBody,
  signingHeaders,
  uploadAddress,
  uploadFile,
} from '../lib/api.js'
import { inAppBrowserName } from '../lib/inApp.js'
import { downloadFailure } from '../lib/messages.js'

const SIGNATURE = { sign: 'abc', time: '1765800000' }

// Timers that run only when the test moves the clock.
function manualTimers() {
  let now = 0
  let pending = []
  return {
    setTimeout(fn, ms) {
      const timer = { fn, at: now + ms }
      pending.push(timer)
      return timer
    },
    clearTimeout(timer) {
      pending = pending.filter((t) => t !== timer)
    },
    advance(ms) {
      now += ms
      for (const timer of pending.filter((t) => t.at <= now)) {
        pending = pending.filter((t) => t !== timer)
        timer.fn()
      }
    },
  }
}

// A stand-in for XMLHttpRequest that records the request and answers as told.
function fakeRequest(answer) {
  const sent = []
  class FakeXhr {
    constructor() {
      this.headers = {}
      this.upload = {}
      sent.push(this)
    }
    open(method, url) {
      this.method = method
      this.url = url
    }
    setRequestHeader(name, value) {
      this.headers[name] = value
    }
    getResponseHeader(name) {
      return answer.headers?.[name.toLowerCase()] ?? null
    }
    abort() {
      this.onabort()
    }
    // For answer.manual: the test sends the reply when it wants.
    reply() {
      this.status = answer.status ?? 200
      this.response = answer.body
      this.onload()
    }
    send(body) {
      this.body = body
      if (answer.manual) return
      queueMicrotask(() => {
        if (answer.fail) return this[answer.fail]()
        this.status = answer.status ?? 200
        this.response = answer.body
        this.onload()
      })
    }
  }
  return { Request: FakeXhr, sent }
}

describe('signing headers', () => {
  it('repeat the link values and mark the phone client', () => {
    expect(signingHeaders(SIGNATURE)).toEqual({ sign: 'abc', 'kivra-client-time': '1765800000', 'kivra-client': 'h5' })
  })
})

describe('addresses', () => {
  it.each([
    ['10.1.0.11', 'http://10.1.0.11:35286'],
    ['localhost', 'http://localhost:35286'],
    ['fe80::1', 'http://[fe80::1]:35286'],
    ['[fe80::1]', 'http://[fe80::1]:35286'],
  ])('%s → %s', (host, base) => {
    expect(apiBase(host)).toBe(base)
  })
  it('upload goes to /upload of the host', () => {
    expect(uploadAddress('10.1.0.12')).toBe('http://10.1.0.12:35286/upload')
  })
})

describe('share ids keep all 64 bits', () => {
  it('reads ids as text, leaving the same digits inside titles alone', () => {
    const text = '{"share":[{"shareId":9007199254740993,"title":"x\\"shareId\\":5","size":10}]}'
    const parsed = parseKeepingIds(text)
    expect(parsed.share[0].shareId).toBe('9007199254740993')
    expect(parsed.share[0].title).toBe('x"shareId":5')
    expect(parsed.share[0].size).toBe(10)
  })
  it.each([
    ['9007199254740993', '{"shareId":9007199254740993}'],
    [42, '{"shareId":42}'],
  ])('body for %s is %s', (id, body) => {
    expect(shareIdBody(id)).toBe(body)
  })
  it('refuses an id that is not a number', () => {
    expect(() => shareIdBody('1,"x":2')).toThrow()
  })
})

describe('hostEntries', () => {
  it('keeps the reply order and tolerates hosts without shares', () => {
    const data = {
      host: {
        '10.1.0.11': { nick: 'A', ip: '10.1.0.11', share: [{ shareId: '1', title: 'a.txt' }] },
        '10.1.0.12': { nick: 'B', ip: '10.1.0.12', share: null },
        '10.1.0.9': { nick: '', ip: '10.1.0.9', share: [] },
      },
    }
    expect(hostEntries(data)).toEqual([
      { address: '10.1.0.11', nick: 'A', shares: [{ shareId: '1', title: 'a.txt' }] },
      { address: '10.1.0.12', nick: 'B', shares: [] },
      { address: '10.1.0.9', nick: '10.1.0.9', shares: [] },
    ])
  })
  it.each([[null], [{}], [{ host: null }]])('empty for %j', (data) => {
    expect(hostEntries(data)).toEqual([])
  })
})

describe('fetchHostList', () => {
  const cases = [
    ['code 0', { body: '{"code":0,"msg":"","data":{"host":{"10.1.0.11":{"nick":"A","ip":"10.1.0.11","share":[]}}}}' },
      { ok: true, hosts: [{ address: '10.1.0.11', nick: 'A', shares: [] }] }],
    ['another code', { body: '{"code":1,"msg":"忙"}' }, { ok: false, refused: '忙' }],
    ['401', { status: 401, body: '' }, { ok: false }],
    ['a network error', { fail: 'onerror' }, { ok: false }],
    ['a time-out', { fail: 'ontimeout' }, { ok: false }],
    ['a body that is not JSON', { body: '<html>' }, { ok: false }],
  ]
  it.each(cases)('%s', async (_, answer, outcome) => {
    const { Request, sent } = fakeRequest(answer)
    expect(await fetchHostList('10.1.0.11', SIGNATURE, Request)).toEqual(outcome)
    expect(sent).toHaveLength(1)
    expect(sent[0].method).toBe('POST')
    expect(sent[0].url).toBe('http://10.1.0.11:35286/host')
    expect(sent[0].headers).toEqual(signingHeaders(SIGNATURE))
    expect(sent[0].timeout).toBe(30000)
  })
})

describe('download file name', () => {
  const cases = [
    ['attachment; filename="report.pdf"', 'report.pdf'],
    ['attachment; filename=plain.txt', 'plain.txt'],
    ['attachment; filename=""', 'default-file-name'],
    ['attachment', 'default-file-name'],
    ['', 'default-file-name'],
    [null, 'default-file-name'],
    // The title arrives as raw UTF-8 bytes, one character per byte.
    [`attachment; filename="${String.fromCharCode(...new TextEncoder().encode('报告 1.docx'))}"`, '报告 1.docx'],
    // The extended form the program puts before the plain one is passed over.
    [`attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A.docx; filename="${String.fromCharCode(...new TextEncoder().encode('报告.docx'))}"`, '报告.docx'],
    [`attachment; filename*=UTF-8''say%22hi%22.txt; filename="say"hi".txt"`, 'say"hi".txt'],
  ]
  it.each(cases)('%j → %s', (header, name) => {
    expect(fileNameFromDisposition(header)).toBe(name)
  })

  it.each([
    ['ascii', 'ascii'],
    ['caf\u00e9', 'caf\u00e9'], // a Latin-1 byte that is not UTF-8 stays as it was
    ['已解码', '已解码'],
  ])('headerText(%j) → %j', (raw, text) => {
    expect(headerText(raw)).toBe(text)
  })

  it('fileLink asks by HEAD and builds the signed link only where the host offers one', async () => {
    const offered = fakeRequest({ headers: { 'velmo-file-link': '1' } })
    const link = await fileLink('10.1.0.12', '9007199254740993', SIGNATURE, offered.Request)
    expect(offered.sent[0].method).toBe('HEAD')
    expect(offered.sent[0].url).toBe('http://10.1.0.12:35286/share/requestFile?shareId=9007199254740993')
    expect(offered.sent[0].headers).toMatchObject(signingHeaders(SIGNATURE))
    const url = new URL(link)
    expect(url.origin + url.pathname).toBe('http://10.1.0.12:35286/share/requestFile')
    expect(Object.fromEntries(url.searchParams)).toEqual({
      shareId: '9007199254740993',
      sign: 'abc',
      'kivra-client-time': '1765800000',
      'kivra-client': 'h5',
    })

    // An older computer: a plain 200, or a reply the browser hid for lack of cross-origin headers.
    for (const answer of [{}, { fail: 'onerror' }]) {
      const { Request } = fakeRequest(answer)
      await expect(fileLink('10.1.0.12', '1', SIGNATURE, Request)).resolves.toBeNull()
    }
  })

  it.each([404, 410, 401])('fileLink rejects with the refusal %i, as a download would', async (status) => {
    const { Request } = fakeRequest({ status })
    await expect(fileLink('10.1.0.12', '1', SIGNATURE, Request)).rejects.toMatchObject({ status, reason: 'status' })
  })

  it('requestFile posts the id as JSON with the headers and names the file', async () => {
    const { Request, sent } = fakeRequest({ body: 'BYTES', headers: { 'content-disposition': 'attachment; filename="a b.txt"' } })
    const got = await requestFile('10.1.0.12', '9007199254740993', SIGNATURE, Request)
    expect(got).toEqual({ blob: 'BYTES', name: 'a b.txt' })
    expect(sent[0].url).toBe('http://10.1.0.12:35286/share/requestFile')
    expect(sent[0].body).toBe('{"shareId":9007199254740993}')
    expect(sent[0].responseType).toBe('blob')
    expect(sent[0].timeout).toBe(0) // no limit on the whole transfer: large files take long
    expect(sent[0].headers).toMatchObject(signingHeaders(SIGNATURE))
  })

  it('requestFile lets a transfer that keeps receiving run for as long as it takes', async () => {
    const timers = manualTimers()
    const { Request, sent } = fakeRequest({ manual: true, body: 'BYTES' })
    const pending = requestFile('10.1.0.12', '1', SIGNATURE, Request, timers)
    for (let i = 0; i < 10; i++) {
      timers.advance(25000) // ten pieces, 25 s apart: 250 s in all
      sent[0].onprogress()
    }
    sent[0].reply()
    await expect(pending).resolves.toMatchObject({ blob: 'BYTES' })
  })

  it('requestFile gives up after 30 s without a byte and says so', async () => {
    const timers = manualTimers()
    const { Request, sent } = fakeRequest({ manual: true, body: 'BYTES' })
    const pending = requestFile('10.1.0.12', '1', SIGNATURE, Request, timers)
    timers.advance(20000)
    sent[0].onprogress()
    timers.advance(29999)
    timers.advance(1)
    const error = await pending.catch((e) => e)
    expect(error).toMatchObject({ status: 0, reason: 'timeout' })
    expect(downloadFailure(error).message).toMatch(/超时/)
  })

  it('requestFile rejects with the reply status', async () => {
    const { Request } = fakeRequest({ status: 410, body: '' })
    await expect(requestFile('10.1.0.12', '1', SIGNATURE, Request)).rejects.toMatchObject({ status: 410 })
  })
})

describe('download failure boxes', () => {
  const cases = [
    [404, '下载错误', '共享文件已删除，无法下载。'],
    [410, '下载错误', '共享文件已过期，无法下载。'],
    [400, '下载错误', '参数错误。'],
    [401, '二维码已过期', '二维码已过期，请重新扫码。'],
  ]
  it.each(cases)('%i shows %s / %s', (status, title, message) => {
    expect(downloadFailure({ status, reason: 'status' })).toEqual({ title, message })
  })
  // Every other failure shows a message too.
  it.each([
    [{ status: 500, reason: 'status' }, '下载失败，服务器返回 500。'],
    [{ status: 0, reason: 'network' }, '下载失败，请检查网络后重试。'],
    [{ status: 0, reason: 'timeout' }, '下载超时：30秒内没有收到数据，请重试。'],
    [new Error('anything else'), '下载失败，请检查网络后重试。'],
    [undefined, '下载失败，请检查网络后重试。'],
  ])('%j shows its message', (error, message) => {
    expect(downloadFailure(error)).toEqual({ title: '下载错误', message })
  })
})

describe('in-app browser notice', () => {
  const cases = [
    ['Mozilla/5.0 (iPhone) Mobile/15E148 MicroMessenger/8.0.47', '微信'],
    ['Mozilla/5.0 (Linux; Android 13) micromessenger/8.0', '微信'],
    ['Mozilla/5.0 (Linux; Android 13) DingTalk/7.5.0', '钉钉'],
    ['Mozilla/5.0 MicroMessenger/8.0 DingTalk/7.5', '钉钉'],
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0) Safari/604.1', ''],
    ['', ''],
  ]
  it.each(cases)('%s → %j', (ua, name) => {
    expect(inAppBrowserName(ua)).toBe(name)
  })
})

describe('uploadFile', () => {
  const file = new File(['hello'], 'notes.txt', { lastModified: 1700000000123 })
  const cases = [
    ['code 0', { body: '{"code":0,"msg":""}' }, { ok: true }],
    ['a refusal', { body: '{"code":1,"msg":"电脑硬盘空间不足。"}' }, { ok: false, refused: '电脑硬盘空间不足。' }],
    [
      'a refusal with the name of its message',
      { body: '{"code":1,"msg":"电脑硬盘空间不足。","msgCode":"disk_full"}' },
      { ok: false, refused: '电脑硬盘空间不足。', code: 'disk_full' },
    ],
    ['401 of an expired code', { status: 401, body: '' }, { ok: false }],
    ['a network error', { fail: 'onerror' }, { ok: false }],
    ['a body that is not JSON', { body: 'oops' }, { ok: false }],
  ]
  it.each(cases)('%s', async (_, answer, outcome) => {
    const { Request, sent } = fakeRequest(answer)
    expect(await uploadFile('10.1.0.12', file, SIGNATURE, () => {}, Request)).toEqual(outcome)
    expect(sent[0].url).toBe('http://10.1.0.12:35286/upload')
    expect(sent[0].headers).toEqual(signingHeaders(SIGNATURE))
    // No time limit: a large file over a slow link may take long.
    expect(sent[0].timeout).toBe(0)
    const form = sent[0].body
    expect(form.get('lastModified')).toBe('1700000000123')
    expect(form.get('file').name).toBe('notes.txt')
    expect(await form.get('file').text()).toBe('hello')
  })

  it('reports upload progress', async () => {
    const { Request, sent } = fakeRequest({ body: '{"code":0}' })
    const seen = []
    const pending = uploadFile('10.1.0.12', file, SIGNATURE, (loaded, total) => seen.push([loaded, total]), Request)
    sent[0].upload.onprogress({ lengthComputable: true, loaded: 2, total: 5 })
    sent[0].upload.onprogress({ lengthComputable: false, loaded: 3, total: 0 })
    await pending
    expect(seen).toEqual([[2, 5]])
  })
})
