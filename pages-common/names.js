// The order in which both pages list names (files, folders, hosts), as a file manager in a
// Chinese desktop lists them: digits and Latin letters first (numbers by value), then Chinese
// names by pinyin.
const latin = new Intl.Collator('en', { numeric: true, sensitivity: 'base' })
const chinese = new Intl.Collator('zh-CN', { numeric: true })
const startsWithHan = (name) => /^\p{Script=Han}/u.test(name)

export function compareNames(a, b) {
  const hanA = startsWithHan(a)
  const hanB = startsWithHan(b)
  if (hanA !== hanB) return hanA ? 1 : -1
  return (hanA ? chinese : latin).compare(a, b)
}
