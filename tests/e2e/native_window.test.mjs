// The native window (GTK + WebKitGTK) on a virtual X display, with velmo in a network namespace
// of the LAN harness. The X server's socket lies in the file system, so the namespace reaches it.
// The screenshot counts only once the page has drawn its layout: the dark header over the light
// page. A window holding nothing but its own background colour (the same dark) does not count.
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { copyFileSync, existsSync, mkdirSync, writeFileSync } from 'node:fs'
import { hostname } from 'node:os'
import { dirname, join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { lanSkipReason, run, startLan, until, velmoBinary } from '../lan/harness.mjs'
import { outputDir } from './helpers.mjs'
import { notificationBusSkipReason, startNotificationBus } from './notification_bus.mjs'

const HEADER = [27, 38, 54] // the page header, and the window's own background
const WINDOW = { width: 1024, height: 768 } // placed at 0,0: the virtual display has no window manager

function skipReason() {
  const lan = lanSkipReason()
  if (lan) return lan
  for (const tool of ['Xvfb', 'import', 'stream', 'xwininfo']) {
    if (spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0) {
      return `${tool} is missing (scripts/setup.sh installs Xvfb and ImageMagick)`
    }
  }
  // The window is the module beside the program; a build without WebKitGTK has none.
  const module = join(dirname(velmoBinary()), 'velmo-window.so')
  if (!existsSync(module)) return `${velmoBinary()} was built without the native window (no ${module})`
  return false
}

// A capture of the whole display: {width, height, pixel(x, y) -> [r, g, b]}.
async function capture(display, file) {
  const shot = await run('import', ['-display', display, '-window', 'root', file])
  if (shot.code !== 0) throw new Error(`import: ${shot.stderr}`)
  const size = await run('identify', ['-format', '%w %h', file])
  const [width, height] = size.stdout.trim().split(' ').map(Number)
  const raw = spawnSync('stream', ['-map', 'rgb', '-storage-type', 'char', file, '-'], { maxBuffer: 64 << 20 })
  if (raw.status !== 0 || raw.stdout.length !== width * height * 3) throw new Error(`stream: ${raw.stderr}`)
  const data = raw.stdout
  return {
    width,
    height,
    data,
    pixel: (x, y) => [...data.subarray((y * width + x) * 3, (y * width + x) * 3 + 3)],
  }
}

// Share of the pixels in the rectangle that satisfy `test([r, g, b])`.
function share(image, { x0, y0, x1, y1 }, test) {
  let hits = 0
  let all = 0
  for (let y = y0; y < y1; y += 2) {
    for (let x = x0; x < x1; x += 2) {
      all++
      if (test(image.pixel(x, y))) hits++
    }
  }
  return hits / all
}

const isHeader = ([r, g, b]) => r === HEADER[0] && g === HEADER[1] && b === HEADER[2]
const isLight = ([r, g, b]) => r >= 0xe0 && g >= 0xe0 && b >= 0xe0

// What the window shows, in shares of the areas where the page puts its header (80 px high;
// the strip above its search widgets) and its light content; outside the window the display
// stays black.
function measure(image) {
  return {
    header: share(image, { x0: 200, y0: 2, x1: WINDOW.width - 8, y1: 20 }, isHeader),
    content: share(image, { x0: 300, y0: 300, x1: WINDOW.width - 40, y1: WINDOW.height - 40 }, isLight),
    outside: share(image, { x0: WINDOW.width + 8, y0: 8, x1: image.width, y1: image.height }, ([r, g, b]) => r + g + b === 0),
  }
}

describe('native window on a virtual display', { skip: skipReason() }, () => {
  let lan
  let peer
  let display

  before(async () => {
    lan = await startLan({ peers: 1, start: false })
    ;[peer] = lan.peers
    // Inside the namespace too, so that the harness ends it with everything else.
    const xvfb = lan.spawnIn(peer, 'Xvfb', ['-displayfd', '1', '-screen', '0', '1280x900x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'pipe', 'ignore'],
    })
    display = `:${(await xvfb.waitForLine(/^\d+$/, 20000, 'Xvfb to report its display')).trim()}`
  })

  after(async () => {
    await lan?.close()
  })

  test('shows the page, answers on the bridge and closes cleanly on SIGTERM', async () => {
    const velmo = await lan.startPeer(peer, {
      browser: false,
      env: { DISPLAY: display, GDK_BACKEND: 'x11', GSETTINGS_BACKEND: 'memory' },
    })
    // The bridge serves the window's page as it serves a browser.
    assert.deepEqual(await lan.call(peer, 'Init'), { ip: peer.ip, nick: hostname(), shareCount: '0', timeErr: '0' })

    const file = join(peer.dir, 'native.png')
    let last = null
    // Drawn, then unchanged over one more capture (fonts and the Init answer in place).
    const image = await until(
      async () => {
        if (!velmo.running) throw new Error(`velmo ended (${velmo.child.exitCode}):\n${velmo.output()}`)
        const now = await capture(display, file)
        const { header, content } = measure(now)
        const drawn = header > 0.8 && content > 0.9
        const settled = drawn && last !== null && last.data.equals(now.data)
        last = now
        return settled && now
      },
      { timeoutMs: 90000, intervalMs: 500, what: 'the window to show the page' },
    ).catch((err) => {
      if (existsSync(file)) saveShot(file, 'native_window-failed')
      throw err
    })
    saveShot(file, 'native_window')

    const { header, content, outside } = measure(image)
    assert.ok(header > 0.8, `header share ${header}`)
    assert.ok(content > 0.9, `light content share ${content}`)
    assert.equal(outside, 1, 'nothing drawn outside the 1024×768 window')

    assert.equal(await lan.stopPeer(peer), 0, peer.output())
    assert.equal(existsSync(join(peer.dataDir, 'ui.url')), false, 'ui.url after the stop')
  })

  // The add-share command waits on a GTK file chooser; the close hook must not wait for the
  // user to close it.
  test('SIGTERM with a native file dialog open ends within 2 s with exit code 0', async () => {
    await lan.startPeer(peer, {
      browser: false,
      env: { DISPLAY: display, GDK_BACKEND: 'x11', GSETTINGS_BACKEND: 'memory' },
    })
    await lan.call(peer, 'Init')
    const windowsBefore = await windowNames(display)
    const adding = lan.reply(peer, 'AddShare', [], { timeoutMs: 60000 }).catch((err) => err)
    // The chooser is a window of its own next to the main one.
    const chooser = await until(
      async () => {
        const now = await windowNames(display)
        return now.find((name) => !windowsBefore.includes(name))
      },
      { timeoutMs: 30000, intervalMs: 200, what: 'the file chooser to open' },
    )
    const file = join(peer.dir, 'native-dialog.png')
    await capture(display, file)
    saveShot(file, 'native_window-dialog_open')

    const started = Date.now()
    assert.equal(await lan.stopPeer(peer), 0, peer.output())
    const took = Date.now() - started
    assert.ok(took < 2000, `ended ${took} ms after SIGTERM with "${chooser}" open`)
    const outcome = await adding
    if (!(outcome instanceof Error)) assert.deepEqual(outcome, { error: 'dialog canceled', kind: 'canceled', code: 'canceled' })
  })

  // The notifier runs its own loop beside the window's GTK loop.
  test('with the window open, a received file is told on the desktop', async (t) => {
    const notifier = join(dirname(velmoBinary()), 'velmo-notify.so')
    const skip = notificationBusSkipReason() || (!existsSync(notifier) && `no ${notifier}`)
    if (skip) return t.skip(skip)
    const bus = await startNotificationBus(lan, peer)
    await lan.startPeer(peer, {
      browser: false,
      env: { DISPLAY: display, GDK_BACKEND: 'x11', GSETTINGS_BACKEND: 'memory', DBUS_SESSION_BUS_ADDRESS: bus.address },
    })
    try {
      await lan.call(peer, 'Init')
      const sign = await lan.call(peer, 'GetHttpSign')
      const file = join(peer.dir, 'window-note.txt')
      writeFileSync(file, 'told while the window is open\n')
      const sent = await lan.exec(peer, 'curl', [
        '-sS', '--max-time', '20',
        '-H', `sign: ${sign.sign}`, '-H', `kivra-client-time: ${sign['kivra-client-time']}`, '-H', 'kivra-client: h5',
        '-F', 'lastModified=1700000000000', '-F', `file=@${file};filename=window-note.txt`,
        `http://${peer.ip}:35286/upload`,
      ])
      assert.equal(JSON.parse(sent.stdout).code, 0, sent.stdout)
      const [notice] = await until(async () => bus.notices().length > 0 && bus.notices(), { what: 'the notice', timeoutMs: 30000 })
      assert.equal(notice.app_name, 'Velmo')
      assert.equal(notice.summary, '收到文件')
      assert.match(notice.body, /^来自 .*：window-note\.txt$/)
      assert.deepEqual(notice.actions, ['open-folder', '打开文件夹'])
    } finally {
      assert.equal(await lan.stopPeer(peer), 0, peer.output())
      await bus.service.stop()
    }
  })
})

// The names of the windows on the display ("name" per window that has one).
async function windowNames(display) {
  const tree = await run('xwininfo', ['-display', display, '-root', '-tree'])
  if (tree.code !== 0) throw new Error(`xwininfo: ${tree.stderr}`)
  return [...tree.stdout.matchAll(/^\s*0x[0-9a-f]+ "([^"]*)"/gm)].map((m) => m[1])
}

function saveShot(file, name) {
  mkdirSync(outputDir, { recursive: true })
  copyFileSync(file, join(outputDir, `${name}.png`))
}
