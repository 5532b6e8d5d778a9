// Interface languages. Every visible text goes through t(); the dictionaries
// live in messages.ts and share one set of keys, so a missing translation is a
// type error. The choice is stored in the server's `locale` setting.
import { ref } from 'vue'
import { en, zhCN, type MessageKey } from './messages/index'
import { presetLabelsZh, presetCategoriesZh, presetCategoriesEn, serverMessagesZh } from './presetLabels'

export type { MessageKey }
export type Locale = 'en' | 'zh-CN'

export const LOCALES: { value: Locale; label: string }[] = [
  { value: 'en', label: 'English' },
  { value: 'zh-CN', label: '简体中文' },
]

const dictionaries: Record<Locale, Record<MessageKey, string>> = { en, 'zh-CN': zhCN }

// Maps a stored or browser language tag onto one of ours.
export function normalizeLocale(tag: string | null | undefined): Locale | null {
  if (!tag) return null
  const t = tag.trim().toLowerCase().replace('_', '-')
  if (t === 'en' || t.startsWith('en-')) return 'en'
  if (t === 'zh' || t === 'zh-cn' || t === 'zh-hans' || t.startsWith('zh-hans-') || t === 'zh-sg') return 'zh-CN'
  if (t.startsWith('zh')) return 'zh-CN'
  return null
}

const CACHE_KEY = 'fitloom.locale'

function initialLocale(): Locale {
  try {
    const cached = normalizeLocale(globalThis.localStorage?.getItem(CACHE_KEY))
    if (cached) return cached
  } catch {
    /* storage may be unavailable */
  }
  return normalizeLocale(globalThis.navigator?.language) ?? 'en'
}

export const locale = ref<Locale>(initialLocale())

export function setLocale(l: Locale): void {
  locale.value = l
  try {
    globalThis.localStorage?.setItem(CACHE_KEY, l)
  } catch {
    /* ignore */
  }
  if (typeof document !== 'undefined') document.documentElement.lang = l
}

export type Params = Record<string, string | number>

export function format(template: string, params?: Params): string {
  if (!params) return template
  return template.replace(/\{(\w+)\}/g, (m, name: string) => (name in params ? String(params[name]) : m))
}

export function translate(l: Locale, key: MessageKey, params?: Params): string {
  return format(dictionaries[l][key] ?? en[key] ?? key, params)
}

export function t(key: MessageKey, params?: Params): string {
  return translate(locale.value, key, params)
}

// Chooses between the one and the many form: keys `x_one` / `x_other`.
export function tn(base: string, n: number, params?: Params): string {
  const key = (n === 1 ? `${base}_one` : `${base}_other`) as MessageKey
  return t(key, { n, ...params })
}

// Labels of the server's preset tables are English words; they are sent back
// as they are, and only their display is translated.
export function presetCategory(key: string): string {
  if (locale.value === 'zh-CN' && presetCategoriesZh[key]) return presetCategoriesZh[key]
  return presetCategoriesEn[key] ?? humanize(key)
}

export function presetOption(category: string, label: string): string {
  if (locale.value !== 'zh-CN') return label
  return presetLabelsZh[`${category}:${label}`] ?? presetLabelsZh[label] ?? label
}

function humanize(key: string): string {
  const s = key.replace(/_/g, ' ')
  return s.charAt(0).toUpperCase() + s.slice(1)
}

// Refusals of the server are fixed English texts; show them in the chosen
// language when we know them, else as they came.
export function serverMessage(message: string): string {
  if (locale.value !== 'zh-CN') return message
  if (serverMessagesZh[message]) return serverMessagesZh[message]
  for (const [prefix, zh] of Object.entries(serverMessagesZh)) {
    if (prefix.endsWith(': ') && message.startsWith(prefix)) return zh + message.slice(prefix.length)
  }
  return message
}

export function statusLabel(status: string): string {
  switch (status) {
    case 'ready':
      return t('status.ready')
    case 'generating':
      return t('status.generating')
    case 'failed':
      return t('status.failed')
    case 'pending':
      return t('status.pending')
    case 'done':
      return t('status.done')
    case 'uploading':
      return t('status.uploading')
    default:
      return status
  }
}
