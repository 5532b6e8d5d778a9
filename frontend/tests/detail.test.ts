import { beforeEach, describe, expect, it, vi } from 'vitest'
import { canStepDetail, closeDetail, detail, detailPosition, openDetail, refocusAfterDetail, stepDetail, type DetailTurn } from '../src/lib/detail'
import type { GalleryItem } from '../src/lib/types'

const rec = (id: number) => ({ id, status: 'done' }) as GalleryItem
const ids = () => detail.items.map((x) => x.id)
const settle = () => new Promise((r) => setTimeout(r, 0))

// Three pages of two over five records: ids 5 4 | 3 2 | 1.
const pages = [[rec(5), rec(4)], [rec(3), rec(2)], [rec(1)]]
function turnTo(page: number, index: number): DetailTurn {
  return { items: pages[page], index, offset: page * 2, total: 5, count: pages[page].length }
}

describe('the detail across pages', () => {
  beforeEach(() => closeDetail())

  it('steps within the list, then turns to the next and the previous page', async () => {
    const turn = vi.fn(async (step: 1 | -1) => (step > 0 ? turnTo(2, 0) : turnTo(0, 1)))
    openDetail(pages[1], 0, { place: { offset: 2, total: 5, count: 2 }, turn })
    expect(detailPosition()).toEqual({ at: 3, of: 5 })

    expect(stepDetail(1)).toBe(true)
    expect(detailPosition()).toEqual({ at: 4, of: 5 })
    expect(turn).not.toHaveBeenCalled()

    expect(stepDetail(1)).toBe(true)
    expect(stepDetail(1)).toBe(false) // one turn at a time
    await settle()
    expect(turn).toHaveBeenCalledTimes(1)
    expect(turn).toHaveBeenCalledWith(1, 2)
    expect(ids()).toEqual([1])
    expect(detailPosition()).toEqual({ at: 5, of: 5 })

    // The last of all: nothing further to turn to.
    expect(canStepDetail(1)).toBe(false)
    expect(stepDetail(1)).toBe(false)
    expect(canStepDetail(-1)).toBe(true)
    expect(stepDetail(-1)).toBe(true)
    await settle()
    expect(ids()).toEqual([5, 4])
    expect(detail.items[detail.index].id).toBe(4)
    expect(canStepDetail(-1)).toBe(true)
    expect(stepDetail(-1)).toBe(true)
    expect(detail.items[detail.index].id).toBe(5)
    expect(canStepDetail(-1)).toBe(false)
  })

  it('stays at the ends of a list that has no pages, and when a turn finds nothing', async () => {
    openDetail(pages[0], 1)
    expect(stepDetail(1)).toBe(false)
    expect(detailPosition()).toEqual({ at: 2, of: 2 })

    const turn = vi.fn(async () => null)
    openDetail(pages[0], 1, { place: { offset: 0, total: 5, count: 2 }, turn })
    expect(stepDetail(1)).toBe(true)
    await settle()
    expect(ids()).toEqual([5, 4])
    expect(detail.turning).toBe(false)
  })

  it('keeps a turn that arrives after the detail was closed or opened anew from changing it', async () => {
    let finish: (t: DetailTurn) => void = () => {}
    const turn = vi.fn(() => new Promise<DetailTurn>((r) => (finish = r)))
    openDetail(pages[0], 1, { place: { offset: 0, total: 5, count: 2 }, turn })
    stepDetail(1)
    openDetail(pages[2], 0)
    finish(turnTo(1, 0))
    await settle()
    expect(ids()).toEqual([1])
  })

  it('counts what was deleted or added in the detail into the total', () => {
    openDetail(pages[1], 0, { place: { offset: 2, total: 5, count: 2 }, turn: async () => null })
    detail.items.splice(0, 1)
    expect(detailPosition()).toEqual({ at: 3, of: 4 })
    detail.items.splice(0, 0, rec(9), rec(8))
    expect(detailPosition()).toEqual({ at: 3, of: 6 })
  })

  it('tells the gallery, for the focus, the record shown last and its place on the page now shown', async () => {
    const refocus = vi.fn()
    openDetail(pages[1], 1, { place: { offset: 2, total: 5, count: 2 }, turn: async () => turnTo(2, 0) }, refocus)
    stepDetail(1)
    await settle()
    refocusAfterDetail()
    expect(refocus).toHaveBeenLastCalledWith(1, 0)

    // Every record of the list deleted in the detail: only the place is left.
    detail.items.splice(0)
    refocusAfterDetail()
    expect(refocus).toHaveBeenLastCalledWith(null, 0)

    // Opened from a list that does not take the focus back (the Studio's tasks).
    openDetail(pages[0], 1)
    refocusAfterDetail()
    expect(refocus).toHaveBeenCalledTimes(2)
  })
})
