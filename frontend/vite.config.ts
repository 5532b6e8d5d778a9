import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

// The studio server serves dist/ at the site root and claims /api and /uploads
// for itself, so every asset lives under /assets and all addresses stay relative
// to the page's own origin (the window's port is random).
export default defineConfig({
  plugins: [vue()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    chunkSizeWarningLimit: 800,
  },
  server: {
    // `npm run dev` against a locally running studio server.
    proxy: {
      '/api': process.env.FITLOOM_DEV_SERVER ?? 'http://127.0.0.1:6000',
      '/uploads': process.env.FITLOOM_DEV_SERVER ?? 'http://127.0.0.1:6000',
    },
  },
  test: {
    environment: 'node',
    include: ['tests/**/*.test.ts'],
  },
})
