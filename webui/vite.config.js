import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The program serves these files from the root of its phone-page port; relative asset
// addresses keep them working from whatever folder they are read.
export default defineConfig({
  base: './',
  plugins: [vue()],
  // The page uses the composition API only; leaving the options API and the dev-tools hooks
  // out of Vue's runtime keeps the bundle smaller.
  define: {
    __VUE_OPTIONS_API__: 'false',
    __VUE_PROD_DEVTOOLS__: 'false',
    __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: 'false',
    // vue-i18n: the composition API only, no <i18n-t> components, no dev-tools hooks.
    __VUE_I18N_LEGACY_API__: 'false',
    __VUE_I18N_FULL_INSTALL__: 'false',
    __INTLIFY_PROD_DEVTOOLS__: 'false',
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The bundle is embedded in the program: no source maps, and small pictures stay inline.
    sourcemap: false,
    assetsInlineLimit: 8192,
  },
  test: {
    environment: 'node',
    include: ['src/**/__tests__/*.test.js'],
  },
})
