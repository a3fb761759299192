// Which sidebar entry stands for the page shown: 'self', 'history', 'settings', the address of
// a host, or '' (search results belong to no entry). Taken from the address alone, so exactly
// one entry is highlighted at a time, also after a reload or a step back.
export function sidebarEntryOf(route) {
  const name = route?.name
  if (name === 'history') return 'history'
  if (name === 'settings') return 'settings'
  if (name !== 'share') return ''
  const query = route.query ?? {}
  const ip = String(query.ip ?? '')
  if (query.isSelf === '1' || ip === '') return 'self'
  return ip
}
