import { describe, expect, it, vi } from 'vitest'
import { BridgeError, createBridge, readToken, TOKEN_KEY } from '../bridge.js'

class MemoryStorage {
  constructor(initial = {}) {
    this.items = new Map(Object.entries(initial))
  }
  getItem(key) {
    return this.items.has(key) ? this.items.get(key) : null
  }
  setItem(key, value) {
    this.items.set(key, String(value))
  }
}

const brokenStorage = {
  getItem() {
    throw new Error('denied')
  },
  setItem() {
    throw new Error('denied')
  },
}

// Records every stream the bridge opens; tests push events and failures into them.
class FakeEventSource {
  static CONNECTING = 0
  static OPEN = 1
  static CLOSED = 2
  static opened = []

  constructor(url) {
    this.url = url
    this.readyState = FakeEventSource.CONNECTING
    this.listeners = new Map()
    FakeEventSource.opened.push(this)
  }
  addEventListener(name, fn) {
    if (!this.listeners.has(name)) this.listeners.set(name, [])
    this.listeners.get(name).push(fn)
  }
  emit(name, data) {
    for (const fn of this.listeners.get(name) ?? []) fn({ data })
  }
  fail(readyState) {
    this.readyState = readyState
    this.onerror?.({})
  }
}

function fakeFetch(reply = () => new Response('{"result":null}')) {
  const calls = []
  const fetch = vi.fn(async (url, init) => {
    calls.push({ url, init, body: init.body === undefined ? undefined : JSON.parse(init.body) })
    return reply(url, init)
  })
  return { fetch, calls }
}

function makeBridge({ search = '?token=t0k', storage = new MemoryStorage(), reply } = {}) {
  FakeEventSource.opened = []
  const timers = []
  const { fetch, calls } = fakeFetch(reply)
  const bridge = createBridge({
    location: { search },
    storage,
    fetch,
    EventSource: FakeEventSource,
    setTimeout: (fn, ms) => timers.push({ fn, ms }),
  })
  return { bridge, calls, storage, timers, sources: FakeEventSource.opened }
}

const json = (value, status = 200) => () => new Response(JSON.stringify(value), { status })

describe('token', () => {
  const cases = [
    // [what, search, stored before, token, stored after]
    ['from the address, stored for reloads', '?token=abc', null, 'abc', 'abc'],
    ['from storage after a reload without query', '', 'old', 'old', 'old'],
    ['a new run replaces the stored one', '?token=new', 'old', 'new', 'new'],
    ['found among other parameters', '?lang=zh&token=x%2By', null, 'x+y', 'x+y'],
    ['none at all', '', null, '', null],
  ]
  it.each(cases)('%s', (_, search, before, token, after) => {
    const storage = new MemoryStorage(before === null ? {} : { [TOKEN_KEY]: before })
    expect(readToken(search, storage)).toBe(token)
    expect(storage.getItem(TOKEN_KEY)).toBe(after)
  })

  it('works from the address when storage is forbidden', () => {
    expect(readToken('?token=abc', brokenStorage)).toBe('abc')
    expect(readToken('', brokenStorage)).toBe('')
  })

  it('is read once and sent with every bridge request', async () => {
    const location = { search: '?token=first' }
    const { fetch, calls } = fakeFetch()
    const bridge = createBridge({ location, storage: new MemoryStorage(), fetch, EventSource: FakeEventSource })
    location.search = '?token=changed'
    await bridge.App.Init()
    await bridge.listFolder('/tmp')
    await bridge.answerDialog('1', null)
    expect(calls.map((c) => c.init.headers['X-Velmo-Token'])).toEqual(['first', 'first', 'first'])
  })

  it('goes into the event stream address, escaped', () => {
    const { bridge, sources } = makeBridge({ search: '?token=a%26b%3Dc' })
    bridge.EventsOn('x', () => {})
    expect(sources[0].url).toBe('/bridge/events?token=a%26b%3Dc')
  })
})

describe('commands', () => {
  it('posts the arguments as a JSON array to /bridge/call/<Command>', async () => {
    const { bridge, calls } = makeBridge()
    await bridge.App.DownLoad({ shareId: 7 }, '10.0.0.2', 'start')
    await bridge.App.Init()
    expect(calls[0]).toMatchObject({
      url: '/bridge/call/DownLoad',
      init: { method: 'POST', headers: { 'Content-Type': 'application/json' } },
      body: [{ shareId: 7 }, '10.0.0.2', 'start'],
    })
    expect(calls[1]).toMatchObject({ url: '/bridge/call/Init', body: [] })
  })

  const outcomes = [
    // [what, reply, resolves with | undefined, rejects with {message, kind, code} | undefined]
    ['a map result', json({ result: { ip: '10.0.0.2', nick: 'pc' } }), { ip: '10.0.0.2', nick: 'pc' }, undefined],
    ['a false result', json({ result: false }), false, undefined],
    ['a null result', json({ result: null }), null, undefined],
    [
      'a command error',
      json({ error: '未找到本地数据缓存。', kind: 'other', code: 'other' }),
      undefined,
      { message: '未找到本地数据缓存。', kind: 'other', code: 'other' },
    ],
    [
      'a cancelled dialog',
      json({ error: 'dialog canceled', kind: 'canceled', code: 'canceled' }),
      undefined,
      { message: 'dialog canceled', kind: 'canceled', code: 'canceled' },
    ],
    [
      'an error with a message code of its own',
      json({ error: 'invalid arguments: x', kind: 'invalid', code: 'invalid_arguments' }),
      undefined,
      { message: 'invalid arguments: x', kind: 'invalid', code: 'invalid_arguments' },
    ],
    [
      'an error from a program without kinds',
      json({ error: '参数错误' }),
      undefined,
      { message: '参数错误', kind: 'other', code: 'other' },
    ],
    ['an empty error text', json({ error: '' }), undefined, { message: '', kind: 'other', code: 'other' }],
    [
      'a refused token',
      json({ error: 'unauthorized' }, 401),
      undefined,
      { message: '桥接请求失败：HTTP 401 (unauthorized)', kind: 'other', code: 'bridge_refused' },
    ],
    [
      'a refusal without reason',
      () => new Response('', { status: 403 }),
      undefined,
      { message: '桥接请求失败：HTTP 403', kind: 'other', code: 'bridge_refused' },
    ],
    [
      'a refusal in plain text',
      () => new Response('oops', { status: 500 }),
      undefined,
      { message: '桥接请求失败：HTTP 500', kind: 'other', code: 'bridge_refused' },
    ],
    [
      'a body that is not JSON',
      () => new Response('<html>'),
      undefined,
      { message: '桥接请求失败：无效的响应', kind: 'other', code: 'bridge_bad_reply' },
    ],
    [
      'a JSON array body',
      json([1, 2]),
      undefined,
      { message: '桥接请求失败：无效的响应', kind: 'other', code: 'bridge_bad_reply' },
    ],
    [
      'a network failure',
      () => {
        throw new TypeError('Failed to fetch')
      },
      undefined,
      { message: '桥接请求失败：Failed to fetch', kind: 'unavailable', code: 'bridge_unreachable' },
    ],
  ]
  it.each(outcomes)('%s', async (_, reply, value, error) => {
    const { bridge } = makeBridge({ reply })
    const promise = bridge.App.AnyCommand(1)
    if (error === undefined) {
      await expect(promise).resolves.toEqual(value)
      return
    }
    const err = await promise.then(
      () => expect.unreachable('the call resolved'),
      (e) => e,
    )
    expect(err).toBeInstanceOf(BridgeError)
    expect(err).toBeInstanceOf(Error)
    expect({ message: err.message, kind: err.kind, code: err.code }).toEqual(error)
    // Shown as text (an error box, a template) it is the program's text alone.
    expect(String(err)).toBe(error.message)
    expect(`${err}`).toBe(error.message)
  })

  it('is a proxy for any name but never looks like a promise', async () => {
    const { bridge } = makeBridge()
    expect(bridge.App.then).toBeUndefined()
    expect(bridge.App[Symbol.iterator]).toBeUndefined()
    expect(typeof bridge.App.GetHostList).toBe('function')
    // Awaiting the proxy itself must give the proxy back, not hang or call a command.
    await expect(Promise.resolve(bridge.App)).resolves.toBe(bridge.App)
  })
})

describe('events', () => {
  it('shares one stream among all subscriptions', () => {
    const { bridge, sources } = makeBridge()
    bridge.EventsOn('FindHost', () => {})
    bridge.EventsOn('FindHost', () => {})
    bridge.EventsOn('HostLeaveGroup', () => {})
    expect(sources).toHaveLength(1)
    expect([...sources[0].listeners.keys()]).toEqual(['FindHost', 'HostLeaveGroup'])
  })

  it('hands the parsed payload to every subscriber until each unsubscribes', () => {
    const { bridge, sources } = makeBridge()
    const first = vi.fn()
    const second = vi.fn()
    const offFirst = bridge.EventsOn('FindHost', first)
    bridge.EventsOn('FindHost', second)
    sources[0].emit('FindHost', '{"ip":"10.0.0.3","nick":"b","shareCount":"2"}')
    expect(first).toHaveBeenCalledWith({ ip: '10.0.0.3', nick: 'b', shareCount: '2' })
    expect(second).toHaveBeenCalledTimes(1)

    offFirst()
    offFirst() // a second call changes nothing
    sources[0].emit('FindHost', '"again"')
    expect(first).toHaveBeenCalledTimes(1)
    expect(second).toHaveBeenLastCalledWith('again')
  })

  it('counts the same function subscribed twice as two subscriptions', () => {
    const { bridge, sources } = makeBridge()
    const cb = vi.fn()
    const off = bridge.EventsOn('LocalShareCount', cb)
    bridge.EventsOn('LocalShareCount', cb)
    sources[0].emit('LocalShareCount', '3')
    expect(cb).toHaveBeenCalledTimes(2)
    off()
    sources[0].emit('LocalShareCount', '4')
    expect(cb).toHaveBeenCalledTimes(3)
    expect(cb).toHaveBeenLastCalledWith(4)
  })

  it('EventsOff removes every subscriber of the named events only', () => {
    const { bridge, sources } = makeBridge()
    const a = vi.fn()
    const b = vi.fn()
    const other = vi.fn()
    bridge.EventsOn('DelShare', a)
    bridge.EventsOn('DelShare', b)
    bridge.EventsOn('EditHostName', other)
    bridge.EventsOff('DelShare')
    sources[0].emit('DelShare', '{}')
    sources[0].emit('EditHostName', '{}')
    expect(a).not.toHaveBeenCalled()
    expect(b).not.toHaveBeenCalled()
    expect(other).toHaveBeenCalledTimes(1)

    // Subscribing again after EventsOff works, without a second listener on the stream.
    bridge.EventsOn('DelShare', a)
    sources[0].emit('DelShare', '{"ip":"x"}')
    expect(a).toHaveBeenCalledTimes(1)
    expect(sources[0].listeners.get('DelShare')).toHaveLength(1)
  })

  it('passes text that is not JSON through unchanged', () => {
    const { bridge, sources } = makeBridge()
    const cb = vi.fn()
    bridge.EventsOn('HostLeaveGroup', cb)
    sources[0].emit('HostLeaveGroup', '10.0.0.9')
    expect(cb).toHaveBeenCalledWith('10.0.0.9')
  })

  it('keeps delivering when one subscriber throws', () => {
    const { bridge, sources } = makeBridge()
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {})
    const after = vi.fn()
    bridge.EventsOn('NewShare', () => {
      throw new Error('boom')
    })
    bridge.EventsOn('NewShare', after)
    sources[0].emit('NewShare', '{}')
    expect(after).toHaveBeenCalledTimes(1)
    spy.mockRestore()
  })

  it('reopens a stream the browser gave up on, with every subscription', () => {
    const { bridge, sources, timers } = makeBridge()
    const cb = vi.fn()
    bridge.EventsOn('velmo:dialog', cb)

    // A dropped connection that the browser retries by itself needs nothing from us.
    sources[0].fail(FakeEventSource.CONNECTING)
    expect(timers).toHaveLength(0)

    sources[0].fail(FakeEventSource.CLOSED)
    sources[0].fail(FakeEventSource.CLOSED) // repeated errors schedule one retry
    expect(timers).toHaveLength(1)
    timers.shift().fn()
    expect(sources).toHaveLength(2)

    bridge.EventsOn('FindHost', cb)
    sources[1].emit('velmo:dialog', '{"id":"1"}')
    sources[1].emit('FindHost', '{"ip":"a"}')
    sources[0].emit('velmo:dialog', '{"id":"stale"}') // the old stream no longer counts
    expect(cb.mock.calls).toEqual([[{ id: '1' }], [{ ip: 'a' }]])
  })

  it('waits longer after each failed reopen and starts over once connected', () => {
    const { bridge, sources, timers } = makeBridge()
    bridge.EventsOn('x', () => {})
    const delays = []
    for (let i = 0; i < 6; i++) {
      sources.at(-1).fail(FakeEventSource.CLOSED)
      const timer = timers.shift()
      delays.push(timer.ms)
      timer.fn()
    }
    expect(delays).toEqual([500, 1000, 2000, 4000, 8000, 10000])
    sources.at(-1).onopen()
    sources.at(-1).fail(FakeEventSource.CLOSED)
    expect(timers[0].ms).toBe(500)
  })
})

describe('picker requests', () => {
  it('answers a dialog with paths or a cancel', async () => {
    const { bridge, calls } = makeBridge({ reply: () => new Response('') })
    await bridge.answerDialog('42', ['/home/u/a.txt', '/home/u/b c.txt'])
    await bridge.answerDialog('43', null)
    expect(calls.map(({ url, body }) => [url, body])).toEqual([
      ['/bridge/dialog/42', { paths: ['/home/u/a.txt', '/home/u/b c.txt'] }],
      ['/bridge/dialog/43', { cancel: true }],
    ])
  })

  it('rejects an answer the program refused', async () => {
    const { bridge } = makeBridge({ reply: json({ error: 'no such dialog' }, 404) })
    await expect(bridge.answerDialog('9', null)).rejects.toMatchObject({
      message: '桥接请求失败：HTTP 404 (no such dialog)',
      kind: 'other',
    })
  })

  it('lists a folder', async () => {
    const listing = { path: '/home/u', parent: '/home', entries: [{ name: 'a', dir: true, size: 0 }] }
    const { bridge, calls } = makeBridge({ reply: json(listing) })
    await expect(bridge.listFolder('/home/u')).resolves.toEqual(listing)
    expect(calls[0]).toMatchObject({ url: '/bridge/fs/list', body: { path: '/home/u' } })
  })

  it('reads a listing without parent or entries as the top with nothing in it', async () => {
    const { bridge } = makeBridge({ reply: json({ path: '/', parent: null }) })
    await expect(bridge.listFolder('/')).resolves.toEqual({ path: '/', parent: '', entries: [] })
  })

  it('rejects a listing error with its text', async () => {
    const { bridge } = makeBridge({ reply: json({ error: 'permission denied', kind: 'no_permission', code: 'no_permission' }) })
    await expect(bridge.listFolder('/root')).rejects.toMatchObject({ message: 'permission denied', kind: 'no_permission' })
  })
})

// Plays the browser's XMLHttpRequest for one upload: records what was sent and answers as told.
function fakeXhr(answer) {
  const sent = []
  class FakeXhr {
    constructor() {
      this.headers = {}
      this.upload = {}
    }
    open(method, url) {
      this.method = method
      this.url = url
    }
    setRequestHeader(name, value) {
      this.headers[name] = value
    }
    send(body) {
      sent.push(this)
      this.body = body
      answer(this)
    }
  }
  return { FakeXhr, sent }
}

function uploadBridge(answer) {
  const { FakeXhr, sent } = fakeXhr(answer)
  const bridge = createBridge({
    location: { search: '?token=t0k' },
    storage: new MemoryStorage(),
    fetch: vi.fn(),
    EventSource: FakeEventSource,
    setTimeout: () => {},
    XMLHttpRequest: FakeXhr,
  })
  return { bridge, sent }
}

describe('files dropped on the page', () => {
  const file = new File(['hello'], 'drop me.txt', { lastModified: 1700000000123 })

  it('posts the form with the token and resolves with the share, reporting progress', async () => {
    const progress = []
    const { bridge, sent } = uploadBridge((xhr) => {
      xhr.upload.onprogress({ lengthComputable: true, loaded: 1, total: 4 })
      xhr.upload.onprogress({ lengthComputable: false, loaded: 2, total: 0 })
      xhr.upload.onprogress({ lengthComputable: true, loaded: 4, total: 4 })
      xhr.status = 200
      xhr.responseText = JSON.stringify({ result: { title: 'drop me.txt', shareId: 7 } })
      xhr.onload()
    })
    const share = await bridge.uploadToShares(file, (p) => progress.push(p))
    expect(share).toEqual({ title: 'drop me.txt', shareId: 7 })
    expect(progress).toEqual([25, 100])
    const [xhr] = sent
    expect([xhr.method, xhr.url]).toEqual(['POST', '/bridge/upload'])
    expect(xhr.headers['X-Velmo-Token']).toBe('t0k')
    // The time comes before the file, so the program has it first.
    expect([...xhr.body.keys()]).toEqual(['lastModified', 'file'])
    expect(xhr.body.get('lastModified')).toBe('1700000000123')
    expect(xhr.body.get('file').name).toBe('drop me.txt')
  })

  const refusals = [
    // [what, status, body, kind, code]
    ['a refusal of the upload', 200, { error: '电脑硬盘空间不足。', kind: 'disk_full', code: 'disk_full' }, 'disk_full', 'disk_full'],
    ['a refused token', 401, { error: 'unauthorized' }, 'other', 'bridge_refused'],
    ['a reply that is not JSON', 200, 'oops', 'other', 'bridge_bad_reply'],
  ]
  it.each(refusals)('rejects %s with its kind and code', async (_, status, body, kind, code) => {
    const { bridge } = uploadBridge((xhr) => {
      xhr.status = status
      xhr.responseText = typeof body === 'string' ? body : JSON.stringify(body)
      xhr.onload()
    })
    const failure = await bridge.uploadToShares(file).catch((err) => err)
    expect(failure).toBeInstanceOf(BridgeError)
    expect([failure.kind, failure.code]).toEqual([kind, code])
  })

  it('rejects a connection that failed as unavailable', async () => {
    const { bridge } = uploadBridge((xhr) => xhr.onerror())
    const failure = await bridge.uploadToShares(file).catch((err) => err)
    expect([failure.kind, failure.code]).toEqual(['unavailable', 'bridge_unreachable'])
  })
})
