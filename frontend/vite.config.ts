import { defineConfig } from 'vitest/config'
import type { Plugin } from 'vite'
import vue from '@vitejs/plugin-vue'

// The Latin faces of the two typefaces are asked for with the page itself.
// Left to the style sheet, they are found only once the first view has been
// laid out in a fallback face, and the whole view is laid out again when
// they arrive (on a gallery of a hundred cards, a tenth of a second).
const PRELOADED_FONTS = [/^assets\/inter-latin-wght-normal-.*\.woff2$/, /^assets\/cormorant-garamond-latin-wght-normal-.*\.woff2$/]

function preloadFonts(): Plugin {
  return {
    name: 'fitloom-preload-fonts',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(_html, ctx) {
        const files = Object.keys(ctx.bundle ?? {})
        return PRELOADED_FONTS.map((re) => {
          const file = files.find((f) => re.test(f))
          if (!file) throw new Error(`no font in the bundle matches ${re}`)
          return { tag: 'link', attrs: { rel: 'preload', as: 'font', type: 'font/woff2', crossorigin: '', href: `/${file}` }, injectTo: 'head' as const }
        })
      },
    },
  }
}

// The studio server serves dist/ at the site root and claims /api and /uploads
// for itself, so every asset lives under /assets and all addresses stay relative
// to the page's own origin (the window's port is random).
export default defineConfig({
  plugins: [vue(), preloadFonts()],
  base: '/',
  // Every component is written with <script setup>: Vue's support for the
  // older options form is left out of the bundle, and out of each
  // component's set-up.
  define: {
    __VUE_OPTIONS_API__: 'false',
    __VUE_PROD_DEVTOOLS__: 'false',
    __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: 'false',
  },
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
