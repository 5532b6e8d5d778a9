import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { configNotice } from '../src/lib/store'
import { live, poller, resumeUnfinished, taskKey, tryOnQueue } from '../src/lib/tasks'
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
    await vi.advanceTimersByTimeAsync(0)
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

  it('raises the settings notice once when polls need configuration, and keeps trying with back-off', async () => {
    let polls = 0
    installFakeServer({
      'GET /api/models?status=generating&page=1&page_size=100': () => page([]),
      'GET /api/clothing?status=generating&page=1&page_size=100': () =>
        page([
          { id: 1, status: 'generating', flux_task_id: 'a', name: 'A' },
          { id: 2, status: 'generating', flux_task_id: 'b', name: 'B' },
        ]),
      'GET /api/generate/gallery?status=pending&page=1&page_size=100': () => page([]),
      'GET /api/generate/gallery?status=generating&page=1&page_size=100': () => page([]),
      'GET /api/clothing/task/1/poll': () => (polls++, fail(400, 'Pictova API is not configured. Please set API Key in Settings.', 'config_required')),
      'GET /api/clothing/task/2/poll': () => fail(400, 'Pictova API is not configured. Please set API Key in Settings.', 'config_required'),
    })
    await resumeUnfinished()
    await vi.advanceTimersByTimeAsync(0)
    expect(configNotice.value).toBe('Pictova API is not configured. Please set API Key in Settings.')
    // Two tasks failed for the same reason: one notice.
    expect(toasts.filter((t) => t.tone === 'warning')).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(4000 + 8000)
    expect(polls).toBe(3)
    expect(live[taskKey('clothing', 1)]?.error).toContain('not configured')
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
