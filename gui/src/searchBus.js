// The in-page bus of the header search: one event, "searchClick", with {title, ext}.
import { onBeforeUnmount } from 'vue'

const listeners = new Set()

export function publishSearch(payload) {
  for (const listener of [...listeners]) listener(payload)
}

// Listens while the calling component exists.
export function useSearchClick(listener) {
  listeners.add(listener)
  onBeforeUnmount(() => listeners.delete(listener))
}
