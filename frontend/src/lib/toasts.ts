// Short notices in the corner. Errors stay until closed or for a long while;
// other notices fade on their own.
import { reactive } from 'vue'

export type ToastTone = 'info' | 'success' | 'error' | 'warning'

export interface ToastAction {
  label: string
  run: () => void
}

export interface Toast {
  id: number
  tone: ToastTone
  title: string
  detail?: string
  action?: ToastAction
}

export const toasts = reactive<Toast[]>([])

let nextId = 1
const timers = new Map<number, ReturnType<typeof setTimeout>>()

export function showToast(t: Omit<Toast, 'id'>, ms?: number): number {
  // The same error twice in a row is shown once.
  const last = toasts[toasts.length - 1]
  if (last && last.tone === t.tone && last.title === t.title && last.detail === t.detail) {
    restartTimer(last.id, ms ?? defaultDuration(t.tone))
    return last.id
  }
  const id = nextId++
  toasts.push({ ...t, id })
  while (toasts.length > 5) dismissToast(toasts[0].id)
  restartTimer(id, ms ?? defaultDuration(t.tone))
  return id
}

function defaultDuration(tone: ToastTone): number {
  return tone === 'error' || tone === 'warning' ? 12000 : 4500
}

function restartTimer(id: number, ms: number) {
  const old = timers.get(id)
  if (old) clearTimeout(old)
  if (ms > 0) timers.set(id, setTimeout(() => dismissToast(id), ms))
}

export function dismissToast(id: number): void {
  const i = toasts.findIndex((t) => t.id === id)
  if (i >= 0) toasts.splice(i, 1)
  const timer = timers.get(id)
  if (timer) clearTimeout(timer)
  timers.delete(id)
}
