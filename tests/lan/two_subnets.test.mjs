// A host on two subnets (M: 10.99.0.11 and 10.199.0.10) and a phone only on the second: M's
// record is kept under its default-route address, which the phone cannot reach, so "/host"
// lists M under the address the phone used, and M's own files download from there.
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { lanSkipReason, startLan } from './harness.mjs'
import { protocol } from './protocol.mjs'

const SIGN_KEY = 'Two-Subnets!Key17'
const SECOND = '10.199.0.10'

describe('a host on two subnets', { skip: lanSkipReason() }, () => {
  let lan, m, phone, shareId

  const signed = () => {
    const time = String(Math.floor(Date.now() / 1000))
    const sign = createHash('md5').update(time + SIGN_KEY).digest('hex')
    return ['-H', `${protocol.kHeaderSign}: ${sign}`, '-H', `${protocol.kHeaderClientTime}: ${time}`]
  }
  const inPeer = async (peer, command, args) => {
    const { code, stdout, stderr } = await lan.exec(peer, command, args, { timeoutMs: 60000, env: { VELMO_DATA_DIR: peer.dataDir } })
    assert.equal(code, 0, `${command} ${args.join(' ')}: ${stderr}`)
    return stdout
  }

  before(async () => {
    lan = await startLan({ peers: 2, subnet: 99, start: false })
    ;[m, phone] = lan.peers
    await inPeer(m, 'ip', ['addr', 'add', `${SECOND}/24`, 'dev', 'eth0'])
    // The phone knows only the second subnet.
    await inPeer(phone, 'ip', ['addr', 'del', `${phone.ip}/24`, 'dev', 'eth0'])
    await inPeer(phone, 'ip', ['addr', 'add', '10.199.0.13/24', 'dev', 'eth0'])
    await lan.startPeer(m, { args: ['--sign-key', SIGN_KEY] })
    assert.equal((await lan.call(m, 'Init')).ip, m.ip, 'named by its default-route address')
    const file = join(m.dir, 'notes.txt')
    writeFileSync(file, 'from M\n')
    // Read as text: the id has more digits than a JavaScript number keeps.
    shareId = /"shareId":\s*"?(\d+)/.exec(await inPeer(m, lan.binary, ['share', file, '--json']))[1]
  })

  after(async () => {
    await lan?.close()
  })

  test('the phone finds M under the address it used and downloads its file from there', async () => {
    const listed = JSON.parse(await inPeer(phone, 'curl', ['-s', '--max-time', '10', '-X', 'POST', '--data-binary', '', ...signed(),
      `http://${SECOND}:${protocol.kApiPort}${protocol.kPathHost}`]))
    assert.deepEqual(Object.keys(listed.data.host), [SECOND])
    assert.deepEqual(listed.data.host[SECOND].share.map((s) => s.title), ['notes.txt'])
    const body = await inPeer(phone, 'curl', ['-s', '--max-time', '10', '-X', 'POST', '--data', `{"shareId":${shareId}}`, ...signed(),
      `http://${SECOND}:${protocol.kApiPort}${protocol.kPathRequestFile}`])
    assert.equal(body, 'from M\n')
  })
})
