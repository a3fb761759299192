// Display rules shared by the list pages.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB']

// 0 → "0 B"; otherwise bytes / 1024^i with two decimals and the unit, i = floor(log1024(bytes)).
export function formatSize(bytes) {
  const n = Number(bytes)
  if (!Number.isFinite(n) || n <= 0) return '0 B'
  const i = Math.max(0, Math.min(Math.floor(Math.log(n) / Math.log(1024)), UNITS.length - 1))
  return `${(n / 1024 ** i).toFixed(2)} ${UNITS[i]}`
}
