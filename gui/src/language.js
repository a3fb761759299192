// Which language the page speaks, as the program keeps it: the system's language and the
// user's choice ("" while the page follows the system), read after start-up and changed by the
// switch in the settings view. The program remembers the choice in its store.
import { reactive } from 'vue'
import { LANGUAGES, setLanguage } from './i18n.js'
import { App } from './runtime.js'

export const languageState = reactive({ system: '', chosen: '' })

// Takes the program's answer {system, chosen, language} and shows the page in its language.
function take(reply) {
  languageState.system = LANGUAGES.includes(reply?.system) ? reply.system : 'en'
  languageState.chosen = LANGUAGES.includes(reply?.chosen) ? reply.chosen : ''
  setLanguage(languageState.chosen || languageState.system)
}

// Rejects with the bridge's error; the page then keeps the language it shows.
export async function loadLanguage() {
  take(await App.GetLanguage())
}

// `choice`: "zh", "en", or "" to follow the system from now on.
export async function chooseLanguage(choice) {
  take(await App.SetLanguage(choice))
}
