// Modal error boxes, one at a time: boxes raised while one is open wait their turn, so two
// failed uploads show two boxes instead of one hiding the other.
import { computed, reactive } from 'vue'

const queue = reactive([])

export function showError({ title, message }) {
  queue.push({ title, message })
}

export const currentBox = computed(() => queue[0] ?? null)

export function closeBox() {
  queue.shift()
}
