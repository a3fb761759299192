import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The program serves these files from the root of its phone-page port; relative asset
// addresses keep them working from whatever folder they are read.
export default defineConfig({
  base: './',
  plugins: [vue()],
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
