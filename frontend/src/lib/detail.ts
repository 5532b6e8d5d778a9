// The try-on detail view, opened from the gallery or from the Studio's task list.
import { reactive } from 'vue'
import type { GalleryItem, LibraryItem } from './types'

// Where the list sits in a longer one (a gallery page among pages): the
// arrows then go on into the neighbouring pages. `turn` is asked for the
// record after (or before) the shown one: it reads the pages again, since
// deleting from the detail moves records up from the next page.
export interface DetailPlace {
  offset: number
  total: number
  // How many records the list held when the place was read; records added
  // or deleted in the detail since then move the total with them.
  count: number
}
export interface DetailTurn extends DetailPlace {
  items: GalleryItem[]
  index: number
}
export interface DetailPaging {
  place: DetailPlace
  turn: (step: 1 | -1, shownId: number) => Promise<DetailTurn | null>
}

// Where the focus goes when the detail closes and the card that opened it is
// gone (deleted in the detail, unstarred under the favourites filter, or on
// another page by now): the list it came from puts it on the card of the
// record last shown, else (no record, or its card gone too) on the card now
// at `index`.
export type DetailRefocus = (shownId: number | null, index: number) => void

export const detail = reactive<{
  open: boolean
  items: GalleryItem[]
  index: number
  paging: DetailPaging | null
  turning: boolean
  refocus: DetailRefocus | null
}>({
  open: false,
  items: [],
  index: 0,
  paging: null,
  turning: false,
  refocus: null,
})

export function openDetail(items: GalleryItem[], index: number, paging: DetailPaging | null = null, refocus: DetailRefocus | null = null): void {
  detail.items = items.map((i) => ({ ...i }))
  detail.index = Math.max(0, Math.min(index, items.length - 1))
  detail.paging = paging
  detail.turning = false
  detail.refocus = refocus
  detail.open = items.length > 0
}

// The detail has closed and the element that opened it is gone.
export function refocusAfterDetail(): void {
  detail.refocus?.(detail.items[detail.index]?.id ?? null, detail.index)
}

// The shown record's place among all ("25 / 26") and whether the arrows can move.
export function detailPosition(): { at: number; of: number } {
  const p = detail.paging?.place
  if (!p) return { at: detail.index + 1, of: detail.items.length }
  return { at: p.offset + detail.index + 1, of: Math.max(detail.items.length, p.total + detail.items.length - p.count) }
}

export function canStepDetail(step: 1 | -1): boolean {
  const next = detail.index + step
  if (next >= 0 && next < detail.items.length) return true
  const p = detail.paging?.place
  if (!p) return false
  return step < 0 ? p.offset > 0 : p.offset + p.count < p.total
}

export function closeDetail(): void {
  detail.open = false
}

// Moves by `step`, past the list's ends into the neighbouring pages when it
// has them; returns whether it moved (or has begun to).
export function stepDetail(step: 1 | -1): boolean {
  const next = detail.index + step
  if (next >= 0 && next < detail.items.length) {
    detail.index = next
    return true
  }
  const paging = detail.paging
  const shown = detail.items[detail.index]
  if (!paging || !shown || detail.turning || !canStepDetail(step)) return false
  detail.turning = true
  void paging
    .turn(step, shown.id)
    .then((turned) => {
      // Closed, or opened on another list, while the page was read.
      if (!turned || !detail.open || detail.paging !== paging || turned.items.length === 0) return
      detail.items = turned.items.map((i) => ({ ...i }))
      detail.index = Math.max(0, Math.min(turned.index, turned.items.length - 1))
      paging.place = { offset: turned.offset, total: turned.total, count: turned.count }
    })
    .catch(() => {})
    .finally(() => {
      detail.turning = false
    })
  return true
}

// Gallery listeners: a deletion or a new record from the detail view.
const changeListeners = new Set<() => void>()
export function onGalleryChange(cb: () => void): () => void {
  changeListeners.add(cb)
  return () => changeListeners.delete(cb)
}
export function galleryChanged(): void {
  for (const cb of changeListeners) cb()
}

// The gallery shows the try-ons of one model or one garment when a library's
// detail asks for them ("Show its try-ons"); cleared from the gallery.
export const galleryScope = reactive<{ model: LibraryItem | null; clothing: LibraryItem | null }>({ model: null, clothing: null })

export function showTryOnsOf(kind: 'models' | 'clothing', item: LibraryItem): void {
  galleryScope.model = kind === 'models' ? item : null
  galleryScope.clothing = kind === 'clothing' ? item : null
}
