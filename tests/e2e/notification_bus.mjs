// A private session bus in a peer's namespace with the fake notification service on it
// (fake_notifications.py), for tests that look at what velmo told the desktop.
import { spawnSync } from 'node:child_process'
import { existsSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'

const FAKE_SERVICE = fileURLToPath(new URL('./fake_notifications.py', import.meta.url))
const PYTHON = '/usr/bin/python3'

// Why such a bus cannot be had here, or false.
export function notificationBusSkipReason() {
  for (const tool of ['dbus-daemon', 'gdbus']) {
    if (spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0) return `${tool} is missing (scripts/setup.sh installs it)`
  }
  if (spawnSync(PYTHON, ['-c', 'import dbus, gi']).status !== 0) return 'python3-dbus or python3-gi is missing (scripts/setup.sh installs them)'
  return false
}

// The non-empty lines of a file that may not exist yet.
export const readLines = (file) =>
  existsSync(file)
    ? readFileSync(file, 'utf8')
        .split('\n')
        .filter((line) => line !== '')
    : []

// Starts the bus and the service in `peer`'s namespace (the harness ends both with the LAN).
// Resolves {address, service, notices(), invoke(id, key)}: notices() are the recorded Notify
// calls so far, invoke presses a notice's button as the desktop would.
export async function startNotificationBus(lan, peer) {
  const record = join(peer.dir, 'notices.jsonl')
  const daemon = lan.spawnIn(
    peer,
    'dbus-daemon',
    ['--session', '--nofork', '--print-address=1', `--address=unix:path=${join(peer.dir, 'session-bus')}`],
    // Its only complaint, about raising a descriptor limit in a namespace, is no concern here.
    { stdio: ['ignore', 'pipe', 'ignore'] },
  )
  const address = (await daemon.waitForLine(/^unix:/, 20000, 'the session bus to report its address')).trim()
  const service = lan.spawnIn(peer, PYTHON, [FAKE_SERVICE, record], { env: { DBUS_SESSION_BUS_ADDRESS: address } })
  await service.waitForLine(/^ready$/, 20000, 'the fake notification service')
  return {
    address,
    service,
    notices: () => readLines(record).map((line) => JSON.parse(line)),
    invoke: (id, key) =>
      lan.exec(
        peer,
        'gdbus',
        ['call', '--session', '--dest', 'org.freedesktop.Notifications', '--object-path', '/org/freedesktop/Notifications',
          '--method', 'net.velmo.test.FakeNotifications.Invoke', String(id), key],
        { env: { DBUS_SESSION_BUS_ADDRESS: address } },
      ),
  }
}
