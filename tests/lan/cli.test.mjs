// The command line against two headless peers: A shares with `velmo share`, B finds and fetches
// with `velmo hosts`, `search` and `get`, and nothing but the command line drives either peer.
// A's link is slowed with tc so that a download lasts long enough to be cut while it runs.
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { createHash, randomBytes } from 'node:crypto'
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { fileURLToPath } from 'node:url'
import { lanSkipReason, startLan, until } from './harness.mjs'
import { protocol } from './protocol.mjs'

const MiB = 1024 * 1024
const sha256 = (path) => createHash('sha256').update(readFileSync(path)).digest('hex')

describe('command line with two headless peers', { skip: lanSkipReason() }, () => {
  let lan, a, b

  // Runs `velmo args…` for the peer's running instance (found through its data folder).
  // `prefix` runs it under another program (setpriv); `terminal` on a pseudo-terminal (script).
  const quote = (word) => `'${word.replaceAll("'", "'\\''")}'`
  const velmo = (peer, args, { env = {}, prefix = [], terminal = false } = {}) => {
    let [command, ...rest] = [...prefix, lan.binary, ...args]
    if (terminal) [command, rest] = ['script', ['-qfec', [command, ...rest].map(quote).join(' '), '/dev/null']]
    return lan.exec(peer, command, rest, { timeoutMs: 120000, env: { VELMO_DATA_DIR: peer.dataDir, ...env } })
  }
  const json = (result) => {
    assert.equal(result.code, 0, `exit ${result.code}: ${result.stderr}`)
    return JSON.parse(result.stdout)
  }

  const fileOnA = (name, size) => {
    const dir = join(a.dir, 'files')
    mkdirSync(dir, { recursive: true })
    const path = join(dir, name)
    writeFileSync(path, randomBytes(size))
    return path
  }

  // B lists A's shares once every one of `titles` is there.
  const seenByB = (titles) =>
    until(
      async () => {
        const found = await velmo(b, ['search', '', '--json'])
        if (found.code !== 0) return null
        const shares = JSON.parse(found.stdout)
        return titles.every((t) => shares.some((s) => s.title === t)) ? shares : null
      },
      { timeoutMs: 20000, what: `B to list ${titles.join(', ')}` },
    )

  const taskEvents = (shareId, since) =>
    lan.events(b).slice(since).filter((e) => e.name === protocol.kEventDownloadTask && e.data.downLoadHistory.share.shareId === shareId)

  before(async () => {
    lan = await startLan({ peers: 2, subnet: 93, velmo: { browser: false, args: ['--headless'] } })
    ;[a, b] = lan.peers
    const slowed = await lan.exec(a, 'tc', ['qdisc', 'add', 'dev', 'eth0', 'root', 'tbf', 'rate', '40mbit', 'burst', '256kb', 'latency', '50ms'])
    assert.equal(slowed.code, 0, slowed.stderr)
  })

  after(async () => {
    await lan?.close()
  })

  test('share on A; hosts, search and get on B give identical bytes', async () => {
    const report = fileOnA('report-2026.pdf', 3 * MiB + 17)
    const photo = fileOnA('holiday.jpg', 200 * 1024)
    // Headless: nobody opened a page, yet the instance has started up and joined the group.
    const shared = json(await velmo(a, ['share', report, photo, '--json']))
    assert.deepEqual(shared.map((s) => s.title), ['report-2026.pdf', 'holiday.jpg'])
    assert.ok(shared.every((s) => /^\d+$/.test(String(s.shareId))))

    const table = await velmo(a, ['shares'])
    assert.equal(table.code, 0, table.stderr)
    assert.match(table.stdout, /^ID\s+TITLE\s+SIZE\s+EXPIRES/)
    assert.match(table.stdout, /report-2026\.pdf\s+3\.0 MiB\s+never/)

    const hosts = await until(
      async () => {
        const list = json(await velmo(b, ['hosts', '--json']))
        return list.some((h) => h.ip === a.ip && Number(h.shareCount) === 2) ? list : null
      },
      { what: 'B to know A with its two shares' },
    )
    assert.ok(hosts.some((h) => h.ip === b.ip), 'B lists itself')
    const hostTable = await velmo(b, ['hosts'])
    assert.match(hostTable.stdout, new RegExp(`${b.ip.replaceAll('.', '\\.')}\\s+.*this computer`))

    await seenByB(['report-2026.pdf', 'holiday.jpg'])
    const best = await velmo(b, ['search', 'report'])
    assert.equal(best.code, 0, best.stderr)
    assert.match(best.stdout.split('\n')[1], /report-2026\.pdf\s+3\.0 MiB/, 'best match first')
    const photos = json(await velmo(b, ['search', 'holiday', '--type', 'JPG', '--json']))
    assert.deepEqual(photos.map((s) => s.title), ['holiday.jpg'])
    assert.equal(photos[0].ip, a.ip)
    const wrongType = await velmo(b, ['search', 'holiday', '--type', '.pdf'])
    assert.equal(wrongType.code, 4, 'the type filter holds')

    const folder = join(b.dir, 'fetched')
    mkdirSync(folder)
    const got = await velmo(b, ['get', 'report-2026.pdf', '-o', folder, '--host', a.ip])
    assert.equal(got.code, 0, got.stderr)
    assert.match(got.stdout, /saved .*report-2026\.pdf/)
    assert.equal(sha256(join(folder, 'report-2026.pdf')), sha256(report))
    // Not a terminal: progress comes as plain lines, never a redrawn bar.
    assert.ok(!got.stdout.includes('\r'))

    const byId = await velmo(b, ['get', String(shared[1].shareId), '-o', folder, '--json'])
    assert.equal(json(byId).status, 2)
    assert.equal(sha256(join(folder, 'holiday.jpg')), sha256(photo))

    const history = json(await velmo(b, ['history', '--json']))
    for (const title of ['report-2026.pdf', 'holiday.jpg']) {
      const row = history.find((h) => h.title === title)
      assert.equal(row?.status, 2, `${title} complete in the history`)
    }
    const historyTable = await velmo(b, ['history'])
    assert.match(historyTable.stdout, /report-2026\.pdf\s+complete/)
  })

  test('a get stopped with Ctrl-C or cut by SIGKILL runs again to the same complete file', async () => {
    const big = fileOnA('big.bin', 24 * MiB)
    const other = fileOnA('other.bin', 16 * MiB)
    json(await velmo(a, ['share', big, other, '--json']))
    const [bigShare] = (await seenByB(['big.bin', 'other.bin'])).filter((s) => s.title === 'big.bin')
    const folder = join(b.dir, 'cut')
    mkdirSync(folder)
    const getIn = (title) => lan.spawnIn(b, lan.binary, ['get', title, '-o', folder], { env: { VELMO_DATA_DIR: b.dataDir } })

    // Ctrl-C: the command stops the download and says how to resume; the partial file stays.
    let since = lan.events(b).length
    const first = getIn('big.bin')
    await until(() => taskEvents(bigShare.shareId, since).some((e) => e.data.downLoadHistory.finish > 4 * MiB), {
      timeoutMs: 30000,
      what: 'the first 4 MiB of big.bin',
    })
    first.process.kill('SIGINT')
    assert.equal(await first.exited, 130)
    const stopped = await lan.waitForEvent(b, protocol.kEventDownloadTask, (d) => d.downLoadHistory.share.shareId === bigShare.shareId && d.downLoadHistory.status === 4, 15000, { since })
    const partial = statSync(join(folder, 'big.bin')).size
    assert.ok(partial > 0 && partial < 24 * MiB, `partial file of ${partial} bytes`)
    assert.ok(json(await velmo(b, ['history', '--json'])).some((h) => h.title === 'big.bin' && h.status === 4))

    // Run again, on a terminal this time: it continues from the partial file instead of
    // starting over, and draws a progress bar with speed and time left.
    since = lan.events(b).length
    const again = await velmo(b, ['get', 'big.bin', '-o', folder], { terminal: true })
    assert.equal(again.code, 0, again.stderr + again.stdout)
    assert.match(again.stdout, /\r\[#*-*\] +\d+%  [\d.]+ [KMG]?i?B \/ 24\.0 MiB  [\d.]+ [KMG]?i?B\/s  \d+:\d\d left/)
    assert.match(again.stdout, /saved .*big\.bin/)
    // Before its first request a task may still show 0; the first bytes it reports are past
    // the partial file (a restart from the beginning would show less, the link is slow).
    const progress = taskEvents(bigShare.shareId, since)
      .map((e) => e.data.downLoadHistory)
      .filter((h) => h.status === 3 && h.finish > 0)
    assert.ok(progress.length > 0)
    assert.ok(progress[0].finish >= stopped.data.downLoadHistory.finish - 1, `resumed at ${progress[0].finish}, stopped at ${stopped.data.downLoadHistory.finish}`)
    assert.equal(sha256(join(folder, 'big.bin')), sha256(big))

    // SIGKILL: the command dies without a word; the instance keeps the download, and the
    // same command run again follows it to the end in the same file.
    const [otherShare] = (await seenByB(['other.bin'])).filter((s) => s.title === 'other.bin')
    since = lan.events(b).length
    const killed = getIn('other.bin')
    await until(() => taskEvents(otherShare.shareId, since).some((e) => e.data.downLoadHistory.finish > 2 * MiB), {
      timeoutMs: 30000,
      what: 'the first 2 MiB of other.bin',
    })
    killed.process.kill('SIGKILL')
    await killed.exited
    const rerun = await velmo(b, ['get', 'other.bin', '-o', folder])
    assert.equal(rerun.code, 0, rerun.stderr)
    assert.equal(sha256(join(folder, 'other.bin')), sha256(other))
    assert.deepEqual(readdirSync(folder).sort(), ['big.bin', 'other.bin'], 'no second copy, no leftovers')
  })

  test('settings: shown, changed one at a time, refused values keep nothing', async () => {
    const chosen = join(a.dir, 'chosen-downloads')
    mkdirSync(chosen, { recursive: true })
    const before = json(await velmo(a, ['settings', '--json']))
    assert.deepEqual(Object.keys(before), ['downloadFolder', 'downloadRoutine', 'startAtLogin', 'adapters'])
    assert.deepEqual(before.adapters, [])
    const limited = json(await velmo(a, ['settings', 'set', 'adapters', 'eth0,wlan0', '--json']))
    assert.deepEqual(limited.adapters, ['eth0', 'wlan0'])
    assert.deepEqual(json(await velmo(a, ['settings', 'set', 'adapters', '', '--json'])).adapters, [])
    assert.equal(before.downloadRoutine, 3)
    json(await velmo(a, ['settings', 'set', 'downloadRoutine', '6', '--json']))
    const after = json(await velmo(a, ['settings', 'set', 'downloadFolder', chosen, '--json']))
    assert.equal(typeof before.startAtLogin, 'boolean')
    assert.deepEqual(after, { downloadFolder: chosen, downloadRoutine: 6, startAtLogin: before.startAtLogin, adapters: [] })

    const refused = [
      [['settings', 'set', 'downloadRoutine', '9'], 4, /1 到 8/],
      [['settings', 'set', 'downloadRoutine', 'many'], 4, /1 到 8/],
      [['settings', 'set', 'downloadFolder', join(a.dir, 'absent')], 4, /下载文件夹不存在/],
      [['settings', 'set', 'colour', 'red'], 4, /未知的设置项：colour/],
      [['settings', 'set', 'adapters', 'eth0,,wlan0'], 4, /网卡须为名称列表/],
      [['settings', 'set', 'startAtLogin', 'maybe'], 4, /登录时启动须为 true 或 false/],
      [['settings', 'set', 'downloadRoutine'], 2, /settings takes get, or set KEY VALUE/],
    ]
    for (const [args, status, message] of refused) {
      const result = await velmo(a, args)
      assert.equal(result.code, status, `${args.join(' ')}: exit ${result.code}, stderr ${result.stderr}`)
      assert.match(result.stderr, message, args.join(' '))
    }
    assert.deepEqual(json(await velmo(a, ['settings', 'get', '--json'])), after)
    const table = await velmo(a, ['settings'])
    assert.equal(table.code, 0, table.stderr)
    assert.match(table.stdout, /downloadRoutine\s+6/)
    json(await velmo(a, ['settings', 'set', 'downloadRoutine', '3', '--json']))
  })

  test('bad input: one line on standard error and its own exit status', async () => {
    const twinA = fileOnA('twin-notes-a.txt', 1000)
    const twinB = fileOnA('twin-notes-b.txt', 1000)
    json(await velmo(a, ['share', twinA, twinB, '--json']))
    await seenByB(['twin-notes-a.txt', 'twin-notes-b.txt'])
    const folder = join(b.dir, 'bad')
    mkdirSync(folder)
    const locked = join(b.dir, 'locked')
    mkdirSync(locked)
    chmodSync(locked, 0o555)
    const idle = join(b.dir, 'idle-data')
    mkdirSync(idle)
    const stale = join(b.dir, 'stale-data')
    mkdirSync(stale)
    // What a killed instance leaves behind: an address nobody listens at.
    writeFileSync(join(stale, 'ui.url'), `http://127.0.0.1:9/?token=${'0'.repeat(32)}\n`, { mode: 0o600 })
    // Root may write anywhere; without the capability that allows it, a 0555 folder is closed.
    const asPlainOwner = ['setpriv', '--bounding-set', '-dac_override,-dac_read_search']

    const cases = [
      { what: 'no share matches', args: ['get', 'zzqqxxyy-nothing', '-o', folder], status: 4, message: /no share matches/ },
      { what: 'several shares match', args: ['get', 'twin-notes', '-o', folder], status: 4, message: /2 shares match twin-notes/ },
      { what: 'missing target folder', args: ['get', 'twin-notes-a.txt', '-o', join(folder, 'absent')], status: 4, message: /cannot write to .*absent: no such folder/ },
      { what: 'a file as target folder', args: ['get', 'twin-notes-a.txt', '-o', '/etc/hostname'], status: 4, message: /cannot write to \/etc\/hostname/ },
      { what: 'folder that cannot be written', args: ['get', 'twin-notes-a.txt', '-o', locked], prefix: asPlainOwner, status: 4, message: /cannot write to .*locked/ },
      { what: 'unknown host (shares)', args: ['shares', '10.93.0.99'], status: 4, message: /unknown host: 10\.93\.0\.99/ },
      { what: 'unknown host (search)', args: ['search', 'twin', '--host', 'nobody-here'], status: 4, message: /unknown host: nobody-here/ },
      { what: 'unknown host (get)', args: ['get', 'twin-notes-a.txt', '--host', '10.93.0.99', '-o', folder], status: 4, message: /unknown host/ },
      { what: 'search without a match', args: ['search', 'zzqqxxyy-nothing'], status: 4, message: /no share matches/ },
      { what: 'unshare an unknown id', args: ['unshare', '12345'], status: 4, message: /no share of this computer has the id 12345/ },
      { what: 'share a missing file', args: ['share', join(folder, 'nope.txt')], status: 4, message: /no such file/ },
      { what: 'share a device', args: ['share', '/dev/null'], status: 4, message: /not a plain file/ },
      { what: 'unshare a folder not shared', args: ['unshare', folder], status: 4, message: /该文件夹未共享/ },
      // Write-only even for root: a plain file to the command line, which the instance refuses as
      // a bad argument (kind "invalid"); the exit status comes from that kind.
      { what: 'share a file the instance cannot read', args: ['share', '/proc/sys/vm/drop_caches'], status: 4, message: /not a readable file: \/proc\/sys\/vm\/drop_caches$/ },
      { what: 'unknown option', args: ['hosts', '--bogus'], status: 2, message: /unknown option for hosts: --bogus/ },
      { what: 'get without an argument', args: ['get'], status: 2, message: /get needs one ID or TEXT/ },
      { what: 'nothing runs for that data folder', args: ['hosts'], env: { VELMO_DATA_DIR: idle }, status: 3, message: /not running/ },
      { what: 'a stale ui.url', args: ['hosts', '--data-dir', stale], status: 3, message: /not running .*no answer/ },
    ]
    for (const { what, args, env, prefix, status, message } of cases) {
      const result = await velmo(b, args, { env, prefix })
      assert.equal(result.code, status, `${what}: exit ${result.code}, stderr ${result.stderr}`)
      const lines = result.stderr.split('\n').filter(Boolean)
      assert.equal(lines.length, 1, `${what}: one line, got ${JSON.stringify(result.stderr)}`)
      assert.match(lines[0], /^velmo: /, what)
      assert.match(lines[0], message, what)
    }
    // None of them left a file behind.
    assert.deepEqual(readdirSync(folder), [])
    assert.deepEqual(readdirSync(locked), [])
    assert.ok(!existsSync(join(idle, 'ui.url')))
  })

  test('help, version, --quiet, global options before the command, completion and table width', async () => {
    // No instance is needed for help and version: an idle data folder proves it.
    const idle = join(b.dir, 'idle-help')
    mkdirSync(idle, { recursive: true })
    const version = /^velmo \d+\.\d+\.\d+\S*\n$/
    const getHelp = /^Usage: velmo get ID\|TEXT [^\n]*\n[\s\S]*-o, --output DIR[\s\S]*-q, --quiet/
    const cases = [
      { args: ['--version'], status: 0, stdout: version },
      { args: ['hosts', '--version'], status: 0, stdout: version },
      { args: ['help'], status: 0, stdout: /^Usage: velmo \[options\][\s\S]*velmo search TEXT[\s\S]*velmo help \[COMMAND\]/ },
      { args: ['-h'], status: 0, stdout: /^Usage: velmo \[options\][\s\S]*-h, --help/ },
      { args: ['help', 'get'], status: 0, stdout: getHelp },
      { args: ['get', '--help'], status: 0, stdout: getHelp },
      { args: ['--data-dir', idle, 'get', '-h'], status: 0, stdout: getHelp },
      { args: ['search', '-h'], status: 0, stdout: /^Usage: velmo search TEXT \[--type \.EXT\]\.\.\. \[--host HOST\][\s\S]*--type \.EXT/ },
      { args: ['help', 'histroy'], status: 2, stderr: /^velmo: unknown command: histroy/ },
      { args: ['hosts', '--type', '.pdf'], status: 2, stderr: /^velmo: unknown option for hosts: --type \(see velmo hosts --help\)/ },
    ]
    for (const { args, status, stdout = /^$/, stderr = /^$/ } of cases) {
      const result = await velmo(b, args, { env: { VELMO_DATA_DIR: idle } })
      assert.equal(result.code, status, `${args.join(' ')}: exit ${result.code}, ${result.stderr}`)
      assert.match(result.stdout, stdout, args.join(' '))
      assert.match(result.stderr, stderr, args.join(' '))
    }

    // Global options before the command reach it: --data-dir wins over the idle folder.
    await until(
      async () => {
        const hosts = await velmo(b, ['--data-dir', b.dataDir, '--json', 'hosts'], { env: { VELMO_DATA_DIR: idle } })
        assert.equal(hosts.code, 0, hosts.stderr)
        return JSON.parse(hosts.stdout).some((h) => h.ip === a.ip)
      },
      { what: 'B to list A, asked with --data-dir before the command' },
    )

    // A long wide title, found by a word from its middle, fetched quietly.
    const title = `quarterly-review-${'x'.repeat(40)} 大文件报告-final.mkv`
    json(await velmo(a, ['share', fileOnA(title, 4096), '--json']))
    await seenByB([title])
    const found = json(await velmo(b, ['search', '大文件 FINAL', '--json']))
    assert.deepEqual(found.map((s) => s.title), [title])
    const folder = join(b.dir, 'quiet')
    mkdirSync(folder)
    const quiet = await velmo(b, ['-q', 'get', '大文件报告', '-o', folder])
    assert.equal(quiet.code, 0, quiet.stderr)
    assert.equal(quiet.stdout, '', '--quiet prints nothing on success')
    assert.equal(statSync(join(folder, title)).size, 4096)

    // Not a terminal: whole values, and FROM names the host the file came from.
    const plain = await velmo(b, ['history'])
    const row = plain.stdout.split('\n').find((line) => line.startsWith(title))
    assert.ok(row, plain.stdout)
    const ip = a.ip.replaceAll('.', '\\.')
    assert.match(row, new RegExp(`complete\\s+4\\.0 KiB / 4\\.0 KiB\\s+(\\S.* \\(${ip}\\)|${ip})\\s+${folder}/`))

    // On a terminal 60 columns wide every line fits, cut with "…".
    const wide = (c) => /[\u1100-\u115F\u2E80-\uA4CF\uAC00-\uD7A3\uF900-\uFAFF\uFE30-\uFE4F\uFF00-\uFF60\uFFE0-\uFFE6]/u.test(c)
    const columns = (line) => [...line].reduce((n, c) => n + (wide(c) ? 2 : 1), 0)
    for (const command of ['history', 'search', 'shares']) {
      const args = command === 'search' ? ['search', 'quarterly'] : command === 'shares' ? ['shares', a.ip] : [command]
      const shell = `stty cols 60 rows 20; exec ${[lan.binary, ...args].map(quote).join(' ')}`
      const onTty = await lan.exec(b, 'script', ['-qfec', shell, '/dev/null'], { env: { VELMO_DATA_DIR: b.dataDir } })
      assert.equal(onTty.code, 0, `${command}: ${onTty.stdout}`)
      const lines = onTty.stdout.replaceAll('\r', '').split('\n').filter(Boolean)
      for (const line of lines) assert.ok(columns(line) <= 60, `${command}: ${columns(line)} columns: ${line}`)
      assert.ok(lines.some((line) => line.includes('…') && line.startsWith(command === 'history' ? 'quarte' : '')), `${command} cut: ${lines.join('\n')}`)
    }
  })

  test('bash completion offers the commands and each command\'s options', async () => {
    const script = fileURLToPath(new URL('../../data/completion/velmo.bash', import.meta.url))
    const complete = (words) => {
      const array = words.map(quote).join(' ')
      const program = `source ${quote(script)}; COMP_WORDS=(${array}); COMP_CWORD=${words.length - 1}; _velmo; printf '%s\\n' "\${COMPREPLY[@]}"`
      const result = spawnSync('bash', ['-c', program], { encoding: 'utf8' })
      assert.equal(result.status, 0, result.stderr)
      return result.stdout.split('\n').filter(Boolean).sort()
    }
    const cases = [
      { words: ['velmo', 's'], expected: ['search', 'settings', 'share', 'shares'] },
      { words: ['velmo', 'settings', ''], expected: ['get', 'set'] },
      { words: ['velmo', 'settings', 'set', 'down'], expected: ['downloadFolder', 'downloadRoutine'] },
      { words: ['velmo', 'settings', 'set', 'st'], expected: ['startAtLogin'] },
      { words: ['velmo', '--in'], expected: ['--interface'] },
      { words: ['velmo', '--interface', 'lo'], expected: ['lo'] },
      { words: ['velmo', '--data-dir', '/tmp', 'h'], expected: ['help', 'history', 'hosts'] },
      { words: ['velmo', 'get', '--o'], expected: ['--output'] },
      { words: ['velmo', 'search', 'x', '--t'], expected: ['--type'] },
      { words: ['velmo', 'hosts', '--t'], expected: [] },
      { words: ['velmo', 'help', 'un'], expected: ['unshare'] },
      { words: ['velmo', '--ver'], expected: ['--version'] },
    ]
    for (const { words, expected } of cases) assert.deepEqual(complete(words), expected, words.join(' '))
    // The zsh script at least parses, where zsh is installed.
    const zsh = spawnSync('zsh', ['-n', fileURLToPath(new URL('../../data/completion/_velmo', import.meta.url))], { encoding: 'utf8' })
    if (zsh.error?.code !== 'ENOENT') assert.equal(zsh.status, 0, zsh.stderr)
  })

  test('phone prints the link the desktop page shows; a file a phone sends with it is listed by received', async () => {
    // The link: B's address, the phone page's port and route, a signature B admits.
    const { url } = json(await velmo(b, ['phone', '--json']))
    const linkForm = new RegExp(`^http://${b.ip.replaceAll('.', '\\.')}:${protocol.kPagePort}/#/mobileShare\\?sign=([0-9a-f]{32})&time=(\\d+)$`)
    const [, sign, time] = linkForm.exec(url) ?? assert.fail(`phone link ${url}`)
    // The desktop page draws its QR code from the same command: the same link, signed anew.
    assert.match(await lan.call(b, 'GetPhoneLink'), linkForm)

    // A phone beside A opens the page and sends a file with the link's signature.
    const page = await lan.exec(a, 'curl', ['-s', '-o', '/dev/null', '-w', '%{http_code}', url.split('#')[0]])
    assert.equal(page.stdout, '200', page.stderr)
    const sent = fileOnA('from-phone.jpg', 150 * 1024 + 3)
    const upload = await lan.exec(a, 'curl', [
      '-s', '-H', `${protocol.kHeaderSign}: ${sign}`, '-H', `${protocol.kHeaderClientTime}: ${time}`,
      '-H', `${protocol.kHeaderClient}: ${protocol.kPhoneClient}`, '-F', 'lastModified=1700000000000', '-F', `file=@${sent}`,
      `http://${b.ip}:${protocol.kApiPort}${protocol.kPathUpload}`,
    ])
    assert.equal(upload.code, 0, upload.stderr)
    assert.equal(JSON.parse(upload.stdout).code, 0, upload.stdout)

    const received = json(await velmo(b, ['received', '--json']))
    const row = received.find((r) => r.title === 'from-phone.jpg')
    assert.ok(row, JSON.stringify(received))
    assert.equal(row.ip, a.ip)
    assert.equal(row.size, 150 * 1024 + 3)
    assert.equal(sha256(row.localPath), sha256(sent))
    // Downloads are not received files.
    assert.ok(!received.some((r) => r.title === 'report-2026.pdf'), 'no download among them')

    const table = await velmo(b, ['received'])
    assert.equal(table.code, 0, table.stderr)
    const [header, ...lines] = table.stdout.split('\n').filter(Boolean)
    assert.match(header, /^TIME\s+FROM\s+FILE\s+SIZE\s+SAVED TO$/)
    const line = lines.find((l) => l.includes('from-phone.jpg'))
    const ip = a.ip.replaceAll('.', '\\.')
    assert.match(line, new RegExp(`^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d\\s+(\\S.* \\(${ip}\\)|${ip})\\s+from-phone\\.jpg\\s+150\\.0 KiB\\s+${row.localPath}$`))

    // On a terminal 60 columns wide: the received table fits; phone draws the code above the
    // link, each line black on white.
    const onTty = async (args) => {
      const shell = `stty cols 60 rows 40; exec ${[lan.binary, ...args].map(quote).join(' ')}`
      const result = await lan.exec(b, 'script', ['-qfec', shell, '/dev/null'], { env: { VELMO_DATA_DIR: b.dataDir } })
      assert.equal(result.code, 0, `${args.join(' ')}: ${result.stdout}`)
      return result.stdout.replaceAll('\r', '').split('\n').filter(Boolean)
    }
    const narrow = await onTty(['received'])
    for (const l of narrow) assert.ok([...l].length <= 60, `${[...l].length} columns: ${l}`)
    // The long columns give way; time and size stay whole.
    assert.ok(narrow.some((l) => /^\d{4}-\d\d-\d\d \d\d:\d\d .*….*150\.0 KiB/.test(l)), narrow.join('\n'))
    // Too narrow for the code: the link alone, and why.
    const cramped = await lan.exec(b, 'script', ['-qfec', `stty cols 30 rows 40; exec ${quote(lan.binary)} phone`, '/dev/null'], { env: { VELMO_DATA_DIR: b.dataDir } })
    assert.equal(cramped.code, 0, cramped.stdout)
    const crampedLines = cramped.stdout.replaceAll('\r', '').split('\n').filter(Boolean)
    assert.ok(!cramped.stdout.includes('\x1b['), 'no code drawn')
    assert.match(crampedLines[0], /^The QR code needs a terminal \d+ columns wide \(this one has 30\)/)
    assert.match(crampedLines.at(-1), linkForm)
    const drawn = await onTty(['phone'])
    assert.match(drawn.at(-1), linkForm)
    const code = drawn.filter((l) => l.startsWith('\x1b[38;5;16;48;5;231m'))
    assert.ok(code.length >= 15, `${code.length} lines of QR code`)
    for (const l of code) assert.match(l, /^\x1b\[38;5;16;48;5;231m[ \u2580\u2584\u2588]+\x1b\[0m$/)
    // What a camera sees of the drawing reads back as the printed link (where zbarimg is).
    const rows = code.flatMap((l) => {
      const cells = [...l.slice('\x1b[38;5;16;48;5;231m'.length, -'\x1b[0m'.length)]
      return [cells.map((c) => c === '\u2588' || c === '\u2580'), cells.map((c) => c === '\u2588' || c === '\u2584')]
    })
    const scale = 4
    const pixels = rows.flatMap((row) => Array(scale).fill(row.flatMap((dark) => Array(scale).fill(dark ? '1' : '0')).join(' ')))
    const image = join(b.dir, 'phone-code.pbm')
    writeFileSync(image, `P1\n${rows[0].length * scale} ${rows.length * scale}\n${pixels.join('\n')}\n`)
    const read = spawnSync('zbarimg', ['--raw', '-q', image], { encoding: 'utf8' })
    if (read.error?.code !== 'ENOENT') assert.equal(read.stdout.trim(), drawn.at(-1), read.stderr)
  })

  test('a get whose source stops mid-way exits non-zero and is not recorded complete', async () => {
    const path = fileOnA('vanishing.bin', 24 * MiB)
    json(await velmo(a, ['share', path, '--json']))
    const [share] = (await seenByB(['vanishing.bin'])).filter((s) => s.title === 'vanishing.bin')
    const folder = join(b.dir, 'vanishing')
    mkdirSync(folder)
    const since = lan.events(b).length
    const getting = lan.spawnIn(b, lan.binary, ['get', 'vanishing.bin', '-o', folder], { env: { VELMO_DATA_DIR: b.dataDir } })
    await until(() => taskEvents(share.shareId, since).some((e) => e.data.downLoadHistory.finish > 2 * MiB), {
      timeoutMs: 30000,
      what: 'the first 2 MiB of vanishing.bin',
    })
    assert.equal(await lan.stopPeer(a), 0, 'SIGTERM ends a headless instance cleanly')
    const code = await getting.exited
    assert.equal(code, 1)
    const row = json(await velmo(b, ['history', '--json'])).find((h) => h.title === 'vanishing.bin')
    assert.notEqual(row.status, 2)
    assert.ok(statSync(join(folder, 'vanishing.bin')).size < 24 * MiB)
  })
})

describe('which modes open the page in the browser', { skip: lanSkipReason() }, () => {
  let lan, peer

  before(async () => {
    lan = await startLan({ peers: 1, subnet: 94, start: false })
    ;[peer] = lan.peers
  })

  after(async () => {
    await lan?.close()
  })

  test('browser mode opens it with xdg-open on a display; --no-open, headless and no display do not', async () => {
    // A stand-in for the desktop's opener that only writes down what it was asked to open.
    const bin = join(peer.dir, 'bin')
    mkdirSync(bin)
    const opened = join(peer.dir, 'opened.txt')
    writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\necho "$1" >> '${opened}'\n`, { mode: 0o755 })
    const cases = [
      { what: 'browser mode on a display', args: ['--browser'], display: true, opens: true },
      { what: '--no-open', args: ['--browser', '--no-open'], display: true, opens: false },
      { what: 'VELMO_NO_OPEN=1', args: ['--browser'], env: { VELMO_NO_OPEN: '1' }, display: true, opens: false },
      { what: 'headless on a display', args: ['--headless'], display: true, opens: false },
      { what: 'browser mode without a display', args: ['--browser'], display: false, opens: false },
    ]
    for (const [index, { what, args, env = {}, display, opens }] of cases.entries()) {
      writeFileSync(opened, '')
      const velmo = await lan.launch(peer, {
        dataDir: join(peer.dir, `data-${index}`),
        browser: false,
        args,
        env: { ...env, PATH: `${bin}:${process.env.PATH}`, ...(display ? { DISPLAY: ':99' } : {}) },
      })
      if (opens) {
        await until(() => readFileSync(opened, 'utf8').trim(), { timeoutMs: 10000, what: `${what}: xdg-open` })
        assert.equal(readFileSync(opened, 'utf8').trim(), velmo.url, what)
      } else {
        await new Promise((ok) => setTimeout(ok, 1500))
        assert.equal(readFileSync(opened, 'utf8'), '', what)
      }
      assert.equal(await lan.stopPeer(velmo), 0, `${what}: SIGTERM ends it with status 0`)
    }
  })

  test('phone on a host without a LAN address says so and exits 1', async () => {
    const flushed = await lan.exec(peer, 'ip', ['addr', 'flush', 'dev', 'eth0'])
    assert.equal(flushed.code, 0, flushed.stderr)
    const dataDir = join(peer.dir, 'data-offline')
    const velmo = await lan.launch(peer, { dataDir, browser: false, args: ['--headless'] })
    for (const args of [['phone'], ['phone', '--json']]) {
      const result = await lan.exec(peer, lan.binary, args, { env: { VELMO_DATA_DIR: dataDir } })
      assert.equal(result.code, 1, `${args.join(' ')}: exit ${result.code}, ${result.stderr}`)
      assert.equal(result.stdout, '', args.join(' '))
      assert.match(result.stderr, /^velmo: 未获取到本机局域网IP地址/, args.join(' '))
    }
    assert.equal(await lan.stopPeer(velmo), 0)
  })
})
