import { createApp } from 'vue'
import '@fontsource-variable/inter/wght.css'
import '@fontsource-variable/cormorant-garamond/wght.css'
import './styles/base.css'
import App from './App.vue'
import { settings } from './lib/api'
import { normalizeLocale, setLocale, locale } from './lib/i18n'
import { reportError } from './lib/store'
import { resumeUnfinished } from './lib/tasks'

setLocale(locale.value)
createApp(App).mount('#app')

// The stored language wins over the browser's; then pick up unfinished work.
async function start() {
  try {
    const s = await settings.get()
    const l = normalizeLocale(s.locale)
    if (l) setLocale(l)
  } catch (e) {
    reportError(e, 'app.settingsFailed')
  }
  await resumeUnfinished()
}

void start()
