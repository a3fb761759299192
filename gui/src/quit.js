// Quitting the program from the page: after the user confirmed, the program is asked to end
// and the whole page gives way to a note that it has. The program may end before its answer
// reaches the page, so a failed call counts as quitting too.
import { reactive } from 'vue'
import { App } from './runtime.js'

export const quitState = reactive({ quit: false })

export async function quitProgram() {
  try {
    await App.Quit()
  } catch {
    // The bridge stopped before it answered: the program is going all the same.
  }
  quitState.quit = true
}
