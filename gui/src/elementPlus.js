// The Element Plus widgets this page uses, each with its own style sheet, so the bundle carries
// only those instead of the whole library.
import {
  ElBadge,
  ElBreadcrumb,
  ElBreadcrumbItem,
  ElButton,
  ElCheckbox,
  ElDialog,
  ElIcon,
  ElInput,
  ElMessageBox,
  vLoading,
} from 'element-plus'

import 'element-plus/es/components/badge/style/css'
import 'element-plus/es/components/breadcrumb/style/css'
import 'element-plus/es/components/breadcrumb-item/style/css'
import 'element-plus/es/components/button/style/css'
import 'element-plus/es/components/checkbox/style/css'
import 'element-plus/es/components/dialog/style/css'
import 'element-plus/es/components/icon/style/css'
import 'element-plus/es/components/input/style/css'
import 'element-plus/es/components/loading/style/css'
import 'element-plus/es/components/message-box/style/css'

const components = [
  ElBadge,
  ElBreadcrumb,
  ElBreadcrumbItem,
  ElButton,
  ElCheckbox,
  ElDialog,
  ElIcon,
  ElInput,
]

export function installElementPlus(app) {
  for (const component of components) app.component(component.name, component)
  app.directive('loading', vLoading)
  // Lets message boxes opened from code share the app's context (provides, config).
  ElMessageBox._context = app._context
}

// The modal error box every failed command shows: a title and the error text.
export function showError(title, message) {
  return ElMessageBox.alert(String(message), title, {
    type: 'error',
    confirmButtonText: '确定',
  }).catch(() => {
    // Closing the box with its × or Esc is as good as confirming it.
  })
}
