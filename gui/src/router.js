import { createRouter, createWebHashHistory } from 'vue-router'
import ShareView from './views/ShareView.vue'

// Hash addresses keep the page's own address (and its ?token=…) untouched.
export const routes = [
  { path: '/', redirect: (to) => ({ path: '/share', query: to.query }) },
  { path: '/share', name: 'share', component: ShareView },
  { path: '/:rest(.*)*', redirect: '/' },
]

export function createAppRouter() {
  return createRouter({ history: createWebHashHistory(), routes })
}
