// The library's logic: list addresses, thumbnails, choosing many cards,
// saving many into one folder and where the focus goes when they leave the
// page, the layers of an outfit and the shared zoom.
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { ref } from 'vue'
import { ApiError, library, thumbUrl, thumbWidthFor, tryon } from '../src/lib/api'
import { clickChoice, emptyChoice, keepShown, togglePage, type BulkChoice } from '../src/lib/bulk'
import { layersOf, MAX_LAYERS } from '../src/lib/chain'
import { cancelSaveDialog, lastFolder, pickerMode, saveAllToFolder, saveDialog, submitSaveDialog, type SaveDeps } from '../src/lib/saving'
import type { LibraryItem } from '../src/lib/types'
import { clampZoom, zoomAt } from '../src/lib/zoom'
import { deleteMany, useChosenCards } from '../src/lib/bulkActions'
import { firstGonePlace } from '../src/lib/roving'
import { setStars } from '../src/lib/stars'
import { confirmState, settleConfirm } from '../src/lib/store'
import { toasts } from '../src/lib/toasts'
import { installFakeServer, ok } from './fakeServer'

describe('list addresses', () => {
  it.each([
    [{}, '/api/generate/gallery'],
    [{ page: 2, page_size: 24, status: 'done' }, '/api/generate/gallery?page=2&page_size=24&status=done'],
    [{ q: '  red  tee ', favorite: true, sort: 'oldest' as const }, '/api/generate/gallery?q=red++tee&favorite=1&sort=oldest'],
    // Defaults stay out of the address: a plain listing asks as before.
    [{ q: '   ', favorite: false, sort: 'newest' as const }, '/api/generate/gallery'],
    [{ model_id: 4, clothing_id: 9 }, '/api/generate/gallery?model_id=4&clothing_id=9'],
    [{ q: '100%_off&x=1' }, '/api/generate/gallery?q=100%25_off%26x%3D1'],
  ])('asks the gallery with %j', async (query, url) => {
    const { requests } = installFakeServer({ [`GET ${url}`]: () => ok({ list: [], total: 0, page: 1, page_size: 24 }) })
    await tryon.gallery(query)
    expect(requests.map((r) => r.url)).toEqual([url])
  })

  it('sends a star alone, without the name', async () => {
    const { requests } = installFakeServer({
      'PATCH /api/clothing/3': () => ok({ id: 3, favorite: true }),
      'PATCH /api/generate/gallery/8': () => ok({ id: 8, favorite: false }),
    })
    await library.star('clothing', 3, true)
    await tryon.star(8, false)
    expect(requests.map((r) => [r.url, r.body])).toEqual([
      ['/api/clothing/3', { favorite: true }],
      ['/api/generate/gallery/8', { favorite: false }],
    ])
  })

  it('stars many one after another, telling how far it has got, and puts back a star that failed', async () => {
    installFakeServer({
      'PATCH /api/clothing/1': () => ok({ id: 1, favorite: true }),
      'PATCH /api/clothing/3': () => ok({ id: 3, favorite: true }),
    })
    const items = [{ id: 1, favorite: false }, { id: 2, favorite: false }, { id: 3, favorite: false }]
    const steps: number[] = []
    expect(await setStars('clothing', items, true, (n) => steps.push(n))).toEqual({ done: 2, failed: 1 })
    expect(steps).toEqual([0, 1, 2])
    expect(items.map((x) => x.favorite)).toEqual([true, false, true])
  })

  it.each([
    ['/uploads/models/a.jpg', 256, '/uploads/models/a.jpg?w=256'],
    ['/uploads/generated/b.png', 512, '/uploads/generated/b.png?w=512'],
    // Not a stored picture, or already with a query: left as it is.
    ['https://cdn.example/x.jpg', 256, 'https://cdn.example/x.jpg'],
    ['/uploads/models/a.jpg?w=512', 256, '/uploads/models/a.jpg?w=512'],
    ['', 256, ''],
    [null, 512, ''],
  ] as const)('thumbnail of %s at %i', (url, w, want) => {
    expect(thumbUrl(url, w)).toBe(want)
  })

  it.each([
    [200, 1, 256],
    [256, 1, 256],
    [257, 1, 512],
    [200, 2, 512],
    [120, 2, 256],
  ])('a %ipx tile at density %i takes the %i thumbnail', (css, dpr, want) => {
    expect(thumbWidthFor(css, dpr)).toBe(want)
  })
})

describe('choosing many cards', () => {
  const order = [10, 11, 12, 13, 14]
  const apply = (steps: [number, { shift?: boolean; ctrl?: boolean }][], start: BulkChoice = emptyChoice()) =>
    steps.reduce<BulkChoice | null>((c, [id, mods]) => (c ? (clickChoice(c, order, id, mods) ?? c) : c), start)

  it('opens the card on a plain click while nothing is chosen', () => {
    expect(clickChoice(emptyChoice(), order, 12, {})).toBeNull()
  })

  it.each([
    ['Ctrl adds and removes one', [[11, { ctrl: true }], [13, { ctrl: true }], [11, { ctrl: true }]], [13]],
    ['a plain click goes on choosing once one is chosen', [[11, { ctrl: true }], [14, {}]], [11, 14]],
    ['Shift takes the run from the last one chosen', [[11, { ctrl: true }], [14, { shift: true }]], [11, 12, 13, 14]],
    ['Shift runs backwards too and keeps what was chosen', [[10, { ctrl: true }], [14, { ctrl: true }], [12, { shift: true }]], [10, 14, 12, 13]],
    ['Shift with nothing chosen takes that one card', [[12, { shift: true }]], [12]],
  ] as [string, [number, { shift?: boolean; ctrl?: boolean }][], number[]][])('%s', (_name, steps, want) => {
    expect(apply(steps)?.ids).toEqual(want)
  })

  it('chooses the whole page, then none of it', () => {
    const some = { ids: [12, 99], anchor: 12 }
    const all = togglePage(some, order)
    expect(all.ids).toEqual([12, 99, 10, 11, 13, 14])
    expect(togglePage(all, order).ids).toEqual([])
  })

  it('keeps only the cards still shown after a reload', () => {
    expect(keepShown({ ids: [10, 12, 50], anchor: 50 }, order)).toEqual({ ids: [10, 12], anchor: null })
  })
})

describe('saving many into one folder', () => {
  const jobs = [
    { imageUrl: '/uploads/generated/a.jpg', filename: 'fitloom-1-tee-mei.jpg', label: 'tee on Mei' },
    { imageUrl: '/uploads/generated/b.jpg', filename: 'fitloom-2-coat-mei.jpg', label: 'coat on Mei' },
    { imageUrl: '/uploads/generated/c.jpg', filename: 'fitloom-3-hat-mei.jpg', label: 'hat on Mei' },
  ]
  function deps(browse: SaveDeps['browse']) {
    return {
      browse,
      defaultDir: vi.fn(async () => ({ path: '/home/ann/Downloads' })),
      save: vi.fn(async (b: { image_url: string; save_dir: string; filename: string }) => {
        if (b.image_url.endsWith('b.jpg')) throw new ApiError('Could not fetch the picture', 502, null, 'http')
        return { saved_path: `${b.save_dir}/${b.filename}` }
      }),
    }
  }
  beforeEach(() => {
    pickerMode.value = 'unknown'
    lastFolder.value = ''
    cancelSaveDialog()
  })

  it('asks for the folder once and saves each under its own name, telling saved from failed', async () => {
    const d = deps(async () => ({ path: '/home/ann/Looks' }))
    const steps: number[] = []
    const summary = await saveAllToFolder(jobs, d, (n) => steps.push(n))
    expect(steps).toEqual([0, 1, 2])
    expect(d.save.mock.calls.map((c) => c[0])).toEqual(jobs.map((j) => ({ image_url: j.imageUrl, save_dir: '/home/ann/Looks', filename: j.filename })))
    expect(summary?.saved.map((s) => s.path)).toEqual(['/home/ann/Looks/fitloom-1-tee-mei.jpg', '/home/ann/Looks/fitloom-3-hat-mei.jpg'])
    expect(summary?.failed.map((f) => [f.job.label, (f.error as Error).message])).toEqual([['coat on Mei', 'Could not fetch the picture']])
    expect(lastFolder.value).toBe('/home/ann/Looks')
  })

  it('stops at a folder that is not there: the rest fail for the same reason, untried', async () => {
    const d = deps(async () => ({ path: '/gone' }))
    d.save.mockImplementation(async () => {
      throw new ApiError('Directory not found: /gone', 400, null, 'http')
    })
    const summary = await saveAllToFolder(jobs, d)
    expect(d.save).toHaveBeenCalledTimes(1)
    expect(summary?.saved).toEqual([])
    expect(summary?.failed.map((f) => [f.job.label, (f.error as Error).message])).toEqual(jobs.map((j) => [j.label, 'Directory not found: /gone']))
  })

  it('takes the folder from the field without a picker, and saves nothing when cancelled', async () => {
    const d = deps(async () => {
      throw new ApiError('No webview window available', 400, null, 'http')
    })
    const first = saveAllToFolder(jobs.slice(0, 1), d)
    await vi.waitFor(() => expect(saveDialog.open).toBe(true))
    expect(saveDialog.count).toBe(1)
    saveDialog.folder = ' /tmp/looks '
    await submitSaveDialog()
    expect((await first)?.saved.map((s) => s.path)).toEqual(['/tmp/looks/fitloom-1-tee-mei.jpg'])

    const second = saveAllToFolder(jobs, d)
    await vi.waitFor(() => expect(saveDialog.open).toBe(true))
    expect(saveDialog.folder).toBe('/tmp/looks')
    cancelSaveDialog()
    await expect(second).resolves.toBeNull()
    expect(d.save).toHaveBeenCalledTimes(1)
  })

  it('tries a typed folder with the first picture before closing, and keeps the dialog open on one that is not there', async () => {
    const d = deps(async () => {
      throw new ApiError('No webview window available', 400, null, 'http')
    })
    const inner = d.save.getMockImplementation()!
    d.save.mockImplementation(async (b) => {
      if (b.save_dir === '/gone') throw new ApiError('Directory not found: /gone', 400, null, 'http')
      return inner(b)
    })
    const steps: number[] = []
    const run = saveAllToFolder(jobs, d, (n) => steps.push(n))
    await vi.waitFor(() => expect(saveDialog.open).toBe(true))
    saveDialog.folder = '/gone'
    await submitSaveDialog()
    expect(saveDialog.open).toBe(true)
    expect(saveDialog.folderError).toBe('Directory not found: /gone')
    saveDialog.folder = '/tmp/looks'
    await submitSaveDialog()
    const summary = await run
    expect(saveDialog.open).toBe(false)
    // The first picture was written once into the folder that is there.
    expect(d.save.mock.calls.map((c) => [c[0].save_dir, c[0].filename])).toEqual([
      ['/gone', 'fitloom-1-tee-mei.jpg'],
      ['/tmp/looks', 'fitloom-1-tee-mei.jpg'],
      ['/tmp/looks', 'fitloom-2-coat-mei.jpg'],
      ['/tmp/looks', 'fitloom-3-hat-mei.jpg'],
    ])
    expect(summary?.saved.map((x) => x.path)).toEqual(['/tmp/looks/fitloom-1-tee-mei.jpg', '/tmp/looks/fitloom-3-hat-mei.jpg'])
    expect(summary?.failed.map((f) => f.job.label)).toEqual(['coat on Mei'])
    expect(steps).toEqual([0, 0, 1, 2])
  })
})

describe('deleting many', () => {
  beforeEach(() => {
    toasts.splice(0)
  })

  it('asks once, deletes each, and says which could not be deleted', async () => {
    const remove = vi.fn(async (id: number) => {
      if (id === 2) throw new ApiError('Image not found', 404, null, 'http')
    })
    const steps: number[] = []
    const done = deleteMany([1, 2, 3], { title: 'Delete 3 pictures?', body: '' }, remove, (n) => steps.push(n))
    await vi.waitFor(() => expect(confirmState.open).toBe(true))
    expect(confirmState.confirmLabel).toBe('Delete 3')
    settleConfirm(true)
    await expect(done).resolves.toEqual([1, 3])
    expect(remove).toHaveBeenCalledTimes(3)
    // The progress counts every card done with, deleted or not.
    expect(steps).toEqual([1, 2, 3])
    expect(toasts.map((t) => [t.tone, typeof t.title === 'function' ? t.title() : t.title])).toEqual([
      ['success', '2 deleted'],
      ['error', 'Could not delete 1'],
    ])
  })

  it('deletes nothing when the user says no', async () => {
    const remove = vi.fn(async () => {})
    const done = deleteMany([1, 2], { title: '', body: '' }, remove)
    await vi.waitFor(() => expect(confirmState.open).toBe(true))
    settleConfirm(false)
    await expect(done).resolves.toEqual([])
    expect(remove).not.toHaveBeenCalled()
  })
})

describe('the focus after chosen cards leave the page', () => {
  it.each([
    [[1, 2, 3, 4, 5], [2, 4], 1],
    // Chosen in any order: the first place in the order shown.
    [[1, 2, 3, 4, 5], [5, 3], 2],
    [[1, 2, 3], [1, 2, 3], 0],
    // Only ids of the page count.
    [[1, 2, 3], [9, 3], 2],
    [[1, 2, 3], [9], -1],
    [[1, 2, 3], [], -1],
  ])('after %j lose %j, the card at %i', (before, gone, want) => {
    expect(firstGonePlace(before, gone)).toBe(want)
  })

  // A starred page of six under the favourites filter, as the server lists it:
  // the reload drops the deleted and the unstarred.
  function favouritesPage() {
    const deleted: number[] = []
    const list = ref([1, 2, 3, 4, 5, 6].map((id) => ({ id, favorite: true })))
    const events: string[] = []
    const cards = useChosenCards({
      kind: () => 'clothing',
      list: () => list.value,
      reload: async () => {
        list.value = list.value.filter((x) => x.favorite && !deleted.includes(x.id))
        events.push(`reload ${list.value.map((x) => x.id).join(' ')}`)
      },
      refocus: async (index) => {
        events.push(`focus ${index}`)
      },
      onlyFavorites: () => true,
      remove: async (id) => {
        if (id === 5) throw new ApiError('Image not found', 404, null, 'http')
        deleted.push(id)
      },
      deleteText: () => ({ title: '', body: '' }),
      saveJob: () => null,
    })
    return { cards, events }
  }

  beforeEach(() => {
    toasts.splice(0)
  })

  it('goes to the card now where the first deleted one was, after the reload, and stays when the user says no', async () => {
    const { cards, events } = favouritesPage()
    for (const id of [5, 3, 2]) cards.bulk.toggle(id)
    let done = cards.remove()
    await vi.waitFor(() => expect(confirmState.open).toBe(true))
    settleConfirm(false)
    await done
    expect(events).toEqual([])

    done = cards.remove()
    await vi.waitFor(() => expect(confirmState.open).toBe(true))
    settleConfirm(true)
    await done
    // 5 could not be deleted: 2 and 3 went, and the focus is where 2 was.
    expect(events).toEqual(['reload 1 4 5 6', 'focus 1'])
  })

  it('goes to the card now where the first unstarred one was; starring moves nothing', async () => {
    installFakeServer({
      'PATCH /api/clothing/2': () => ok({ id: 2, favorite: false }),
      'PATCH /api/clothing/4': () => ok({ id: 4, favorite: false }),
      'PATCH /api/clothing/6': () => ok({ id: 6, favorite: true }),
    })
    const { cards, events } = favouritesPage()
    cards.bulk.toggle(6)
    await cards.star(true)
    expect(events).toEqual([])

    cards.bulk.clear()
    // 3 is refused by the server: it stays starred, and on the page.
    for (const id of [4, 3, 2]) cards.bulk.toggle(id)
    await cards.star(false)
    expect(events).toEqual(['reload 1 3 5 6', 'focus 1'])
  })
})

describe('layers of an outfit', () => {
  const model = (id: number, source: number | null = null): LibraryItem =>
    ({ id, name: `m${id}`, image_url: `/uploads/models/${id}.jpg`, status: 'ready', source_image_id: source }) as LibraryItem
  const garment = (id: number): LibraryItem => ({ id, name: `g${id}`, image_url: `/uploads/clothing/${id}.jpg`, status: 'ready' }) as LibraryItem
  const rec = (id: number, m: LibraryItem, g: LibraryItem) => ({ id, model: m, clothing: g, model_id: m.id, clothing_id: g.id }) as never

  it('reads back from the try-on to the first model, garment by garment', async () => {
    // Mei wears g1 (try-on 1); that picture became model 2, which wears g2 (try-on 2),
    // which became model 3, which wears g3 (try-on 3).
    const byId: Record<number, unknown> = { 1: rec(1, model(1), garment(1)), 2: rec(2, model(2, 1), garment(2)) }
    const layers = await layersOf({ id: 3, model: model(3, 2), clothing: garment(3) }, async (id) => (byId[id] as never) ?? null)
    expect(layers.map((l) => [l.tryOnId, l.garment?.name, l.model?.id])).toEqual([
      [1, 'g1', 1],
      [2, 'g2', 2],
      [3, 'g3', 3],
    ])
  })

  it.each([
    ['a try-on that is gone', async () => null, [[9, undefined], [3, 'g3']]],
    ['a lookup that fails', async () => Promise.reject(new Error('offline')), [[9, undefined], [3, 'g3']]],
  ])('stops at %s', async (_n, lookup, want) => {
    const layers = await layersOf({ id: 3, model: model(3, 9), clothing: garment(3) }, lookup as never)
    expect(layers.map((l) => [l.tryOnId, l.garment?.name])).toEqual(want)
  })

  it('stops on a loop and at the most layers', async () => {
    const loop = await layersOf({ id: 5, model: model(6, 5), clothing: garment(1) }, async () => rec(5, model(6, 5), garment(1)))
    expect(loop.map((l) => l.tryOnId)).toEqual([5])
    const deep = await layersOf({ id: 1, model: model(1, 2), clothing: garment(1) }, async (id) => rec(id, model(id, id + 1), garment(id)))
    expect(deep).toHaveLength(MAX_LAYERS)
  })
})

describe('the zoom shared by two pictures', () => {
  it('keeps the point under the pointer where it is', () => {
    const z = zoomAt({ scale: 1, x: 0, y: 0 }, 2, 0.25, -0.25)
    // The point at 0.25 of the frame shows the same content before and after.
    const contentBefore = (0.25 - 0) / 1
    const contentAfter = (0.25 - z.x) / z.scale
    expect(contentAfter).toBeCloseTo(contentBefore)
    expect(z.scale).toBe(2)
  })

  it.each([
    [{ scale: 0.5, x: 0.3, y: 0 }, { scale: 1, x: 0, y: 0 }],
    [{ scale: 3, x: 2, y: -2 }, { scale: 3, x: 1, y: -1 }],
    [{ scale: 40, x: 0, y: 0 }, { scale: 6, x: 0, y: 0 }],
  ])('stays inside the picture: %j', (z, want) => {
    expect(clampZoom(z)).toEqual(want)
  })
})
