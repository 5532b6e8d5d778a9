// Keys that work across the interface:
//   /        focuses the search of the current view
//   ?        shows the list of shortcuts
// (Delete on a focused card, and the keys of the detail view, belong to their
// views.) A view makes its search field reachable by `/` by giving it the
// attribute `data-view-search`; the first visible one in the page wins.
import { ref } from 'vue'

export const shortcutsOpen = ref(false)

function typing(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null
  return !!el && (!!el.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"]') || el.isContentEditable)
}

function dialogOpen(): boolean {
  return !!document.querySelector('[role="dialog"][aria-modal="true"]')
}

export function focusViewSearch(root: ParentNode = document): boolean {
  const field = [...root.querySelectorAll<HTMLElement>('[data-view-search]')].find((x) => x.offsetParent !== null)
  if (!field) return false
  field.focus()
  if (field instanceof HTMLInputElement) field.select()
  return true
}

export function onGlobalKey(e: KeyboardEvent): void {
  if (e.defaultPrevented || e.ctrlKey || e.metaKey || e.altKey || typing(e.target)) return
  if (e.key === '?') {
    e.preventDefault()
    shortcutsOpen.value = true
  } else if (e.key === '/' && !dialogOpen()) {
    if (focusViewSearch()) e.preventDefault()
  }
}
