// The native window's toolkits are mapped only by a velmo that is to show a window: a headless
// peer or one in browser mode never opens velmo-window.so, so neither WebKitGTK nor GTK is in
// its memory. Without the module a velmo that wanted a window says so and serves its page in
// the browser. Read from /proc/PID/maps of real processes in a network namespace.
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
