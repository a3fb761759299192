import { createApp } from 'vue'
import './style.css'
import AppRoot from './App.vue'
import { installElementPlus } from './elementPlus.js'
import { createAppRouter } from './router.js'
import './runtime.js'

const app = createApp(AppRoot)
installElementPlus(app)
app.use(createAppRouter())
app.mount('#app')
