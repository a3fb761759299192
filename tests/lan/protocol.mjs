// The wire vocabulary (ports, paths, header and event names) read out of the program's own
// src/protocol/protocol.h at run time, so the tests and benchmarks speak exactly what the
// build speaks. Every `inline constexpr` line there must have the one-line form
// `inline constexpr <type> kName = <digits or "text">;`; any other form, and any name asked
// for that the header lacks, throws.
import { readFileSync } from 'node:fs'

const headerPath = new URL('../../src/protocol/protocol.h', import.meta.url)

function readConstants (text) {
  const values = {}
  for (const line of text.split('\n')) {
    if (!line.startsWith('inline constexpr ')) continue
    const match = /^inline constexpr (?:std::string_view|uint16_t) (k[A-Za-z0-9]+) = (?:"([^"\\]*)"|(\d+));$/.exec(line)
    if (!match) throw new Error(`protocol.h: cannot read the constant line: ${line}`)
    const [, name, text, digits] = match
    if (name in values) throw new Error(`protocol.h: ${name} is defined twice`)
    values[name] = text !== undefined ? text : Number(digits)
  }
  return values
}

const values = readConstants(readFileSync(headerPath, 'utf8'))

// protocol.kApiPort, protocol.kPathSync, ...: reading a name the header does not define throws.
export const protocol = new Proxy(Object.freeze(values), {
  get (target, name) {
    if (typeof name !== 'string' || name === 'then') return undefined
    if (!Object.hasOwn(target, name)) throw new Error(`protocol.h defines no ${name}`)
    return target[name]
  }
})
