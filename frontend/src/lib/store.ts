// State shared by the views: the configuration notice, confirmations, and the
// Studio's draft, which survives moving between views, reloads and restarts.
import { reactive, ref, watch } from 'vue'
import { ApiError } from './api'
import { serverMessage, t, type MessageKey } from './i18n'
import { navigate } from './router'
import { isIdList, isObject, loadStored, saveStored } from './stored'
import { dismissToast, showToast, type ToastText } from './toasts'
import type { LibraryItem, Selection } from './types'

// The message of the latest config_required answer (as the server sent it,
// '' for none), until the user saves settings; null when there is none.
export const configNotice = ref<string | null>(null)

// The notice in the current language.
export function configNoticeText(): string {
  return configNotice.value ? serverMessage(configNotice.value) : t('config.generic')
}

// Set by the notices that lead to Settings: once the Settings view has read
// the settings, the focus goes to the key the notice named, else to the first
// key field still empty (the button that was pressed is gone by then).
export type KeyName = 'pictova' | 'openrouter'
export const settingsFocusWanted = ref<KeyName | 'any' | null>(null)

// The key a message of the server is about, when it names one.
export function keyNamedIn(message: string): KeyName | null {
  if (/\bPictova\b/i.test(message)) return 'pictova'
  if (/\bOpenRouter\b/i.test(message)) return 'openrouter'
  return null
}

export function openSettings(key?: KeyName | null | Event): void {
  settingsFocusWanted.value = key === 'pictova' || key === 'openrouter' ? key : 'any'
  navigate('settings')
}

// The notices that send the user to Settings (a missing or refused key):
// saving the settings answers them, so they leave then.
const settingsNotices = new Set<number>()

export function settingsSaved(): void {
  configNotice.value = null
  for (const id of settingsNotices) dismissToast(id)
  settingsNotices.clear()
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
// An error stays until dismissed, unless `transient` (the work is retried anyway).
export function reportError(
  e: unknown,
  context?: MessageKey,
  params?: Record<string, string | number>,
  opts: { transient?: boolean } = {},
): void {
  if (e instanceof DOMException && e.name === 'AbortError') return
  if (e instanceof ApiError && e.configRequired) {
    noteConfigRequired(e)
    const id = showToast({
      tone: 'warning',
      title: () => t('config.title'),
      detail: () => (e.message ? serverMessage(e.message) : t('config.generic')),
      action: { label: () => t('config.open'), run: () => openSettings(keyNamedIn(e.message)) },
    })
    settingsNotices.add(id)
    return
  }
  const refused = keyRefusedBy(e)
  const id = showToast({
    tone: 'error',
    title: () => (context ? t(context, params) : t('error.title')),
    detail: () => (refused ? `${t(refused === 'pictova' ? 'error.keyRefusedImage' : 'error.keyRefusedChat')}\n${errorText(e)}` : errorText(e)),
    transient: opts.transient,
    // A key the service turned down is mended in Settings.
    action: refused ? { label: () => t('config.open'), run: () => openSettings(refused) } : undefined,
  })
  if (refused) settingsNotices.add(id)
}

// A configuration error met by work the user did not just ask for (the polls
// of waiting tasks): the banner says it and leads to Settings. A notice of its
// own would stand, until dismissed, over whatever the user does meanwhile.
export function noteConfigRequired(e: ApiError): void {
  configNotice.value = e.message
}

// Which service turned the key down (HTTP 401 or 403 passed on in the
// server's message), if one did.
export function keyRefusedBy(e: unknown): 'pictova' | 'openrouter' | null {
  if (!(e instanceof ApiError) || e.kind !== 'http') return null
  const m = /\b(Pictova|OpenRouter) API returned HTTP 40[13]\b/.exec(e.message)
  if (!m) return null
  return m[1] === 'Pictova' ? 'pictova' : 'openrouter'
}

export function notify(title: ToastText, detail?: ToastText): void {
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

export interface StudioDraft {
  mode: BatchMode
  modelIds: number[]
  garmentIds: number[]
  styles: Selection
  composition: string
  // Records brought in from elsewhere (a gallery item's model), shown even
  // when they are not among the listed ones.
  extra: { models: LibraryItem[]; clothing: LibraryItem[] }
}

const DRAFT_KEY = 'fitloom.studio'

function emptyDraft(): StudioDraft {
  return { mode: 'single', modelIds: [], garmentIds: [], styles: {}, composition: '', extra: { models: [], clothing: [] } }
}

function isRecordList(v: unknown): v is LibraryItem[] {
  return Array.isArray(v) && v.every((x) => isObject(x) && Number.isInteger(x.id) && typeof x.name === 'string' && typeof x.image_url === 'string')
}

// A stored draft is taken member by member: what does not fit is left at its default.
export function draftFrom(v: unknown): StudioDraft {
  const d = emptyDraft()
  if (!isObject(v)) return d
  if (v.mode === 'single' || v.mode === 'many-models' || v.mode === 'many-garments') d.mode = v.mode
  if (isIdList(v.modelIds)) d.modelIds = v.modelIds
  if (isIdList(v.garmentIds)) d.garmentIds = v.garmentIds
  if (isObject(v.styles) && Object.values(v.styles).every((x) => typeof x === 'string')) d.styles = v.styles as Selection
  if (typeof v.composition === 'string') d.composition = v.composition
  if (isObject(v.extra)) {
    if (isRecordList(v.extra.models)) d.extra.models = v.extra.models
    if (isRecordList(v.extra.clothing)) d.extra.clothing = v.extra.clothing
  }
  return d
}

// The Studio's choices survive a reload and a restart.
export const studio = reactive<StudioDraft>(draftFrom(loadStored<unknown>(DRAFT_KEY, null, (_x): _x is unknown => true)))

watch(
  studio,
  () => {
    // Only the chosen records need to be remembered beside the ids.
    const extra = {
      models: studio.extra.models.filter((m) => studio.modelIds.includes(m.id)),
      clothing: studio.extra.clothing.filter((m) => studio.garmentIds.includes(m.id)),
    }
    saveStored(DRAFT_KEY, { ...studio, extra })
  },
  { deep: true },
)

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
