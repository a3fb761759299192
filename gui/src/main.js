import { createApp } from 'vue'
import 'element-plus/theme-chalk/dark/css-vars.css'
import './style.css'
import AppRoot from './App.vue'
import { installElementPlus } from './elementPlus.js'
import { i18n, languageOf, setLanguage } from './i18n.js'
import { createAppRouter } from './router.js'
import { followColorScheme } from '../../pages-common/theme.js'
import './runtime.js'

// Until the program says which language the user wants (after Init), the page speaks the
// browser's; in the native window that is the system's own.
setLanguage(languageOf(navigator.language))
followColorScheme(window)

const app = createApp(AppRoot)
app.use(i18n)
installElementPlus(app)
app.use(createAppRouter())
app.mount('#app')
