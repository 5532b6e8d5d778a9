// How many cards a gallery page holds: chosen by the user, kept in this
// browser. Read by the view, and at start to ask for the first page early.
import { loadStored } from './stored'

export const PAGE_SIZES = [24, 48, 100] as const
export const PAGE_SIZE_KEY = 'fitloom.gallery.pageSize'

export function storedPageSize(): number {
  return loadStored(PAGE_SIZE_KEY, 24, (v): v is number => (PAGE_SIZES as readonly unknown[]).includes(v))
}
