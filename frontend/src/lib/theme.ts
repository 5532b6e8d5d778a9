// Light, dark, or as the system says: the user's choice, kept in the browser,
// becomes <html data-theme="light|dark">, which the style sheet follows.
import { ref, watch } from 'vue'
import { loadStored, saveStored } from './stored'

export type ThemeChoice = 'system' | 'light' | 'dark'

const KEY = 'fitloom.theme'

function isChoice(v: unknown): v is ThemeChoice {
  return v === 'system' || v === 'light' || v === 'dark'
}

export const themeChoice = ref<ThemeChoice>(loadStored<ThemeChoice>(KEY, 'system', isChoice))

const darkQuery = typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: dark)') : null

export function resolvedTheme(choice: ThemeChoice, systemDark: boolean): 'light' | 'dark' {
  return choice === 'system' ? (systemDark ? 'dark' : 'light') : choice
}

function apply() {
  if (typeof document === 'undefined') return
  document.documentElement.dataset.theme = resolvedTheme(themeChoice.value, !!darkQuery?.matches)
}

export function initTheme(): void {
  apply()
  darkQuery?.addEventListener('change', apply)
  watch(themeChoice, (c) => {
    saveStored(KEY, c)
    apply()
  })
}
