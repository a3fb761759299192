// The Element Plus widgets this page uses, each with its own style sheet, so the bundle carries
// only those instead of the whole library.
import { computed } from 'vue'
import {
  ElBadge,
  ElBreadcrumb,
  ElBreadcrumbItem,
  ElButton,
  ElCheckbox,
  ElDialog,
  ElDropdown,
  ElDropdownItem,
  ElDropdownMenu,
  ElIcon,
  ElInput,
  ElInputNumber,
  ElMessageBox,
  ElNotification,
  ElOption,
  ElPagination,
  ElPopconfirm,
  ElPopover,
  ElProgress,
  ElRadioButton,
  ElRadioGroup,
  ElSelect,
  ElTabPane,
  ElTable,
  ElTableColumn,
  ElTabs,
  ElTag,
  ElTooltip,
  provideGlobalConfig,
  vLoading,
} from 'element-plus'
import { errorBoxText } from './format.js'
import { elementLocale, t } from './i18n.js'

import 'element-plus/es/components/badge/style/css'
import 'element-plus/es/components/breadcrumb/style/css'
import 'element-plus/es/components/breadcrumb-item/style/css'
import 'element-plus/es/components/button/style/css'
import 'element-plus/es/components/checkbox/style/css'
import 'element-plus/es/components/dialog/style/css'
import 'element-plus/es/components/dropdown/style/css'
import 'element-plus/es/components/dropdown-item/style/css'
import 'element-plus/es/components/dropdown-menu/style/css'
import 'element-plus/es/components/icon/style/css'
import 'element-plus/es/components/input/style/css'
import 'element-plus/es/components/input-number/style/css'
import 'element-plus/es/components/loading/style/css'
import 'element-plus/es/components/message-box/style/css'
import 'element-plus/es/components/notification/style/css'
import 'element-plus/es/components/option/style/css'
import 'element-plus/es/components/pagination/style/css'
import 'element-plus/es/components/popconfirm/style/css'
import 'element-plus/es/components/popover/style/css'
import 'element-plus/es/components/progress/style/css'
import 'element-plus/es/components/radio-button/style/css'
import 'element-plus/es/components/radio-group/style/css'
import 'element-plus/es/components/select/style/css'
import 'element-plus/es/components/tab-pane/style/css'
import 'element-plus/es/components/table/style/css'
import 'element-plus/es/components/table-column/style/css'
import 'element-plus/es/components/tabs/style/css'
import 'element-plus/es/components/tag/style/css'
import 'element-plus/es/components/tooltip/style/css'

const components = [
  ElBadge,
  ElBreadcrumb,
  ElBreadcrumbItem,
  ElButton,
  ElCheckbox,
  ElDialog,
  ElDropdown,
  ElDropdownItem,
  ElDropdownMenu,
  ElIcon,
  ElInput,
  ElInputNumber,
  ElOption,
  ElPagination,
  ElPopconfirm,
  ElPopover,
  ElProgress,
  ElRadioButton,
  ElRadioGroup,
  ElSelect,
  ElTabPane,
  ElTable,
  ElTableColumn,
  ElTabs,
  ElTag,
  ElTooltip,
]

export function installElementPlus(app) {
  for (const component of components) app.component(component.name, component)
  app.directive('loading', vLoading)
  // Every widget text (pagination, empty tables, pop-ups) in the page's language, switching
  // with it.
  provideGlobalConfig(computed(() => ({ locale: elementLocale.value })), app, true)
  // Lets message boxes and notices opened from code share the app's context (provides, config).
  ElMessageBox._context = app._context
  ElNotification._context = app._context
}

// The modal error box every failed command shows: a short title and the error text as the
// message (errorBoxText keeps the two apart).
export function showError(title, message) {
  const box = errorBoxText(title, message)
  return ElMessageBox.alert(box.message, box.title, {
    type: 'error',
    confirmButtonText: t('common.ok'),
  }).catch(() => {
    // Closing the box with its × or Esc is as good as confirming it.
  })
}

// A modal question with a warning mark; resolves true when the user takes `confirmText`, false
// when they cancel or close the box.
export function askConfirm(title, message, confirmText) {
  return ElMessageBox.confirm(String(message), String(title), {
    type: 'warning',
    confirmButtonText: confirmText,
    cancelButtonText: t('common.cancel'),
  }).then(
    () => true,
    () => false,
  )
}

// The non-modal notice at the bottom left.
export function notify(title, message) {
  ElNotification({ title, message, position: 'bottom-left', type: 'info' })
}
