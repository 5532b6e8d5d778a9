// Short notices in a corner. At most three show at once. Successes and other
// news leave after a few seconds; an error that needs the user stays until it
// is dismissed. Texts are kept as functions of the current language, so that a
// notice shown before a language switch reads in the new language afterwards.
import { reactive } from 'vue'

export type ToastTone = 'info' | 'success' | 'error' | 'warning'

// A text, or a function that gives it in the current language.
export type ToastText = string | (() => string)

export interface ToastAction {
  label: ToastText
  run: () => void
}

export interface Toast {
  id: number
  tone: ToastTone
  title: ToastText
  detail?: ToastText
  action?: ToastAction
  // Stays until dismissed.
  sticky: boolean
}

export interface ToastInput {
  tone: ToastTone
  title: ToastText
  detail?: ToastText
  action?: ToastAction
  // Errors stay by default; a transient one (a retry is under way) leaves on its own.
  transient?: boolean
}

export const MAX_TOASTS = 3
export const SHORT_MS = 4000
export const WARNING_MS = 8000

export const toasts = reactive<Toast[]>([])

let nextId = 1
const timers = new Map<number, ReturnType<typeof setTimeout>>()

export function textOf(text: ToastText | undefined): string {
  if (text === undefined) return ''
  return typeof text === 'function' ? text() : text
}

// How long a notice stays, in ms; 0 for until dismissed.
export function durationOf(input: Pick<ToastInput, 'tone' | 'action' | 'transient'>): number {
  if (input.tone === 'error') return input.transient ? WARNING_MS : 0
  if (input.action) return 0
  if (input.tone === 'warning') return WARNING_MS
  return SHORT_MS
}

export function showToast(input: ToastInput, ms?: number): number {
  const duration = ms ?? durationOf(input)
  // The same notice twice in a row is shown once.
  const last = toasts[toasts.length - 1]
  if (last && last.tone === input.tone && textOf(last.title) === textOf(input.title) && textOf(last.detail) === textOf(input.detail)) {
    restartTimer(last.id, last.sticky ? 0 : duration)
    return last.id
  }
  const id = nextId++
  const { transient: _transient, ...rest } = input
  void _transient
  toasts.push({ ...rest, id, sticky: duration === 0 })
  while (toasts.length > MAX_TOASTS) {
    // Make room by the oldest notice that would leave anyway, else the oldest.
    const victim = toasts.find((x) => !x.sticky && x.id !== id) ?? toasts[0]
    dismissToast(victim.id)
  }
  restartTimer(id, duration)
  return id
}

function restartTimer(id: number, ms: number) {
  const old = timers.get(id)
  if (old) clearTimeout(old)
  timers.delete(id)
  if (ms > 0) timers.set(id, setTimeout(() => dismissToast(id), ms))
}

export function dismissToast(id: number): void {
  const i = toasts.findIndex((t) => t.id === id)
  if (i >= 0) toasts.splice(i, 1)
  const timer = timers.get(id)
  if (timer) clearTimeout(timer)
  timers.delete(id)
}

export function dismissAll(): void {
  for (const t of [...toasts]) dismissToast(t.id)
}

// The notices' width when they can stand beside an open dialog instead of
// over it (room right of it for at least `min` pixels), else null.
export function widthBeside(viewportWidth: number, dialogRight: number, margin = 20, gap = 12, min = 220, max = 316): number | null {
  const room = viewportWidth - margin - gap - dialogRight
  return room >= min ? Math.min(max, room) : null
}

// Where the stack sits: the lowest offset from the bottom of the viewport at
// which a column [left, right] covers none of the `keep` boxes that share it.
export function liftFor(
  column: { left: number; right: number },
  keep: { top: number; left: number; right: number; width: number; height: number }[],
  viewportHeight: number,
  margin = 20,
  gap = 12,
): number {
  let lift = margin
  for (const r of keep) {
    if (r.width === 0 || r.height === 0 || r.right <= column.left || r.left >= column.right || r.top >= viewportHeight) continue
    lift = Math.max(lift, viewportHeight - r.top + gap)
  }
  return lift
}
