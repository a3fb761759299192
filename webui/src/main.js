import { createApp } from 'vue'
import './style.css'
import AppShell from './App.vue'

createApp(AppShell).mount('#app')
