// The size text of both pages (the desktop page and the phone page build it in from here):
// one rule for a byte count wherever a person reads it.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB']

// 0 → "0 B"; otherwise bytes / 1024^i with two decimals, a space and the unit, where i is the
// integer part of log(bytes) / log(1024), at most that of "TB" (larger counts read in TB).
// The power is found by comparison rather than by dividing logarithms, whose rounding can put
// a count just below a power of 1024 into the next step. Anything that is not a positive
// number (a missing size, text that is not a number) reads "0 B".
export function formatSize(bytes) {
  const n = Number(bytes)
  if (!Number.isFinite(n) || n <= 0) return '0 B'
  let i = 0
  while (i < UNITS.length - 1 && n >= 1024 ** (i + 1)) i++
  return `${(n / 1024 ** i).toFixed(2)} ${UNITS[i]}`
}

// A transfer speed in bytes per second as "1.50 MB/s", by the same rule as sizes; "" when the
// speed is unknown (0, missing or not a number).
export function formatSpeed(bytesPerSecond) {
  const n = Number(bytesPerSecond)
  if (!Number.isFinite(n) || n <= 0) return ''
  return `${formatSize(n)}/s`
}

// Whole seconds as a clock reading: "0:07", "12:34", "1:02:03"; "" when unknown (negative,
// missing or not a number). Fractions round up, so a transfer with moments left never reads 0:00.
export function formatDuration(seconds) {
  const n = Number(seconds)
  if (seconds === null || seconds === '' || !Number.isFinite(n) || n < 0) return ''
  const total = Math.ceil(n)
  const h = Math.floor(total / 3600)
  const m = Math.floor(total / 60) % 60
  const s = String(total % 60).padStart(2, '0')
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`
}
