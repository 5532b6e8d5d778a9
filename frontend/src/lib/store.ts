// State shared by the views: the configuration notice, confirmations, and the
// Studio's draft, which survives moving between views.
import { reactive, ref } from 'vue'
import { ApiError } from './api'
import { serverMessage, t, type MessageKey } from './i18n'
import { navigate } from './router'
import { showToast } from './toasts'
import type { LibraryItem, Selection } from './types'

// The message of the latest config_required answer, until the user saves settings.
export const configNotice = ref<string | null>(null)

export function openSettings(): void {
  navigate('settings')
}

export function errorText(e: unknown): string {
  if (e instanceof ApiError) {
    if (e.kind === 'network') return t('error.network')
    if (e.kind === 'format') return e.message ? `${t('error.unexpected')} (${e.message})` : t('error.unexpected')
    if (e.message) return serverMessage(e.message)
    return t('error.status', { status: e.status })
  }
  if (e instanceof Error && e.message) return e.message
  return t('error.unknown')
}

// Shows a failure to the user. A configuration error also raises the banner
// that leads to Settings.
export function reportError(e: unknown, context?: MessageKey, params?: Record<string, string | number>): void {
  if (e instanceof DOMException && e.name === 'AbortError') return
  if (e instanceof ApiError && e.configRequired) {
    configNotice.value = serverMessage(e.message) || t('config.generic')
    showToast({
      tone: 'warning',
      title: t('config.title'),
      detail: configNotice.value,
      action: { label: t('config.open'), run: openSettings },
    })
    return
  }
  showToast({ tone: 'error', title: context ? t(context, params) : t('error.title'), detail: errorText(e) })
}

export function notify(title: string, detail?: string): void {
  showToast({ tone: 'success', title, detail })
}

// ---- confirmation dialog ---------------------------------------------------

export const confirmState = reactive<{
  open: boolean
  title: string
  body: string
  confirmLabel: string
  danger: boolean
  resolve: ((ok: boolean) => void) | null
}>({ open: false, title: '', body: '', confirmLabel: '', danger: false, resolve: null })

export function confirmAction(opts: { title: string; body: string; confirmLabel: string; danger?: boolean }): Promise<boolean> {
  confirmState.resolve?.(false)
  return new Promise((resolve) => {
    Object.assign(confirmState, { ...opts, danger: opts.danger ?? false, open: true, resolve })
  })
}

export function settleConfirm(ok: boolean): void {
  const r = confirmState.resolve
  confirmState.open = false
  confirmState.resolve = null
  r?.(ok)
}

// ---- Studio draft --------------------------------------------------------

export type BatchMode = 'single' | 'many-models' | 'many-garments'

export const studio = reactive<{
  mode: BatchMode
  modelIds: number[]
  garmentIds: number[]
  styles: Selection
  composition: string
  // Records brought in from elsewhere (a gallery item's model), shown even
  // when they are not among the listed ones.
  extra: { models: LibraryItem[]; clothing: LibraryItem[] }
}>({
  mode: 'single',
  modelIds: [],
  garmentIds: [],
  styles: {},
  composition: '',
  extra: { models: [], clothing: [] },
})

export function reuseInStudio(opts: {
  model?: LibraryItem | null
  garment?: LibraryItem | null
  styles?: Selection
  composition?: string | null
}): void {
  studio.mode = 'single'
  studio.modelIds = opts.model ? [opts.model.id] : []
  studio.garmentIds = opts.garment ? [opts.garment.id] : []
  if (opts.model) studio.extra.models = [opts.model]
  if (opts.garment) studio.extra.clothing = [opts.garment]
  if (opts.styles) studio.styles = { ...opts.styles }
  if (opts.composition !== undefined) studio.composition = opts.composition ?? ''
  navigate('studio')
}

// "Use in Studio" from a library card: puts the record on its side of the
// Studio and keeps the other side as it was.
export function pickInStudio(kind: 'models' | 'clothing', item: LibraryItem): void {
  if (kind === 'models') {
    studio.extra.models = [item, ...studio.extra.models.filter((m) => m.id !== item.id)]
    studio.modelIds = studio.mode === 'many-models' ? [...new Set([...studio.modelIds, item.id])] : [item.id]
  } else {
    studio.extra.clothing = [item, ...studio.extra.clothing.filter((m) => m.id !== item.id)]
    studio.garmentIds = studio.mode === 'many-garments' ? [...new Set([...studio.garmentIds, item.id])] : [item.id]
  }
  navigate('studio')
}
