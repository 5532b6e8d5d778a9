// The try-on detail view, opened from the gallery or from the Studio's task list.
import { reactive } from 'vue'
import type { GalleryItem, LibraryItem } from './types'

export const detail = reactive<{ open: boolean; items: GalleryItem[]; index: number }>({
  open: false,
  items: [],
  index: 0,
})

export function openDetail(items: GalleryItem[], index: number): void {
  detail.items = items.map((i) => ({ ...i }))
  detail.index = Math.max(0, Math.min(index, items.length - 1))
  detail.open = items.length > 0
}

export function closeDetail(): void {
  detail.open = false
}

// Moves by `step` within the list; returns whether it moved.
export function stepDetail(step: number): boolean {
  const next = detail.index + step
  if (next < 0 || next >= detail.items.length) return false
  detail.index = next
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
