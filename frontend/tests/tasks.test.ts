import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { configNotice } from '../src/lib/store'
import { live, poller, QUEUE_LIMIT, resumeUnfinished, taskKey, trackTryOn, tryOnQueue } from '../src/lib/tasks'
import type { GalleryItem } from '../src/lib/types'
import { toasts } from '../src/lib/toasts'
import { fail, installFakeServer, ok } from './fakeServer'

const page = (list: unknown[]) => ok({ list, total: list.length, page: 1, page_size: 100 })

describe('resuming unfinished work after a reload', () => {
  beforeEach(() => {
    vi.useFakeTimers()
    configNotice.value = null
    toasts.splice(0)
    tryOnQueue.splice(0)
  })
  afterEach(() => {
    poller.stopAll()
    vi.useRealTimers()
  })

  it('follows generating models and pending try-ons to their final state', async () => {
    let modelPolls = 0
    let taskPolls = 0
    const { requests } = installFakeServer({
      'GET /api/models?status=generating&page=1&page_size=100': () =>
        page([{ id: 4, name: 'Eva', status: 'generating', flux_task_id: 't-4', image_url: '' }]),
      'GET /api/clothing?status=generating&page=1&page_size=100': () => page([]),
      'GET /api/generate/gallery?status=pending&page=1&page_size=100': () =>
        page([{ id: 11, status: 'pending', flux_task_id: 'task-11', model: null, clothing: null }]),
      'GET /api/generate/gallery?status=generating&page=1&page_size=100': () => page([]),
      'GET /api/models/task/4/poll': () =>
        ++modelPolls < 3
          ? ok({ id: 4, name: 'Eva', status: 'generating', progress: 40 * modelPolls, api_status: 'generating' })
          : ok({ id: 4, name: 'Eva', status: 'ready', image_url: '/uploads/models/e.jpg', progress: 100, api_status: 'done' }),
      'GET /api/generate/task/task-11': () =>
        ++taskPolls < 2
          ? ok({ id: 11, status: 'generating', flux_task_id: 'task-11', progress: 0.5, api_status: 'generating' })
          : ok({ id: 11, status: 'done', flux_task_id: 'task-11', result_url: '/uploads/generated/r.jpg' }),
    })

    await resumeUnfinished()
    // Polls start a quarter second apart.
    await vi.advanceTimersByTimeAsync(250)
    expect(live[taskKey('models', 4)]?.progress).toBe(40)
    expect(live[taskKey('tryon', 11)]?.progress).toBe(50)
    expect(tryOnQueue.map((q) => q.id)).toEqual([11])

    await vi.advanceTimersByTimeAsync(10000)
    expect(modelPolls).toBe(3)
    expect(taskPolls).toBe(2)
    expect(live[taskKey('models', 4)]).toBeUndefined()
    expect(live[taskKey('tryon', 11)]).toBeUndefined()
    expect(tryOnQueue[0]).toMatchObject({ id: 11, status: 'done', result_url: '/uploads/generated/r.jpg' })
    expect(poller.size).toBe(0)
    // Nothing is polled after the final answers.
    const count = requests.length
    await vi.advanceTimersByTimeAsync(20000)
    expect(requests.length).toBe(count)
  })

  it('raises the settings banner, and no notice, when polls need configuration, then asks one task at a time until the settings are saved', async () => {
    const polls: number[] = []
    const notConfigured = () => fail(400, 'Pictova API is not configured. Please set API Key in Settings.', 'config_required')
    installFakeServer({
      'GET /api/models?status=generating&page=1&page_size=100': () => page([]),
      'GET /api/clothing?status=generating&page=1&page_size=100': () =>
        page([
          { id: 1, status: 'generating', flux_task_id: 'a', name: 'A' },
          { id: 2, status: 'generating', flux_task_id: 'b', name: 'B' },
          { id: 3, status: 'generating', flux_task_id: 'c', name: 'C' },
        ]),
      'GET /api/generate/gallery?status=pending&page=1&page_size=100': () => page([]),
      'GET /api/generate/gallery?status=generating&page=1&page_size=100': () => page([]),
      'GET /api/clothing/task/1/poll': () => (polls.push(1), notConfigured()),
      'GET /api/clothing/task/2/poll': () => (polls.push(2), notConfigured()),
      'GET /api/clothing/task/3/poll': () => (polls.push(3), notConfigured()),
    })
    await resumeUnfinished()
    await vi.advanceTimersByTimeAsync(0)
    expect(configNotice.value).toBe('Pictova API is not configured. Please set API Key in Settings.')
    // Three tasks failed for the same reason: the banner says it, and no
    // notice stands over the page.
    expect(toasts).toHaveLength(0)
    expect(poller.isHeld).toBe(true)
    const firstWave = polls.length
    expect(firstWave).toBeLessThanOrEqual(3)
    // Held: one task every 30 s, in turn.
    await vi.advanceTimersByTimeAsync(29000)
    expect(polls.length).toBe(firstWave)
    await vi.advanceTimersByTimeAsync(1000 + 30000)
    expect(polls.length).toBe(firstWave + 2)
    expect(new Set(polls).size).toBe(3)
    expect(live[taskKey('clothing', 1)]?.error).toContain('not configured')
    // Saving the settings asks every task again at once.
    const before = polls.length
    poller.pokeAll()
    await vi.advanceTimersByTimeAsync(250)
    expect(polls.length).toBeGreaterThanOrEqual(before + 1)
    expect(poller.isHeld).toBe(true)
  })

  it('holds every poll behind one notice while the image service turns the key down, until the settings are saved', async () => {
    const polls: number[] = []
    let refuse = true
    const answer = (id: number) => () => {
      polls.push(id)
      return refuse
        ? fail(400, 'API error: Pictova API returned HTTP 401: {"error": "invalid key"}')
        : ok({ id, status: 'generating', flux_task_id: `t-${id}`, progress: 0.5, api_status: 'generating' })
    }
    const routes: Record<string, () => unknown> = {
      'GET /api/models?status=generating&page=1&page_size=100': () => page([]),
      'GET /api/clothing?status=generating&page=1&page_size=100': () => page([]),
      'GET /api/generate/gallery?status=pending&page=1&page_size=100': () =>
        page([1, 2, 3, 4, 5].map((id) => ({ id, status: 'pending', flux_task_id: `t-${id}`, model: null, clothing: null }))),
      'GET /api/generate/gallery?status=generating&page=1&page_size=100': () => page([]),
    }
    for (const id of [1, 2, 3, 4, 5]) routes[`GET /api/generate/task/t-${id}`] = answer(id)
    installFakeServer(routes as Parameters<typeof installFakeServer>[0])
    await resumeUnfinished()
    await vi.advanceTimersByTimeAsync(0)
    expect(poller.isHeld).toBe(true)
    const notices = toasts.filter((t) => t.tone === 'error')
    expect(notices).toHaveLength(1)
    expect(notices[0].action).toBeDefined()
    // Five tasks, but only the polls already in flight met the refusal; then
    // one every 30 s, and no new notice.
    const firstWave = polls.length
    expect(firstWave).toBeLessThanOrEqual(2)
    await vi.advanceTimersByTimeAsync(120000)
    expect(polls.length).toBe(firstWave + 4)
    expect(toasts.filter((t) => t.tone === 'error')).toHaveLength(1)
    // A good key: every task goes again.
    refuse = false
    poller.pokeAll()
    await vi.advanceTimersByTimeAsync(2000)
    expect(poller.isHeld).toBe(false)
    expect(new Set(polls.slice(firstWave + 4))).toEqual(new Set([1, 2, 3, 4, 5]))
  })

  it('brings remembered tasks up to date, and asks nothing for tasks this session put in the panel', async () => {
    const lists = {
      'GET /api/models?status=generating&page=1&page_size=100': () => page([]),
      'GET /api/clothing?status=generating&page=1&page_size=100': () => page([]),
      'GET /api/generate/gallery?status=pending&page=1&page_size=100': () => page([]),
      'GET /api/generate/gallery?status=generating&page=1&page_size=100': () => page([]),
    }
    const newest = 'GET /api/generate/gallery?page=1&page_size=100'
    // A task this session tracked (as the gallery does for its unfinished cards).
    let server = installFakeServer({ ...lists, 'GET /api/generate/task/t-21': () => ok({ id: 21, status: 'pending', flux_task_id: 't-21' }) })
    trackTryOn({ id: 21, status: 'pending', flux_task_id: 't-21' } as GalleryItem)
    await resumeUnfinished()
    expect(server.requests.map((r) => r.url)).not.toContain(newest.slice(4))

    // A task remembered from before: refreshed, and one deleted meanwhile leaves.
    tryOnQueue.push({ id: 7, status: 'done', flux_task_id: 't-7' } as GalleryItem, { id: 6, status: 'done', flux_task_id: 't-6' } as GalleryItem)
    server = installFakeServer({
      ...lists,
      [newest]: () => ok({ list: [{ id: 21, status: 'pending', flux_task_id: 't-21' }, { id: 7, status: 'done', flux_task_id: 't-7', favorite: true }], total: 2, page: 1, page_size: 100 }),
    })
    await resumeUnfinished()
    expect(server.requests.map((r) => r.url)).toContain(newest.slice(4))
    expect(tryOnQueue.map((q) => q.id)).toEqual([21, 7])
    expect(tryOnQueue[1]).toMatchObject({ favorite: true })
  })

  it('follows every unfinished try-on of a big library and keeps the newest in the panel, newest first', async () => {
    // Newest (highest id) first, as the server lists them.
    const pending = Array.from({ length: 75 }, (_, i) => ({ id: 300 - i, status: 'pending', flux_task_id: `t-${300 - i}`, model: null, clothing: null }))
    installFakeServer({
      'GET /api/models?status=generating&page=1&page_size=100': () => page([]),
      'GET /api/clothing?status=generating&page=1&page_size=100': () => page([]),
      'GET /api/generate/gallery?status=pending&page=1&page_size=100': () => page(pending),
      'GET /api/generate/gallery?status=generating&page=1&page_size=100': () => page([]),
    })
    await resumeUnfinished()
    expect(poller.size).toBe(75)
    expect(Object.keys(live)).toHaveLength(75)
    expect(tryOnQueue.map((q) => q.id)).toEqual(Array.from({ length: QUEUE_LIMIT }, (_, i) => 300 - i))
  })

  it('stops following a record that was deleted meanwhile', async () => {
    let polls = 0
    installFakeServer({
      'GET /api/models?status=generating&page=1&page_size=100': () => page([{ id: 5, status: 'generating', flux_task_id: 'z', name: 'Z' }]),
      'GET /api/clothing?status=generating&page=1&page_size=100': () => page([]),
      'GET /api/generate/gallery?status=pending&page=1&page_size=100': () => page([]),
      'GET /api/generate/gallery?status=generating&page=1&page_size=100': () => page([]),
      'GET /api/models/task/5/poll': () => (polls++, fail(404, 'Model not found')),
    })
    await resumeUnfinished()
    await vi.advanceTimersByTimeAsync(60000)
    expect(polls).toBe(1)
    expect(poller.size).toBe(0)
    expect(live[taskKey('models', 5)]).toBeUndefined()
  })
})
