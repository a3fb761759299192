import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// base './' keeps every asset address relative, so the files work wherever the program serves
// them from (the bridge serves them at "/").
export default defineConfig({
  base: './',
  plugins: [vue()],
  // vue-i18n: the composition API only, no <i18n-t> components, no dev-tools hooks.
  define: {
    __VUE_I18N_LEGACY_API__: 'false',
    __VUE_I18N_FULL_INSTALL__: 'false',
    __INTLIFY_PROD_DEVTOOLS__: 'false',
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // No source maps in the program: they would only make the embedded bundle bigger.
    sourcemap: false,
  },
  test: {
    environment: 'node',
    include: ['src/**/__tests__/*.test.js'],
    // Element Plus's widget modules import their style sheets; inlined, Vite takes those in
    // (as nothing) the way it does for the page, so tests can render the widgets.
    server: { deps: { inline: ['element-plus'] } },
  },
})
