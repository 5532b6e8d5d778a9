// Where a list was left: its page, and what filters and orders it. Kept while
// the studio is open, so that a user who goes to another view and back finds
// the list as it was (a reload starts afresh).
import type { SortOrder } from './api'

export interface ListPlace {
  page: number
  filter: string
  q: string
  sort: SortOrder
  favorites: boolean
}

const kept = new Map<string, ListPlace>()

export function keptPlace(list: string): ListPlace {
  return { page: 1, filter: '', q: '', sort: 'newest', favorites: false, ...kept.get(list) }
}

export function keepPlace(list: string, place: ListPlace): void {
  kept.set(list, { ...place })
}
