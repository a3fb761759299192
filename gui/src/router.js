import { createRouter, createWebHashHistory } from 'vue-router'
import HistoryView from './views/HistoryView.vue'
import SearchView from './views/SearchView.vue'
import SettingsView from './views/SettingsView.vue'
import ShareView from './views/ShareView.vue'

// Hash addresses keep the page's own address (and its ?token=…) untouched.
export const routes = [
  { path: '/', redirect: (to) => ({ path: '/share', query: to.query }) },
  { path: '/share', name: 'share', component: ShareView },
  { path: '/host/share', name: 'hostShare', component: SearchView },
  { path: '/history', name: 'history', component: HistoryView },
  { path: '/settings', name: 'settings', component: SettingsView },
  { path: '/:rest(.*)*', redirect: '/' },
]

export function createAppRouter() {
  return createRouter({ history: createWebHashHistory(), routes })
}
