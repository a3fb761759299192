// velmo starting, answering Init and stopping, as real processes in network namespaces.
import assert from 'node:assert/strict'
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs'
import { hostname } from 'node:os'
import { join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { lanSkipReason, startLan, until, withTimeout } from './harness.mjs'

const uiUrlOf = (dataDir) => join(dataDir, 'ui.url')

describe('velmo starting up on a LAN', { skip: lanSkipReason() }, () => {
  let lan
  let first
  let second

  before(async () => {
    // Two peers with data folders of their own, sharing one folder for the instance locks.
    lan = await startLan({ peers: 2 })
    ;[first, second] = lan.peers
  })

  after(async () => {
    await lan?.close()
  })

  test('Init answers with the peer address, the host name and no shares', async () => {
    for (const peer of lan.peers) {
      const init = await lan.call(peer, 'Init')
      // A fresh data folder stores no nick: the computer's name stands in. Namespaces share
      // the host name with the machine.
      assert.deepEqual(init, { ip: peer.ip, nick: hostname(), shareCount: '0', timeErr: '0' }, peer.name)
      assert.deepEqual(await lan.call(peer, 'Init'), init, `${peer.name}: Init a second time`)
    }
  })

  test('the clock check follows the time server', async (t) => {
    const cases = [
      { name: '31 s ahead', ntp: { offset: 31 }, timeErr: '1', asked: true },
      { name: '31 s behind', ntp: { offset: -31 }, timeErr: '1', asked: true },
      { name: '30 s ahead', ntp: { offset: 30 }, timeErr: '0', asked: true },
      { name: '30 s behind', ntp: { offset: -30 }, timeErr: '0', asked: true },
      { name: 'an hour ahead', ntp: { offset: 3600 }, timeErr: '1', asked: true },
      { name: 'on time', ntp: { offset: 0 }, timeErr: '0', asked: true },
      // The query gives up after 5 s; the 8 s limit only keeps a hung Init from stalling the run.
      { name: 'silent', ntp: { silent: true }, timeErr: '0', asked: true },
      { name: 'nothing on the port', ntp: { absent: true }, timeErr: '0', asked: false },
    ]
    try {
      for (const { name, ntp, timeErr, asked } of cases) {
        await t.test(name, async () => {
          await lan.setNtp(first, ntp)
          const requestsBefore = first.ntpRequests.length
          const reply = await lan.reply(first, 'Init', [], { timeoutMs: 8000 })
          assert.equal(reply.error, undefined)
          assert.equal(reply.result.timeErr, timeErr)
          assert.equal(reply.result.ip, first.ip)
          // Proof that the answer came from asking this server, not from skipping the check. The
          // fake reports each request on its own output, which may reach us after Init's reply.
          if (asked) {
            await until(() => first.ntpRequests.length > requestsBefore, {
              timeoutMs: 5000,
              what: 'the time server to report the request',
            })
            assert.equal(first.ntpRequests.length, requestsBefore + 1, 'requests the time server read')
          }
        })
      }
    } finally {
      await lan.setNtp(first, { offset: 0 })
    }
  })

  test('a second velmo on the same data folder ends at once and the first keeps answering', async () => {
    const urlBefore = readFileSync(uiUrlOf(first.dataDir), 'utf8')
    const copy = await lan.launch(first, { waitForUrl: false })
    const code = await withTimeout(copy.child.exited, 10000, 'the second velmo to end')
    assert.equal(code, 0, copy.output())
    assert.match(copy.output(), /already running/)
    assert.equal(first.velmo.running, true)
    assert.equal(readFileSync(uiUrlOf(first.dataDir), 'utf8'), urlBefore, 'ui.url of the first one')
    assert.equal((await lan.call(first, 'Init')).ip, first.ip)
  })

  test('velmos on different data folders run side by side', async () => {
    // Same lock folder, same file system: only the data folder tells them apart.
    assert.equal(first.velmo.running && second.velmo.running, true)
    const [a, b] = await Promise.all([lan.call(first, 'Init'), lan.call(second, 'Init')])
    assert.deepEqual([a.ip, b.ip], [first.ip, second.ip])
    assert.notEqual(first.url, second.url)
  })

  test('SIGTERM ends velmo with exit code 0 and removes ui.url; it starts again on the same folder', async () => {
    const before = await lan.call(second, 'Init')
    assert.equal(existsSync(uiUrlOf(second.dataDir)), true)
    assert.equal(await lan.stopPeer(second), 0, second.output())
    assert.equal(existsSync(uiUrlOf(second.dataDir)), false, 'ui.url after the stop')

    const again = await lan.startPeer(second)
    assert.notEqual(again.url, null)
    assert.deepEqual(await lan.call(second, 'Init'), before)
  })

  test('SIGTERM while Init waits on a silent time server still ends with exit code 0', async () => {
    await lan.setNtp(first, { silent: true })
    const requestsBefore = first.ntpRequests.length
    // The call dies with the program or returns first; either is fine, only the exit counts.
    const pending = lan.reply(first, 'Init', [], { timeoutMs: 15000 }).catch((err) => err)
    await until(() => first.ntpRequests.length > requestsBefore, { what: 'Init to ask the time server' })
    assert.equal(await lan.stopPeer(first), 0, first.output())
    assert.equal(existsSync(uiUrlOf(first.dataDir)), false, 'ui.url after the stop')
    await pending
  })

  test('SIGTERM while the page shows a file dialog cancels it and ends within 2 s with exit code 0', async () => {
    if (!first.velmo?.running) await lan.startPeer(first)
    await lan.setNtp(first, { offset: 0 })
    await lan.call(first, 'Init')
    const adding = lan.reply(first, 'AddShare', [], { timeoutMs: 15000 }).catch((err) => err)
    await lan.nextDialog(first, 10000) // shown, and never answered
    const started = Date.now()
    assert.equal(await lan.stopPeer(first), 0, first.output())
    const took = Date.now() - started
    assert.ok(took < 2000, `ended after ${took} ms`)
    // The command learnt of the cancel, or its connection went with the program.
    const outcome = await adding
    if (!(outcome instanceof Error)) assert.deepEqual(outcome, { error: 'dialog canceled', kind: 'canceled', code: 'canceled' })
  })

  // A first start cut short leaves an empty store file behind; it must be set up like a new
  // store, or every write afterwards would be lost.
  test('an empty store file is set up like a new one and what is written later survives a restart', async () => {
    if (second.velmo?.running) assert.equal(await lan.stopPeer(second), 0)
    const dataDir = join(second.dir, 'cut-short')
    mkdirSync(dataDir, { recursive: true })
    writeFileSync(join(dataDir, 'kivra_share.dll'), '')
    const shared = join(second.dir, 'kept.txt')
    writeFileSync(shared, 'kept across restarts\n')

    await lan.startPeer(second, { dataDir })
    await lan.call(second, 'Init')
    const adding = lan.call(second, 'AddShare')
    await lan.answerDialog(second, [shared])
    assert.equal(await adding, null)
    assert.equal(await lan.stopPeer(second), 0, second.output())
    assert.ok(statSync(join(dataDir, 'kivra_share.dll')).size > 0, 'the store file holds the tables now')

    await lan.startPeer(second)
    await lan.call(second, 'Init')
    const rows = (await lan.call(second, 'GetShareList', second.ip, '', [], 100, 0)).downLoadHistory ?? []
    assert.deepEqual(rows.map((row) => row.share.localPath), [shared])
    const log = join(dataDir, 'log', 'log.log')
    assert.doesNotMatch(existsSync(log) ? readFileSync(log, 'utf8') : '', /数据库|sqlite/)
  })
})
