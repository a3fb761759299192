// The Debian package as someone who has only the repository makes it: a fresh clone of this
// checkout, scripts/package.sh run there and nothing else (it installs the pages' npm packages
// and builds the pages itself), the package unpacked into a root of its own, and its program,
// started in a network namespace, serving the pages that were built: the desktop page over the
// bridge and the phone page to another peer, byte for byte, with no "page not built" placeholder.
// The version says which commit the package was built from.
//
// It builds the whole program once in the clone's build-package/, so it takes long: 24 minutes
// cold on the 2-core build machine with other builds running (ccache makes later runs
// quicker). It runs with the other LAN tests (scripts/test.sh).
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { lanSkipReason, repoRoot, run, startLan } from './harness.mjs'
import { protocol } from './protocol.mjs'

function skipReason() {
  const lan = lanSkipReason()
  if (lan) return lan
  for (const tool of ['git', 'npm', 'cpack', 'dpkg-deb', 'curl']) {
    if (spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0) return `${tool} is missing (scripts/setup.sh installs it)`
  }
  if (spawnSync('git', ['-C', repoRoot, 'rev-parse', 'HEAD']).status !== 0) return `${repoRoot} is not a git checkout`
  return false
}

// The environment of a person's shell: nothing of a velmo under test, and no ccache base folder
// of the checkout that runs the tests (scripts/build.sh then takes the clone's own, so the
// clone's compilations hit the cache of earlier clones).
function cleanEnv() {
  return Object.fromEntries(
    Object.entries(process.env).filter(([key]) => !key.startsWith('VELMO_') && key !== 'CCACHE_BASEDIR'),
  )
}

describe('a fresh clone packaged by scripts/package.sh', { skip: skipReason(), timeout: 40 * 60000 }, () => {
  let lan, clone, root, deb, server, phone

  before(async () => {
    lan = await startLan({ peers: 2, subnet: 93, start: false })
    ;[server, phone] = lan.peers
    clone = join(lan.dir, 'clone')
    const cloned = await run('git', ['clone', '--quiet', repoRoot, clone], { timeoutMs: 120000 })
    assert.equal(cloned.code, 0, cloned.stderr)
    const packaged = await run('bash', [join(clone, 'scripts', 'package.sh')], { timeoutMs: 35 * 60000, env: cleanEnv() })
    assert.equal(packaged.code, 0, `scripts/package.sh failed:\n${packaged.stderr.slice(-6000)}`)
    deb = packaged.stdout.trim().split('\n').pop()
    root = join(lan.dir, 'root')
    const unpacked = await run('dpkg-deb', ['-x', deb, root])
    assert.equal(unpacked.code, 0, unpacked.stderr)
  })

  after(async () => {
    await lan?.close()
  })

  test('the version names the commit it was built from', async () => {
    const short = (await run('git', ['-C', clone, 'rev-parse', '--short', 'HEAD'])).stdout.trim()
    const version = (await run('dpkg-deb', ['-f', deb, 'Version'])).stdout.trim()
    // A fresh clone has no changes, and building it must not make any: no ".dirty".
    assert.match(version, new RegExp(`^\\d+\\.\\d+\\.\\d+\\+git\\d{8}\\.${short}$`))
    assert.ok(deb.endsWith(`/velmo_${version}_${(await run('dpkg', ['--print-architecture'])).stdout.trim()}.deb`), deb)
    const said = await lan.exec(server, join(root, 'usr', 'bin', 'velmo'), ['--version'])
    assert.equal(said.stdout.trim(), `velmo ${version}`)
  })

  test("the packaged program serves the pages built from the clone's sources", async () => {
    lan.binary = join(root, 'usr', 'bin', 'velmo')
    await lan.startPeer(server, { args: ['--no-open'] })
    const built = (page, file) => readFileSync(join(clone, page, 'dist', file), 'utf8')

    // The desktop page over the bridge, and the script it starts with.
    const desktop = await lan.bridgeRequest(server, 'GET', '/')
    assert.equal(desktop.status, 200)
    assert.equal(desktop.body, built('gui', 'index.html'))
    const script = /src="\.\/(assets\/index-[^"]+\.js)"/.exec(desktop.body)?.[1]
    assert.ok(script, 'the desktop page names no script')
    const code = await lan.bridgeRequest(server, 'GET', `/${script}`)
    assert.equal(code.status, 200)
    assert.equal(code.body, built('gui', script))

    // The phone page, as a phone on the LAN opens it.
    const page = await lan.exec(phone, 'curl', ['-sS', '--max-time', '10', `http://${server.ip}:${protocol.kPagePort}/`])
    assert.equal(page.code, 0, page.stderr)
    assert.equal(page.stdout, built('webui', 'index.html'))

    for (const text of [desktop.body, page.stdout]) assert.ok(!text.includes('page not built'))
    assert.notEqual(desktop.body, page.stdout)
  })
})
