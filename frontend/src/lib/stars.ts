// Starring records. The star shows at once and goes back if the server says no.
import { library, tryon } from './api'
import { reportError } from './store'
import type { LibraryKind } from './types'

export type StarKind = LibraryKind | 'tryon'

function send(kind: StarKind, id: number, on: boolean) {
  return kind === 'tryon' ? tryon.star(id, on) : library.star(kind, id, on)
}

// Stars or unstars one record; returns whether the server took it.
export async function setStar(kind: StarKind, item: { id: number; favorite?: boolean }, on: boolean): Promise<boolean> {
  const before = !!item.favorite
  item.favorite = on
  try {
    const saved = await send(kind, item.id, on)
    item.favorite = typeof saved?.favorite === 'boolean' ? saved.favorite : on
    return true
  } catch (e) {
    item.favorite = before
    reportError(e, 'star.failed')
    return false
  }
}

// Stars (or unstars) every record; resolves to how many the server took.
export async function setStars(
  kind: StarKind,
  items: { id: number; favorite?: boolean }[],
  on: boolean,
  onStep?: (done: number) => void,
): Promise<{ done: number; failed: number }> {
  let done = 0
  let failed = 0
  let firstError: unknown = null
  for (const [i, item] of items.entries()) {
    onStep?.(i)
    const before = !!item.favorite
    item.favorite = on
    try {
      await send(kind, item.id, on)
      done++
    } catch (e) {
      item.favorite = before
      failed++
      firstError ??= e
    }
  }
  if (firstError) reportError(firstError, 'star.failedMany', { n: failed })
  return { done, failed }
}

// F on a focused card or in a detail view.
export function isStarKey(e: KeyboardEvent): boolean {
  return (e.key === 'f' || e.key === 'F') && !e.ctrlKey && !e.metaKey && !e.altKey
}
