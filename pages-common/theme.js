// Both pages follow the system's light or dark preference: while it prefers dark, <html>
// carries the class "dark", which switches Element Plus's dark variables and the pages' own
// dark colours (see each page's style.css).
export function followColorScheme(win = window) {
  const query = win.matchMedia?.('(prefers-color-scheme: dark)')
  const apply = () => win.document.documentElement.classList.toggle('dark', Boolean(query?.matches))
  apply()
  query?.addEventListener?.('change', apply)
}
