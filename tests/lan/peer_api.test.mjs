// The peer API on port 35286 as another machine on the LAN sees it: admission by signature and
// time window, preflights and which origins may read replies, the router's not-found reply, and
// the host-record exchange, which must file a record under the address the connection came
// from, whatever the body or the forwarding headers claim, and never one from the server
// itself. Requests are made with curl inside a peer's namespace.
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { mkdirSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { lanSkipReason, startLan, until } from './harness.mjs'
import { protocol } from './protocol.mjs'

const SIGN_KEY = 'Zx3!pQ7#rT9$wE2&y'
const CORS = {
  'access-control-allow-origin': '*',
  'access-control-allow-headers': 'sign,kivra-client-time,kivra-client,Content-Type,content-type,Content-Disposition',
  'access-control-expose-headers': ',sign,kivra-client-time,kivra-client,Content-Type,content-type,Content-Disposition',
  'access-control-allow-methods': 'GET,POST,PUT,DELETE,OPTIONS,UPDATE',
}

const md5 = (text) => createHash('md5').update(text, 'utf8').digest('hex')
const nowSeconds = () => Math.floor(Date.now() / 1000)
// The signing headers for client time `time`, as a curl argument list.
const signed = (time, { key = SIGN_KEY, client, signOver = String(time), timeText = String(time) } = {}) => [
  '-H', `${protocol.kHeaderSign}: ${md5(signOver + key)}`,
  '-H', `${protocol.kHeaderClientTime}: ${timeText}`,
  ...(client === undefined ? [] : ['-H', `${protocol.kHeaderClient}: ${client}`]),
]

// Resolves once the wall clock has just passed a whole second, so that a request sent now
// reaches a server whose "now" is still the same second (curl in a namespace takes far less
// than the ~900 ms left).
async function atStartOfSecond() {
  await until(() => Date.now() % 1000 < 100, { intervalMs: 5, timeoutMs: 3000, what: 'the next second' })
}

describe('peer API admission and sync', { skip: lanSkipReason() }, () => {
  let lan, server, other, client

  // One exchange from `from`'s namespace: {status, headers (lower-case names), body}.
  async function curl(from, method, path, extra = [], { host = server.ip } = {}) {
    // A POST without a body says so with "Content-Length: 0", as browsers and peers do.
    const hasBody = extra.some((arg) => arg.startsWith('--data'))
    const empty = method === 'POST' && !hasBody ? ['--data-binary', ''] : []
    const args = ['-s', '-i', '--max-time', '10', '-X', method, ...empty, ...extra, `http://${host}:${protocol.kApiPort}${path}`]
    const { code, stdout, stderr } = await lan.exec(from, 'curl', args)
    assert.equal(code, 0, `curl ${method} ${path}: ${stderr}`)
    const cut = stdout.indexOf('\r\n\r\n')
    const head = cut < 0 ? stdout : stdout.slice(0, cut)
    const [statusLine, ...lines] = head.split('\r\n')
    const headers = {}
    for (const line of lines) {
      const colon = line.indexOf(':')
      headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim()
    }
    return { status: Number(statusLine.split(' ')[1]), headers, body: cut < 0 ? '' : stdout.slice(cut + 4) }
  }
  const corsHeadersOf = (headers) =>
    Object.fromEntries(Object.entries(headers).filter(([name]) => name.startsWith('access-control-')))
  const hostsOf = async (peer) =>
    Object.fromEntries((await lan.call(peer, 'GetHostList', '')).map((h) => [h.ip, { nick: h.nick, shareCount: h.shareCount }]))

  before(async () => {
    lan = await startLan({ peers: 3, subnet: 83, start: false })
    ;[server, other, client] = lan.peers
    // The client's namespace runs no velmo: it is just another machine on the LAN.
    await lan.startPeer(server, { args: ['--sign-key', SIGN_KEY] })
    await lan.startPeer(other, { args: ['--sign-key', SIGN_KEY] })
    await lan.call(server, 'Init')
    await lan.call(other, 'Init')
    await lan.waitForEvent(server, protocol.kEventHostJoinGroup, (data) => data.ip === other.ip, 10000)
  })

  after(async () => {
    await lan?.close()
  })

  test('unsigned and badly signed requests get 401 with an empty body and no cross-origin headers', async () => {
    const now = nowSeconds()
    const cases = [
      ['no headers', 'POST', protocol.kPathHost, []],
      ['no headers, unknown path', 'GET', '/nothing/here', []],
      ['other key', 'POST', protocol.kPathHost, signed(now, { key: 'aaaaaaaaaaaaaaaaa' })],
      ['upper-case hex', 'POST', protocol.kPathHost, ['-H', `${protocol.kHeaderSign}: ${md5(now + SIGN_KEY).toUpperCase()}`, '-H', `${protocol.kHeaderClientTime}: ${now}`]],
      ['time not a number', 'POST', protocol.kPathHost, signed(now, { timeText: 'soon' })],
      ['sign over the fraction', 'POST', protocol.kPathHost, signed(now, { timeText: `${now}.75`, signOver: `${now}.75` })],
      ['sync unsigned', 'POST', protocol.kPathSync, ['--data', '{}']],
    ]
    for (const [what, method, path, extra] of cases) {
      const reply = await curl(client, method, path, extra)
      assert.equal(reply.status, 401, what)
      assert.equal(reply.body, '', what)
      assert.deepEqual(corsHeadersOf(reply.headers), {}, what)
    }
  })

  test('OPTIONS on any path is answered at once with the cross-origin headers', async () => {
    for (const path of [protocol.kPathHost, protocol.kPathSync, protocol.kPathUpload, '/no/such/route']) {
      const reply = await curl(client, 'OPTIONS', path)
      assert.equal(reply.status, 200, path)
      assert.deepEqual(corsHeadersOf(reply.headers), CORS, path)
      assert.equal(reply.body, '', path)
    }
  })

  test('the 300 s window for peers and the 1800 s window for the phone page hold at their edges', async () => {
    const cases = [
      // [what, age in seconds (negative: ahead), kivra-client, admitted]
      ['peer, 300 s old', 300, undefined, true],
      ['peer, 301 s old', 301, undefined, false],
      ['h5, 1800 s old', 1800, 'h5', true],
      ['h5, 1801 s old', 1801, 'h5', false],
      ['H5 is not the phone page', 1000, 'H5', false],
      ['pc is not the phone page', 301, 'pc', false],
      ['peer, 300 s ahead', -300, undefined, true],
      ['peer, 301 s ahead', -301, undefined, false],
      ['h5, 1800 s ahead', -1800, 'h5', true],
      ['h5, 1801 s ahead', -1801, 'h5', false],
      ['a day ahead', -86400, undefined, false],
    ]
    for (const [what, age, kind, admitted] of cases) {
      await atStartOfSecond()
      const reply = await curl(client, 'POST', protocol.kPathHost, signed(nowSeconds() - age, { client: kind }))
      assert.equal(reply.status, admitted ? 200 : 401, what)
      if (admitted) {
        assert.equal(JSON.parse(reply.body).code, 0, what)
        assert.deepEqual(corsHeadersOf(reply.headers), CORS, what)
      }
    }
    // A fraction after the time is ignored when the signature covers the whole seconds only.
    const now = nowSeconds()
    const fraction = await curl(client, 'POST', protocol.kPathHost, signed(now, { timeText: `${now}.75` }))
    assert.equal(fraction.status, 200)
  })

  test('only the phone page of the server or of a registry host may read replies', async () => {
    const cases = [
      // [what, Origin, readable]
      ["the server's own page", `http://${server.ip}:${protocol.kPagePort}`, true],
      ["a registry host's page", `http://${other.ip}:${protocol.kPagePort}`, true],
      ['an unknown host', `http://10.83.0.99:${protocol.kPagePort}`, false],
      ['another port of the server', `http://${server.ip}:8080`, false],
      ['https', `https://${server.ip}:${protocol.kPagePort}`, false],
      ['null', 'null', false],
    ]
    for (const [what, origin, readable] of cases) {
      const echoed = { ...CORS, 'access-control-allow-origin': origin }
      const originHeader = ['-H', `Origin: ${origin}`]
      const reply = await curl(client, 'POST', protocol.kPathHost, [...signed(nowSeconds()), ...originHeader])
      assert.equal(reply.status, 200, what)
      assert.equal(JSON.parse(reply.body).code, 0, what)
      assert.deepEqual(corsHeadersOf(reply.headers), readable ? echoed : {}, what)
      assert.equal(reply.headers.vary, 'Origin', what)

      // The preflight, with the private-network question Chromium asks.
      const preflight = await curl(client, 'OPTIONS', protocol.kPathUpload, [
        ...originHeader,
        '-H', 'Access-Control-Request-Method: POST',
        '-H', 'Access-Control-Request-Private-Network: true',
      ])
      assert.equal(preflight.status, 200, what)
      assert.deepEqual(
        corsHeadersOf(preflight.headers),
        readable ? { ...echoed, 'access-control-allow-private-network': 'true' } : {},
        `preflight from ${what}`,
      )
    }
    // The desktop page is served on the loopback of its own computer: readable only when that
    // computer is a known host.
    const desktop = 'http://127.0.0.1:41234'
    for (const [from, readable] of [[other, true], [client, false]]) {
      const reply = await curl(from, 'POST', protocol.kPathHost, [...signed(nowSeconds()), '-H', `Origin: ${desktop}`])
      assert.equal(reply.headers['access-control-allow-origin'], readable ? desktop : undefined, from.name)
    }
    // Without an Origin (peers, the command line) the replies keep their headers.
    const plain = await curl(client, 'POST', protocol.kPathHost, signed(nowSeconds()))
    assert.deepEqual(corsHeadersOf(plain.headers), CORS)
    assert.equal(plain.headers.vary, undefined)
  })

  test("a sync from the server's own addresses, loopback included, changes nothing", async () => {
    const before = await hostsOf(server)
    const since = lan.events(server).length
    const body = JSON.stringify({ nick: 'myself again', ip: '127.0.0.1', share: null })
    for (const host of ['127.0.0.1', server.ip]) {
      const reply = await curl(server, 'POST', protocol.kPathSync, [...signed(nowSeconds()), '--data-binary', body], { host })
      const envelope = JSON.parse(reply.body)
      assert.equal(envelope.code, 0, host)
      assert.equal(envelope.data.ip, server.ip, `${host}: the answer is the server own record`)
    }
    assert.deepEqual(await hostsOf(server), before)
    const fromItself = (e) => e.name === protocol.kEventFindHost && (e.data.ip === '127.0.0.1' || e.data.ip === server.ip)
    assert.equal(lan.events(server).slice(since).filter(fromItself).length, 0)
  })

  test('signed requests reach the router: GET /host is not found, POST /host lists the hosts', async () => {
    const missing = await curl(client, 'GET', protocol.kPathHost, signed(nowSeconds()))
    assert.equal(missing.status, 404)
    assert.equal(missing.body, '404 page not found')

    const hosts = await curl(client, 'POST', protocol.kPathHost, signed(nowSeconds()))
    assert.equal(hosts.status, 200)
    const reply = JSON.parse(hosts.body)
    assert.equal(reply.code, 0)
    assert.deepEqual(Object.keys(reply.data.host).sort(), [server.ip, other.ip].sort())
  })

  test('a sync body that is not JSON is refused with code 1 and stores nothing', async () => {
    const before = await hostsOf(server)
    const since = lan.events(server).length
    for (const body of ['not json', '{"nick": "x", "share": [', '[]', '{"share": "no list"}']) {
      const reply = await curl(client, 'POST', protocol.kPathSync, [...signed(nowSeconds()), '--data-binary', body])
      assert.equal(reply.status, 200, body)
      const envelope = JSON.parse(reply.body)
      assert.equal(envelope.code, 1, body)
      assert.equal(envelope.msg, '参数错误。', body)
    }
    assert.deepEqual(await hostsOf(server), before)
    const fromClient = (e) => e.name === protocol.kEventFindHost && e.data.ip === client.ip
    assert.equal(lan.events(server).slice(since).filter(fromClient).length, 0)
  })

  test("a sync cannot replace another host's entry, by its body or by forwarding headers", async () => {
    const realOther = (await hostsOf(server))[other.ip]
    assert.ok(realOther, 'the server knows the other peer')
    const since = lan.events(server).length
    const forged = JSON.stringify({
      nick: 'forged',
      ip: other.ip,
      share: [{ shareId: 1, title: 'evil.exe', localPath: '/x', ext: '.exe', size: 1, expireTime: 0, ip: other.ip }],
    })
    const forwarding = [
      [],
      ['-H', `X-Forwarded-For: ${other.ip}`],
      ['-H', `X-Real-IP: ${other.ip}`],
      ['-H', `X-Forwarded-For: ${other.ip}, ${server.ip}`],
    ]
    for (const headers of forwarding) {
      const reply = await curl(client, 'POST', protocol.kPathSync, [
        ...signed(nowSeconds()), ...headers, '-H', 'Content-Type: application/json', '--data-binary', forged,
      ])
      const envelope = JSON.parse(reply.body)
      assert.equal(envelope.code, 0, headers.join(' '))
      assert.equal(envelope.data.ip, server.ip, 'the answer is the server own record')
    }
    const hosts = await hostsOf(server)
    assert.deepEqual(hosts[other.ip], realOther, 'the other peer keeps its entry')
    // The record is filed under the address the requests really came from.
    assert.deepEqual(hosts[client.ip], { nick: 'forged', shareCount: '1' })
    const found = lan.events(server).slice(since).filter((e) => e.name === protocol.kEventFindHost)
    assert.equal(found.filter((event) => event.data.ip === client.ip).length, forwarding.length)
    // The other peer may sync on its own meanwhile; what is filed under it is never the forgery.
    for (const event of found.filter((event) => event.data.ip !== client.ip)) {
      assert.equal(event.data.ip, other.ip)
      assert.notEqual(event.data.nick, 'forged')
    }
    // Its share carries the real sender too, so a download would go to the sender.
    const listed = JSON.parse((await curl(client, 'POST', protocol.kPathHost, signed(nowSeconds()))).body).data.host
    assert.equal(listed[client.ip].ip, client.ip)
    assert.deepEqual(listed[client.ip].share.map((share) => share.ip), [client.ip])
    assert.equal(listed[other.ip].nick, realOther.nick)
  })

  test('a sync body claiming the server own address from elsewhere does not touch its entry', async () => {
    const own = await lan.call(server, 'GetLocalInfo')
    const body = JSON.stringify({ nick: 'impostor', ip: server.ip, share: null })
    const reply = await curl(client, 'POST', protocol.kPathSync, [...signed(nowSeconds()), '-H', `X-Forwarded-For: ${server.ip}`, '--data-binary', body])
    assert.equal(JSON.parse(reply.body).code, 0)
    assert.deepEqual((await hostsOf(server))[server.ip], { nick: own.nick, shareCount: own.shareCount })
    assert.equal((await lan.call(server, 'GetLocalInfo')).nick, own.nick)
  })

  test('/host carries the shares without their local paths', async () => {
    const file = join(server.dir, 'private-folder-name', 'shared.txt')
    mkdirSync(dirname(file), { recursive: true })
    writeFileSync(file, 'shared\n')
    const adding = lan.call(server, 'AddShare')
    await lan.answerDialog(server, [file])
    assert.equal(await adding, null)

    const listed = JSON.parse((await curl(client, 'POST', protocol.kPathHost, signed(nowSeconds()))).body).data.host
    const own = listed[server.ip].share
    assert.deepEqual(own.map((s) => [s.title, s.localPath]), [['shared.txt', '']])
    assert.doesNotMatch(JSON.stringify(listed), /private-folder-name/)
    // This computer still knows where its file is.
    const rows = (await lan.call(server, 'GetShareList', server.ip, '', [], 100, 0)).downLoadHistory
    assert.deepEqual(rows.map((r) => r.share.localPath), [file])
  })
})
