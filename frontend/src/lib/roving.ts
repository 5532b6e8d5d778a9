// Roving focus: a picker, a chip group or a grid is one Tab stop, and the
// arrow keys move inside it (Home and End to its ends). Up and Down move by a
// row in a grid that wraps. The item that had the focus last keeps the Tab
// stop; at first it is the selected one, else the first.
//
//   <div v-roving="'.tile'"> … </div>
import { nextTick, type Directive } from 'vue'

interface State {
  selector: string
  active: HTMLElement | null
  onKey: (e: KeyboardEvent) => void
  onFocus: (e: FocusEvent) => void
}

const states = new WeakMap<HTMLElement, State>()

function enabled(el: HTMLElement, selector: string): HTMLElement[] {
  return [...el.querySelectorAll<HTMLElement>(selector)].filter(
    (x) => !(x as HTMLButtonElement).disabled && x.getAttribute('aria-disabled') !== 'true',
  )
}

// The items the arrow keys move between: enabled and rendered. Asking whether
// an item is rendered brings the page's layout up to date, so it is asked
// only when a key is pressed, never while the view is being built (on a grid
// of a hundred new cards that was a full layout of the page of its own).
function items(el: HTMLElement, selector: string): HTMLElement[] {
  return enabled(el, selector).filter((x) => (typeof x.checkVisibility === 'function' ? x.checkVisibility() : x.offsetParent !== null))
}

function sync(el: HTMLElement) {
  const st = states.get(el)
  if (!st) return
  const list = enabled(el, st.selector)
  if (!st.active || !list.includes(st.active)) {
    st.active =
      list.find((x) => x.getAttribute('aria-selected') === 'true' || x.getAttribute('aria-pressed') === 'true') ?? list[0] ?? null
  }
  for (const x of el.querySelectorAll<HTMLElement>(st.selector)) x.tabIndex = x === st.active ? 0 : -1
}

// The number of items in the first row of a wrapping layout.
function columns(list: HTMLElement[]): number {
  if (list.length === 0) return 1
  const top = list[0].getBoundingClientRect().top
  let n = 0
  for (const x of list) {
    if (Math.abs(x.getBoundingClientRect().top - top) > 2) break
    n++
  }
  return Math.max(1, n)
}

export function nextIndex(key: string, index: number, count: number, cols: number): number {
  switch (key) {
    case 'ArrowRight':
      return Math.min(count - 1, index + 1)
    case 'ArrowLeft':
      return Math.max(0, index - 1)
    case 'ArrowDown':
      return cols > 1 ? (index + cols < count ? index + cols : index) : Math.min(count - 1, index + 1)
    case 'ArrowUp':
      return cols > 1 ? (index - cols >= 0 ? index - cols : index) : Math.max(0, index - 1)
    case 'Home':
      return 0
    case 'End':
      return count - 1
    default:
      return -1
  }
}

export const vRoving: Directive<HTMLElement, string> = {
  mounted(el, binding) {
    const st: State = {
      selector: binding.value,
      active: null,
      onKey(e) {
        if (e.altKey || e.ctrlKey || e.metaKey) return
        const list = items(el, st.selector)
        const current = list.findIndex((x) => x === e.target || x.contains(e.target as Node))
        if (current < 0 || (e.target as HTMLElement).matches('input, textarea, select')) return
        const next = nextIndex(e.key, current, list.length, columns(list))
        if (next < 0) return
        e.preventDefault()
        e.stopPropagation()
        st.active = list[next]
        sync(el)
        list[next].focus()
        list[next].scrollIntoView?.({ block: 'nearest' })
      },
      onFocus(e) {
        const hit = enabled(el, st.selector).find((x) => x === e.target)
        if (hit && hit !== st.active) {
          st.active = hit
          sync(el)
        }
      },
    }
    states.set(el, st)
    el.addEventListener('keydown', st.onKey)
    el.addEventListener('focusin', st.onFocus)
    sync(el)
  },
  updated(el, binding) {
    const st = states.get(el)
    if (st) st.selector = binding.value
    sync(el)
  },
  unmounted(el) {
    const st = states.get(el)
    if (!st) return
    el.removeEventListener('keydown', st.onKey)
    el.removeEventListener('focusin', st.onFocus)
    states.delete(el)
  },
}

// After item `index` of a grid has gone: once the grid has been drawn again,
// the focus goes to the item now in its place (the last one when the gone one
// was last), not to the page. With none left, it goes to the view's main
// region, so that Tab goes on from the view rather than from the top.
export async function focusInPlace(grid: string, selector: string, index: number): Promise<void> {
  await nextTick()
  const items = document.querySelectorAll<HTMLElement>(`${grid} ${selector}`)
  if (items.length) items[Math.min(Math.max(index, 0), items.length - 1)].focus()
  else document.getElementById('main')?.focus()
}

// The focus on the item of record `id` (its element or the one inside it that
// matches `selector`), else on the item now at `index`.
export function focusRecord(grid: string, selector: string, id: number | null, index: number): void {
  const hit = id === null ? null : document.querySelector<HTMLElement>(`${grid} [data-id="${id}"]`)
  const item = hit?.matches(selector) ? hit : hit?.querySelector<HTMLElement>(selector)
  if (item) item.focus()
  else void focusInPlace(grid, selector, index)
}

// Where the focus goes after several records left a grid (deleted, or
// unstarred under the favourites filter): the place of the first of them in
// the order shown before, -1 when none of them was shown.
export function firstGonePlace(before: number[], gone: number[]): number {
  const places = gone.map((id) => before.indexOf(id)).filter((i) => i >= 0)
  return places.length ? Math.min(...places) : -1
}

// Keeps the focus in a grid whose items are about to change (a reload): call
// it before the change, and what it returns after. When the item that had the
// focus (or a control of it) has gone, the focus goes to the one now in its
// place instead of to the page.
export function holdFocus(grid: string, selector: string): () => Promise<void> {
  const had = document.activeElement
  const cells = document.querySelector(grid)?.children
  const index = had && cells ? [...cells].findIndex((c) => c.contains(had)) : -1
  return async () => {
    if (index < 0) return
    await nextTick()
    const now = document.activeElement
    if (!had!.isConnected && (!now || now === document.body)) await focusInPlace(grid, selector, index)
  }
}
