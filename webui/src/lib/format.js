// Readable byte counts for the file rows.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB', 'EB', 'ZB', 'YB']

// 0 → "0 B"; otherwise bytes / 1024^i with two decimals, a space and the unit, where i is the
// integer part of log(bytes) / log(1024). The power is found by comparison rather than by
// dividing logarithms, whose rounding puts 1024^5 − 1 into the PB step.
export function bytesToSize(bytes) {
  const n = Number(bytes)
  if (!Number.isFinite(n) || n <= 0) return '0 B'
  let i = 0
  while (i < UNITS.length - 1 && n >= 1024 ** (i + 1)) i++
  return `${(n / 1024 ** i).toFixed(2)} ${UNITS[i]}`
}
