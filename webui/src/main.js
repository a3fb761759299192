import { createApp } from 'vue'
import './style.css'
import AppShell from './App.vue'
import { i18n, languageOf, setLanguage } from './i18n.js'
import { followColorScheme } from '../../pages-common/theme.js'

// The page follows the phone's language and its light or dark preference.
setLanguage(languageOf(navigator.language))
followColorScheme(window)

createApp(AppShell).use(i18n).mount('#app')
