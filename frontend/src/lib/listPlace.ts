// Where a list was left: its page, and what filters and orders it. Kept while
// the studio is open, so that a user who goes to another view and back finds
// the list as it was (a reload starts afresh).
import { ref, watch } from 'vue'
import type { SortOrder } from './api'

interface ListPlace {
  page: number
  filter: string
  q: string
  sort: SortOrder
  favorites: boolean
}

const kept = new Map<string, ListPlace>()

function keptPlace(list: string): ListPlace {
  return { page: 1, filter: '', q: '', sort: 'newest', favorites: false, ...kept.get(list) }
}

// The place of the list named by `list()`, as refs: filled from where it was
// left, and kept as they change. `restore` puts back the place of the list
// named now (after the name changed).
export function useListPlace(list: () => string) {
  const at = keptPlace(list())
  const page = ref(at.page)
  const filter = ref(at.filter)
  const q = ref(at.q)
  const sort = ref<SortOrder>(at.sort)
  const favorites = ref(at.favorites)
  watch([page, filter, q, sort, favorites], () =>
    kept.set(list(), { page: page.value, filter: filter.value, q: q.value, sort: sort.value, favorites: favorites.value }),
  )
  function restore() {
    const back = keptPlace(list())
    filter.value = back.filter
    q.value = back.q
    sort.value = back.sort
    favorites.value = back.favorites
    page.value = back.page
  }
  return { page, filter, q, sort, favorites, restore }
}
