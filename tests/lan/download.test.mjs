// Downloads between real peers: B fetches files that A shares, over A's peer API, with the
// routine limit, progress events, stop and continue, a killed downloader and a vanished server.
// The files are 8 to 24 MiB (not hundreds) and A's link is slowed to 80 Mbit/s with tc, so
// every transfer lasts long enough to be watched and stopped while it runs.
import assert from 'node:assert/strict'
import { createHash, randomBytes } from 'node:crypto'
import { mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { lanSkipReason, startLan, until } from './harness.mjs'

const MiB = 1024 * 1024
const sha256 = (path) => createHash('sha256').update(readFileSync(path)).digest('hex')

describe('downloads between two peers', { skip: lanSkipReason() }, () => {
  let lan, a, b
  let counter = 0

  // Writes `count` files of `size` bytes of random data into A's folder and shares them
  // through the add-share dialog; resolves their paths.
  const shareOnA = async (count, size) => {
    const dir = join(a.dir, `files-${++counter}`)
    mkdirSync(dir, { recursive: true })
    const paths = []
    for (let i = 0; i < count; i++) {
      const path = join(dir, `file${counter}-${i}.bin`)
      writeFileSync(path, randomBytes(size))
      paths.push(path)
    }
    const adding = lan.call(a, 'AddShare')
    await lan.answerDialog(a, paths)
    await adding
    return paths
  }

  // A's shares as B's page lists them, once all of `titles` are there.
  const rowsOnB = (titles) =>
    until(
      async () => {
        const list = await lan.call(b, 'GetHostShareList', '', [], 100, 0)
        const rows = (list.downLoadHistory ?? []).filter((r) => titles.includes(r.share.title))
        return rows.length === titles.length ? rows : null
      },
      { timeoutMs: 20000, what: `B lists ${titles.join(', ')}` },
    )

  const titleOf = (path) => path.split('/').pop()

  // Starts a download on B into `folder` through the save dialog; resolves the queued record.
  const startOnB = async (row, folder) => {
    mkdirSync(folder, { recursive: true })
    const started = lan.call(b, 'DownLoad', row, a.ip, 'start')
    await lan.answerDialog(b, [join(folder, 'chosen-name')])
    return started
  }

  const taskEvent = (shareId, predicate, since, timeoutMs = 60000) =>
    lan.waitForEvent(
      b,
      'DownLoadTaskEvent',
      (data) => data.downLoadHistory.share.shareId === shareId && predicate(data.downLoadHistory),
      timeoutMs,
      { since },
    )

  before(async () => {
    lan = await startLan({ peers: 2, subnet: 86 })
    ;[a, b] = lan.peers
    for (const peer of lan.peers) await lan.call(peer, 'Init')
    const slowed = await lan.exec(a, 'tc', ['qdisc', 'add', 'dev', 'eth0', 'root', 'tbf', 'rate', '80mbit', 'burst', '256kb', 'latency', '50ms'])
    assert.equal(slowed.code, 0, slowed.stderr)
  })

  after(async () => {
    await lan?.close()
  })

  test('five files with DownloadRoutine 3: never more than three at once, all identical', async () => {
    const paths = await shareOnA(5, 8 * MiB)
    const rows = await rowsOnB(paths.map(titleOf))
    const folder = join(b.dir, 'five')
    const since = lan.events(b).length
    for (const row of rows) {
      const queued = await startOnB(row, folder)
      assert.equal(queued.status, 1)
      assert.notEqual(queued.historyId, 0)
      assert.equal(queued.localPath, join(folder, row.share.title))
    }
    for (const row of rows) await taskEvent(row.share.shareId, (h) => h.status === 2, since, 120000)

    // Replay the events in order: at no point were more than three tasks downloading.
    const state = new Map()
    let most = 0
    const seen = lan.events(b).slice(since).filter((e) => e.name === 'DownLoadTaskEvent')
    for (const event of seen) {
      state.set(event.data.downLoadHistory.share.shareId, event.data.downLoadHistory.status)
      most = Math.max(most, [...state.values()].filter((s) => s === 3).length)
    }
    // Each DownLoad call queues one task; the cycle's routines are counted when the first call
    // starts it, and later calls only queue (so through the page the files mostly go one by one).
    assert.ok(most >= 1 && most <= 3, `${most} downloads ran at once`)
    // Progress comes from the twice-a-second sweeps, not one event per piece of data.
    for (const row of rows) {
      const running = seen.filter((e) => e.data.downLoadHistory.share.shareId === row.share.shareId && e.data.downLoadHistory.status === 3)
      for (let i = 1; i < running.length; i++) {
        assert.ok(running[i].at - running[i - 1].at >= 300, `sweeps ${running[i].at - running[i - 1].at} ms apart`)
      }
    }
    for (const path of paths) {
      const local = join(folder, titleOf(path))
      assert.equal(sha256(local), sha256(path), `${local} matches`)
      assert.equal(statSync(local).mtimeMs, statSync(path).mtimeMs, `${local}: modification time taken over`)
    }
    const history = await lan.call(b, 'GetHistoryList', '', [], 1, 50, 0)
    const mine = history.downLoadHistory.filter((h) => rows.some((r) => r.share.shareId === h.share.shareId))
    assert.equal(mine.length, 5)
    for (const h of mine) {
      assert.equal(h.status, 2)
      assert.equal(h.finish, 8 * MiB)
    }
  })

  test('stop and continue resume the same file', async () => {
    const [path] = await shareOnA(1, 24 * MiB)
    const [row] = await rowsOnB([titleOf(path)])
    const folder = join(b.dir, 'stop')
    const since = lan.events(b).length
    const queued = await startOnB(row, folder)
    await taskEvent(row.share.shareId, (h) => h.status === 3 && h.finish > 0, since)
    assert.equal(await lan.call(b, 'DownLoadTaskStop', row.share.shareId), null)
    const stopped = await taskEvent(row.share.shareId, (h) => h.status === 4, since)
    const local = join(folder, titleOf(path))
    assert.ok(stopped.data.downLoadHistory.finish < 24 * MiB, 'stopped before the end')
    assert.equal(statSync(local).size, stopped.data.downLoadHistory.finish)

    const history = await lan.call(b, 'GetHistoryList', titleOf(path), [], 1, 10, 0)
    assert.equal(history.downLoadHistory[0].status, 4)
    const again = lan.events(b).length
    const resumed = await lan.call(b, 'DownLoad', history.downLoadHistory[0], a.ip, 'continue')
    assert.equal(resumed.historyId, queued.historyId)
    const done = await taskEvent(row.share.shareId, (h) => h.status === 2, again, 120000)
    assert.equal(done.data.downLoadHistory.localPath, local, 'the same file, not a new name')
    assert.equal(sha256(local), sha256(path))
  })

  test('a downloader killed mid-way continues after its restart', async () => {
    const [path] = await shareOnA(1, 24 * MiB)
    const [row] = await rowsOnB([titleOf(path)])
    const folder = join(b.dir, 'killed')
    const since = lan.events(b).length
    await startOnB(row, folder)
    await taskEvent(row.share.shareId, (h) => h.status === 3 && h.finish > 0, since)
    process.kill(b.velmo.pid, 'SIGKILL')
    await b.velmo.child.exited
    await lan.stopPeer(b)
    await lan.startPeer(b)
    await lan.call(b, 'Init')
    await rowsOnB([titleOf(path)])

    // Nothing was saved after the queued row: it still says 1, the file has part of the data.
    const history = await lan.call(b, 'GetHistoryList', titleOf(path), [], 1, 10, 0)
    assert.equal(history.downLoadHistory[0].status, 1)
    const again = lan.events(b).length
    await lan.call(b, 'DownLoad', history.downLoadHistory[0], a.ip, 'continue')
    const done = await taskEvent(row.share.shareId, (h) => h.status === 2, again, 120000)
    assert.equal(sha256(done.data.downLoadHistory.localPath), sha256(path))
  })

  test('closing the downloader mid-way records the download as stopped', async () => {
    const [path] = await shareOnA(1, 24 * MiB)
    const [row] = await rowsOnB([titleOf(path)])
    const since = lan.events(b).length
    await startOnB(row, join(b.dir, 'closed'))
    await taskEvent(row.share.shareId, (h) => h.status === 3 && h.finish > 0, since)
    assert.equal(await lan.stopPeer(b), 0)
    await lan.startPeer(b)
    await lan.call(b, 'Init')
    const history = await lan.call(b, 'GetHistoryList', titleOf(path), [], 1, 10, 0)
    const stopped = history.downLoadHistory[0]
    assert.equal(stopped.status, 4)
    assert.ok(stopped.finish > 0 && stopped.finish < 24 * MiB)
    assert.equal(statSync(stopped.localPath).size, stopped.finish)
  })

  test('a server that goes away fails the task; continue finishes it after its restart', async () => {
    const [path] = await shareOnA(1, 24 * MiB)
    const [row] = await rowsOnB([titleOf(path)])
    const folder = join(b.dir, 'server')
    const since = lan.events(b).length
    await startOnB(row, folder)
    await taskEvent(row.share.shareId, (h) => h.status === 3 && h.finish > 0, since)
    await lan.stopPeer(a)
    // Status 5 shows between attempts too; the row is written once all attempts have failed.
    const history = await until(
      async () => {
        const list = await lan.call(b, 'GetHistoryList', titleOf(path), [], 1, 10, 0)
        return list.downLoadHistory?.[0]?.status === 5 ? list : null
      },
      { timeoutMs: 30000, what: 'the failed download recorded with status 5' },
    )
    assert.ok(history.downLoadHistory[0].finish < 24 * MiB)
    assert.match(b.logText(), /下载过程出错，已尝试重新下载3次，/)

    await lan.startPeer(a)
    await lan.call(a, 'Init')
    await rowsOnB([titleOf(path)])
    const again = lan.events(b).length
    await lan.call(b, 'DownLoad', history.downLoadHistory[0], a.ip, 'continue')
    const done = await taskEvent(row.share.shareId, (h) => h.status === 2, again, 120000)
    assert.equal(sha256(done.data.downLoadHistory.localPath), sha256(path))
  })
})
