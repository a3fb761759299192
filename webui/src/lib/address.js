// The phone reaches this page through the desktop's QR code, whose link carries the signature
// and its time (http://PC:35287/#/mobileShare?sign=S&time=T). The hash router is not involved:
// everything after the first "?" of the whole address counts, the hash part included.

function decodePart(text) {
  const spaced = text.replace(/\+/g, ' ')
  try {
    return decodeURIComponent(spaced)
  } catch {
    // A stray "%" is kept as written rather than losing the whole pair.
    return spaced
  }
}

// → { sign, time } (texts, '' when absent), or null when the address has no "?" at all.
// The first occurrence of a key wins.
export function readSignature(href) {
  const at = href.indexOf('?')
  if (at < 0) return null
  const found = { sign: '', time: '' }
  const seen = new Set()
  for (const pair of href.slice(at + 1).split('&')) {
    const eq = pair.indexOf('=')
    const key = decodePart(eq < 0 ? pair : pair.slice(0, eq))
    const value = eq < 0 ? '' : decodePart(pair.slice(eq + 1))
    if ((key === 'sign' || key === 'time') && !seen.has(key)) {
      seen.add(key)
      found[key] = value
    }
  }
  return found
}

// True when both values needed for the request headers are there.
export function isUsableSignature(signature) {
  return Boolean(signature && signature.sign && signature.time)
}
