// Event subscriptions of a component: made when it is created, released when it is removed.
import { onBeforeUnmount } from 'vue'
import { EventsOn } from './runtime.js'

// `handlers` maps event names to callbacks. Call from a component's setup.
export function useEvents(handlers) {
  const releases = Object.entries(handlers).map(([name, handler]) => EventsOn(name, handler))
  onBeforeUnmount(() => {
    for (const release of releases) release()
  })
}
