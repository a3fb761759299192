// Downloads between real peers: B fetches files that A shares, over A's peer API, with the
// routine limit, progress events, stop and continue, a killed downloader and a killed server.
// The files are 8 to 24 MiB (not hundreds) and A's link is slowed to 80 Mbit/s with tc, so
// every transfer lasts long enough to be watched and stopped while it runs.
import assert from 'node:assert/strict'
import { createHash, randomBytes } from 'node:crypto'
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { lanSkipReason, startLan, until } from './harness.mjs'
import { protocol } from './protocol.mjs'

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

  // Starts a download on B through the save dialog, choosing `folder`/`name` (by default the
  // share's title); resolves the queued record.
  const startOnB = async (row, folder, name = row.share.title) => {
    mkdirSync(folder, { recursive: true })
    const started = lan.call(b, 'DownLoad', row, a.ip, 'start')
    await lan.answerDialog(b, [join(folder, name)])
    return started
  }

  // The first Finish above 0 that the continued task of `shareId` showed (events from `since`
  // on). A resumed task starts counting at the partial file's size - 1; one that fetched from
  // the start would show at most about 5 MB (one sweep at the link's 10 MB/s) first.
  const firstProgress = async (shareId, since) => {
    const event = await taskEvent(shareId, (h) => (h.status === 3 || h.status === 2) && h.finish > 0, since, 120000)
    return event.data.downLoadHistory.finish
  }

  const taskEvent = (shareId, predicate, since, timeoutMs = 60000) =>
    lan.waitForEvent(
      b,
      protocol.kEventDownloadTask,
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
    const seen = lan.events(b).slice(since).filter((e) => e.name === protocol.kEventDownloadTask)
    for (const event of seen) {
      const shareId = event.data.downLoadHistory.share.shareId
      const status = event.data.downLoadHistory.status
      // Events leave in the order of the states they carry: a finished file never shows
      // another state after its end.
      assert.ok(state.get(shareId) !== 2 || status === 2, `${shareId} went from finished to ${status}`)
      state.set(shareId, status)
      most = Math.max(most, [...state.values()].filter((s) => s === 3).length)
    }
    // Each DownLoad call queues one task; the running cycle gets a routine for it as long as
    // fewer than three run, so the files go side by side, never more than three.
    assert.equal(most, 3, `${most} downloads ran at once`)
    // Progress comes from the twice-a-second sweeps, not one event per piece of data.
    for (const row of rows) {
      const running = seen.filter((e) => e.data.downLoadHistory.share.shareId === row.share.shareId && e.data.downLoadHistory.status === 3)
      for (let i = 1; i < running.length; i++) {
        assert.ok(running[i].at - running[i - 1].at >= 300, `sweeps ${running[i].at - running[i - 1].at} ms apart`)
      }
    }
    // Every event carries the rate figures: whole numbers, measured only while downloading,
    // and never above what the 80 Mbit/s link can carry over the 5 s they span.
    const linkBytesPerSecond = (80e6 / 8) * 1.25
    for (const { data } of seen) {
      const { speed, secondsLeft } = data
      assert.ok(Number.isInteger(speed) && speed >= 0 && speed <= linkBytesPerSecond, `speed ${speed}`)
      assert.ok(Number.isInteger(secondsLeft) && secondsLeft >= -1, `secondsLeft ${secondsLeft}`)
      if (data.downLoadHistory.status !== 3) assert.deepEqual([speed, secondsLeft], [0, -1])
    }
    const measured = seen.filter((e) => e.data.speed > 0)
    assert.ok(measured.length > 0, 'some sweep measured a speed')
    for (const { data } of measured) {
      const { size, finish } = data.downLoadHistory
      assert.equal(data.secondsLeft, Math.ceil((size - finish) / data.speed), JSON.stringify(data))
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
    assert.equal(history.downLoadHistory[0].reason, 'stopped')
    const again = lan.events(b).length
    const resumed = await lan.call(b, 'DownLoad', history.downLoadHistory[0], a.ip, 'continue')
    assert.equal(resumed.historyId, queued.historyId)
    const done = await taskEvent(row.share.shareId, (h) => h.status === 2, again, 120000)
    assert.equal(done.data.downLoadHistory.localPath, local, 'the same file, not a new name')
    assert.equal(sha256(local), sha256(path))
  })

  test('a downloader killed mid-way shows the task stopped and continues the same file', async () => {
    const [path] = await shareOnA(1, 24 * MiB)
    const [row] = await rowsOnB([titleOf(path)])
    const folder = join(b.dir, 'killed')
    const local = join(folder, titleOf(path))
    const since = lan.events(b).length
    await startOnB(row, folder)
    await taskEvent(row.share.shareId, (h) => h.status === 3 && h.finish > 8 * MiB, since)
    process.kill(b.velmo.pid, 'SIGKILL')
    await b.velmo.child.exited
    await lan.stopPeer(b)
    const partial = statSync(local).size
    assert.ok(partial > 0 && partial < 24 * MiB, `${partial} bytes left behind`)
    await lan.startPeer(b)
    await lan.call(b, 'Init')
    await rowsOnB([titleOf(path)])

    // The row the killed run left queued or running now says stopped, which the page offers
    // to continue.
    const history = await lan.call(b, 'GetHistoryList', titleOf(path), [], 1, 10, 0)
    assert.equal(history.downLoadHistory[0].status, 4)
    const again = lan.events(b).length
    await lan.call(b, 'DownLoad', history.downLoadHistory[0], a.ip, 'continue')
    assert.ok((await firstProgress(row.share.shareId, again)) >= partial - 1, 'resumed, not fetched from the start')
    const done = await taskEvent(row.share.shareId, (h) => h.status === 2, again, 120000)
    assert.equal(done.data.downLoadHistory.localPath, local, 'the same file, not a new name')
    assert.equal(sha256(local), sha256(path))
    assert.deepEqual(readdirSync(folder), [titleOf(path)], 'no second copy, no resume note left')
  })

  test('"下载" under a typed name keeps the file named like the share untouched', async () => {
    const [path] = await shareOnA(1, 1 * MiB)
    const [row] = await rowsOnB([titleOf(path)])
    const folder = join(b.dir, 'typed')
    mkdirSync(folder, { recursive: true })
    const kept = join(folder, titleOf(path))
    writeFileSync(kept, 'the user renamed the download to keep this')
    const since = lan.events(b).length
    const queued = await startOnB(row, folder, 'my copy.bin')
    assert.equal(queued.localPath, join(folder, 'my copy.bin'))
    const done = await taskEvent(row.share.shareId, (h) => h.status === 2, since)
    assert.equal(done.data.downLoadHistory.localPath, join(folder, 'my copy.bin'))
    assert.equal(sha256(join(folder, 'my copy.bin')), sha256(path))
    assert.equal(readFileSync(kept, 'utf8'), 'the user renamed the download to keep this')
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
    assert.equal(stopped.reason, 'stopped', 'the reason outlasts the restart')
    assert.ok(stopped.finish > 0 && stopped.finish < 24 * MiB)
    assert.equal(statSync(stopped.localPath).size, stopped.finish)
  })

  test('a serving peer killed mid-way fails the task, which continues by itself after its restart', async () => {
    const [path] = await shareOnA(1, 24 * MiB)
    const [row] = await rowsOnB([titleOf(path)])
    const folder = join(b.dir, 'server')
    const local = join(folder, titleOf(path))
    const since = lan.events(b).length
    await startOnB(row, folder)
    await taskEvent(row.share.shareId, (h) => h.status === 3 && h.finish > 8 * MiB, since)
    process.kill(a.velmo.pid, 'SIGKILL')
    await a.velmo.child.exited
    await lan.stopPeer(a)
    // Status 5 shows between attempts too; the row is written once all attempts have failed.
    const history = await until(
      async () => {
        const list = await lan.call(b, 'GetHistoryList', titleOf(path), [], 1, 10, 0)
        return list.downLoadHistory?.[0]?.status === 5 ? list : null
      },
      { timeoutMs: 30000, what: 'the failed download recorded with status 5' },
    )
    const partial = statSync(local).size
    assert.ok(partial > 0 && partial < 24 * MiB)
    assert.equal(history.downLoadHistory[0].finish, partial, 'every byte received was kept')
    assert.match(b.logText(), /下载过程出错，已尝试重新下载3次，/)
    // The row and the last event say the host went away.
    assert.equal(history.downLoadHistory[0].reason, 'hostGone')
    const failed = await taskEvent(row.share.shareId, (h) => h.status === 5, since)
    assert.equal(failed.data.reason, 'hostGone')

    // A's join makes B sync with it; B then continues the failed download without being asked.
    const again = lan.events(b).length
    await lan.startPeer(a)
    await lan.call(a, 'Init')
    assert.ok((await firstProgress(row.share.shareId, again)) >= partial - 1, 'resumed, not fetched from the start')
    const done = await taskEvent(row.share.shareId, (h) => h.status === 2, again, 120000)
    assert.equal(done.data.downLoadHistory.localPath, local, 'the same file, not a new name')
    assert.equal(done.data.downLoadHistory.historyId, history.downLoadHistory[0].historyId, 'the same row')
    assert.equal(done.data.reason, '')
    assert.equal(sha256(local), sha256(path))
  })

  // Last: it leaves A's address to a peer that accepts every connection and never answers.
  test('a peer that never answers holds neither a stop nor the close', async () => {
    const paths = await shareOnA(2, 1 * MiB)
    const rows = await rowsOnB(paths.map(titleOf))
    process.kill(a.velmo.pid, 'SIGKILL') // no leave message: B still lists A's shares
    await a.velmo.child.exited
    await lan.stopPeer(a)
    const silent = lan.spawnIn(a, process.execPath, [
      '-e',
      `const held = []
       require('node:net').createServer((s) => { held.push(s); console.log('accepted') })
         .listen(${protocol.kApiPort}, '${a.ip}', () => console.log('listening'))`,
    ])
    await silent.waitForLine(/^listening$/, 15000, 'the silent peer')
    const folder = join(b.dir, 'silent')

    const since = lan.events(b).length
    await startOnB(rows[0], folder)
    await silent.waitForLine(/^accepted$/, 15000, 'the header request')
    let asked = Date.now()
    assert.equal(await lan.call(b, 'DownLoadTaskStop', rows[0].share.shareId), null)
    assert.ok(Date.now() - asked < 2000, `StopTask took ${Date.now() - asked} ms`)
    await taskEvent(rows[0].share.shareId, (h) => h.status === 4, since, 5000)

    await startOnB(rows[1], folder)
    await until(() => silent.lines.filter((l) => l === 'accepted').length >= 2, { what: 'the second header request' })
    asked = Date.now()
    assert.equal(await lan.stopPeer(b), 0)
    assert.ok(Date.now() - asked < 2000, `closing took ${Date.now() - asked} ms`)
    await silent.stop()
  })
})
