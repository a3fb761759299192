// The native window's toolkits are mapped only by a velmo that is to show a window: a headless
// peer or one in browser mode never opens velmo-window.so, so neither WebKitGTK nor GTK is in
// its memory. Without the module a velmo that wanted a window says so and serves its page in
// the browser. The notifier's module (GIO) is mapped by a page shown on a display only. Read
// from /proc/PID/maps of real processes in a network namespace.
import assert from 'node:assert/strict'
import { copyFileSync, mkdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { lanSkipReason, startLan } from './harness.mjs'

const toolkitFiles = ['velmo-window.so', 'libwebkit2gtk-4.1.so', 'libgtk-3.so']
const mapped = (pid) => {
  const maps = readFileSync(`/proc/${pid}/maps`, 'utf8')
  return toolkitFiles.filter((file) => maps.includes(file))
}
// A display that is set but cannot be opened: a velmo that wants a window loads the module and
// then finds no screen for it.
const unopenableDisplay = { DISPLAY: ':65000', GDK_BACKEND: 'x11' }
const notAvailable = 'the native window is not available'

describe('the native window loaded on demand', { skip: lanSkipReason() }, () => {
  let lan, peer

  before(async () => {
    lan = await startLan({ peers: 1, subnet: 91, start: false })
    ;[peer] = lan.peers
  })

  after(async () => {
    await lan?.close()
  })

  test('only a velmo that is to show a window maps the toolkits', async (t) => {
    const cases = [
      { name: 'headless', browser: false, args: ['--headless'], window: false },
      { name: 'browser mode', browser: true, args: ['--no-open'], window: false },
      { name: 'window wanted', browser: false, args: ['--no-open'], window: true },
    ]
    for (const { name, browser, args, window } of cases) {
      await t.test(name, async () => {
        const velmo = await lan.startPeer(peer, { browser, args, env: unopenableDisplay })
        try {
          // The peer is up and answers its page before we look.
          assert.equal((await lan.call(peer, 'Init')).ip, peer.ip)
          assert.deepEqual(mapped(velmo.pid), window ? toolkitFiles : [], velmo.output())
          assert.ok(!velmo.output().includes(notAvailable), velmo.output())
        } finally {
          await lan.stopPeer(peer)
        }
      })
    }
  })

  // The notifier (GIO) is for a page shown on a display, in a window or a browser; a headless
  // peer and one without a display map none of it. No session bus is given here: the notifier
  // says so once in the log and the peer serves as usual.
  test('only a velmo that shows its page on a display maps the notifier', async (t) => {
    const notifierFiles = ['velmo-notify.so', 'libgio-2.0.so']
    const notifierMapped = (pid) => {
      const maps = readFileSync(`/proc/${pid}/maps`, 'utf8')
      return notifierFiles.filter((file) => maps.includes(file))
    }
    const cases = [
      { name: 'headless with a display', args: ['--headless'], env: unopenableDisplay, notifier: false },
      { name: 'browser mode without a display', args: ['--no-open'], env: {}, notifier: false },
      { name: 'browser mode on a display', args: ['--no-open'], env: unopenableDisplay, notifier: true },
    ]
    const saidNoBus = () => peer.logText().split('桌面通知不可用:no session bus').length - 1
    for (const { name, args, env, notifier } of cases) {
      await t.test(name, async () => {
        const before = saidNoBus() // the log file is the peer's across runs
        const velmo = await lan.startPeer(peer, { browser: true, args, env })
        try {
          assert.equal((await lan.call(peer, 'Init')).ip, peer.ip)
          assert.deepEqual(notifierMapped(velmo.pid), notifier ? notifierFiles : [], velmo.output())
          assert.deepEqual(mapped(velmo.pid), [], 'no window toolkit for notices')
        } finally {
          await lan.stopPeer(peer)
        }
        assert.equal(saidNoBus() - before, notifier ? 1 : 0, peer.logText())
      })
    }
  })

  test('without the module a velmo that wanted a window says so and serves its page', async () => {
    // The program alone in a folder: no module beside it, none in the package's library folder.
    const bare = join(peer.dir, 'bare', 'bin')
    mkdirSync(bare, { recursive: true })
    copyFileSync(lan.binary, join(bare, 'velmo'))
    const built = lan.binary
    lan.binary = join(bare, 'velmo')
    try {
      const velmo = await lan.startPeer(peer, { browser: false, args: ['--no-open'], env: unopenableDisplay })
      try {
        assert.equal((await lan.call(peer, 'Init')).ip, peer.ip)
        assert.match(velmo.output(), new RegExp(`${notAvailable} \\(.*velmo-window\\.so.*\\); the page opens in the browser`))
        assert.deepEqual(mapped(velmo.pid), [])
      } finally {
        await lan.stopPeer(peer)
      }
    } finally {
      lan.binary = built
    }
  })
})
