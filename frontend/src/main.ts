import { createApp } from 'vue'
import '@fontsource-variable/inter/wght.css'
import '@fontsource-variable/cormorant-garamond/wght.css'
import './styles/base.css'
import App from './App.vue'
import { ApiError, settings, tryon } from './lib/api'
import { storedPageSize } from './lib/galleryPage'
import { locale, normalizeLocale, setLocale } from './lib/i18n'
import { route } from './lib/router'
import { reportError } from './lib/store'
import { resumeUnfinished } from './lib/tasks'
import { initTheme } from './lib/theme'
import type { Settings } from './lib/types'

// The window may open a moment before the server answers: wait for it a
// little (the page shows its splash meanwhile), then start.
async function firstContact(): Promise<Settings | ApiError | unknown> {
  let delay = 200
  for (let i = 0; ; i++) {
    try {
      return await settings.get()
    } catch (e) {
      if (!(e instanceof ApiError && e.kind === 'network') || i >= 12) return e
      await new Promise((r) => setTimeout(r, delay))
      delay = Math.min(delay * 2, 1500)
    }
  }
}

async function start() {
  // The gallery's first page goes out with the settings read; the view
  // takes the answer when it opens. The page waits for it a moment, so that
  // the first view is built once, with its cards, rather than first with
  // empty frames and again a moment later.
  const gallery = route.view === 'gallery' ? tryon.galleryAhead({ page: 1, page_size: storedPageSize() }) : null
  initTheme()
  setLocale(locale.value)
  const first = await firstContact()
  if (gallery) await Promise.race([gallery, new Promise((r) => setTimeout(r, GALLERY_WAIT_MS))])
  if (first && typeof first === 'object' && 'locale' in first) {
    // The stored language wins over the browser's.
    const l = normalizeLocale((first as Settings).locale)
    if (l) setLocale(l)
  }
  createApp(App).mount('#app')
  if (first instanceof Error) reportError(first, 'app.settingsFailed')
  await firstViewLoaded()
  await resumeUnfinished()
}

// The tasks a previous session left unfinished are picked up once the first
// view has its data and pictures: a big library has hundreds of them, and
// their lists and polls would otherwise queue before what the user looks at.
function firstViewLoaded(): Promise<void> {
  return new Promise((resolve) => {
    const settle = () => setTimeout(resolve, RESUME_AFTER_LOAD_MS)
    if (document.readyState === 'complete') settle()
    else window.addEventListener('load', settle, { once: true })
  })
}

const RESUME_AFTER_LOAD_MS = 1000
const GALLERY_WAIT_MS = 300

void start()
