import { describe, expect, it, vi } from 'vitest'
import { ApiError, askAhead, library, request, setFetch, tryon } from '../src/lib/api'
import { fail, installFakeServer, ok } from './fakeServer'

describe('envelope', () => {
  it('returns the data of a success answer', async () => {
    installFakeServer({ 'GET /api/models/7': () => ok({ id: 7, name: 'Anna' }) })
    await expect(library.get('models', 7)).resolves.toEqual({ id: 7, name: 'Anna' })
  })

  it.each([
    [fail(404, 'Model not found'), 404, null, 'http'],
    [fail(400, 'Pictova API is not configured. Please set API Key in Settings.', 'config_required'), 400, 'config_required', 'config'],
    [fail(500, 'Internal server error'), 500, null, 'http'],
    [{ status: 200, body: { success: false, message: 'odd', data: null } }, 200, null, 'http'],
  ])('turns a failure into an error carrying its message (%#)', async (answer, status, code, kind) => {
    installFakeServer({ 'GET /api/x': () => answer })
    const err = (await request('GET', '/api/x').catch((e) => e)) as ApiError
    expect(err).toBeInstanceOf(ApiError)
    expect(err.message).toBe((answer.body as { message: string }).message)
    expect(err.status).toBe(status)
    expect(err.code).toBe(code)
    expect(err.kind).toBe(kind)
    expect(err.configRequired).toBe(code === 'config_required')
  })

  it('tells an unreachable server and a page that is no envelope apart', async () => {
    setFetch(async () => {
      throw new TypeError('Failed to fetch')
    })
    await expect(request('GET', '/api/x')).rejects.toMatchObject({ kind: 'network', status: 0 })
    installFakeServer({ 'GET /api/x': () => ({ status: 200, body: '<!doctype html><html></html>' }) })
    await expect(request('GET', '/api/x')).rejects.toMatchObject({ kind: 'format' })
    installFakeServer({ 'GET /api/y': () => ({ status: 200, body: { message: 'Fitloom API is running' } }) })
    await expect(request('GET', '/api/y')).rejects.toMatchObject({ kind: 'format' })
  })
})

describe('requests', () => {
  it('sends model photos together under "files" and garments under "file"', async () => {
    const { requests } = installFakeServer({
      'POST /api/models': () => ok([{ id: 1 }, { id: 2 }], 'created'),
      'POST /api/clothing': () => ok({ id: 3 }, 'created'),
    })
    const a = new File(['a'], 'a.jpg', { type: 'image/jpeg' })
    const b = new File(['b'], 'b.png', { type: 'image/png' })
    expect(await library.upload('models', [a, b], 'Anna')).toEqual([{ id: 1 }, { id: 2 }])
    expect(await library.upload('clothing', [a])).toEqual([{ id: 3 }])
    const modelForm = requests[0].body as FormData
    expect(modelForm.getAll('files').map((f) => (f as File).name)).toEqual(['a.jpg', 'b.png'])
    expect(modelForm.get('name')).toBe('Anna')
    const garmentForm = requests[1].body as FormData
    expect(garmentForm.getAll('file').map((f) => (f as File).name)).toEqual(['a.jpg'])
    expect(garmentForm.has('name')).toBe(false)
  })

  it('posts a generation as JSON and always hands back a list', async () => {
    const { requests } = installFakeServer({ 'POST /api/models': () => ok({ id: 9, status: 'generating' }, 'created') })
    expect(await library.generate('models', { selections: { hair: 'Bun' }, count: 1 })).toEqual([{ id: 9, status: 'generating' }])
    expect(requests[0].contentType).toBe('application/json')
    expect(requests[0].body).toEqual({ selections: { hair: 'Bun' }, count: 1 })
  })

  it('escapes a task id into one path segment and builds list queries', async () => {
    const { requests } = installFakeServer({
      'GET /api/generate/task/a%2Fb%3Fc': () => ok({ id: 1, status: 'pending' }),
      'GET /api/generate/gallery': () => ok({ list: [], total: 0, page: 2, page_size: 24 }),
    })
    await tryon.poll('a/b?c')
    await tryon.gallery({ page: 2, page_size: 24, status: '' })
    expect(requests.map((r) => r.url)).toEqual(['/api/generate/task/a%2Fb%3Fc', '/api/generate/gallery?page=2&page_size=24'])
  })
})

describe('answers asked for ahead', () => {
  const page = (n: number) => ({ list: [{ id: n }], total: 1, page: 1, page_size: 100 })

  it('gives the gallery its first page without asking again, once', async () => {
    let n = 0
    const { requests } = installFakeServer({ 'GET /api/generate/gallery': () => ok(page(++n)) })
    tryon.galleryAhead({ page: 1, page_size: 100 })
    // The query as the gallery view makes it, with its filters at their defaults.
    const first = await tryon.gallery({ page: 1, page_size: 100, status: undefined, q: '', sort: 'newest', favorite: false, model_id: undefined })
    expect(first.list).toEqual([{ id: 1 }])
    expect(requests).toHaveLength(1)
    // Taken once: the next visit of the view asks the server.
    expect((await tryon.gallery({ page: 1, page_size: 100 })).list).toEqual([{ id: 2 }])
    // Another page, or another address, is not answered by it.
    tryon.galleryAhead({ page: 1, page_size: 100 })
    await tryon.gallery({ page: 2, page_size: 100 })
    expect(requests.map((r) => r.url)).toEqual([
      '/api/generate/gallery?page=1&page_size=100',
      '/api/generate/gallery?page=1&page_size=100',
      '/api/generate/gallery?page=1&page_size=100',
      '/api/generate/gallery?page=2&page_size=100',
    ])
  })

  it.each([
    ['a refusal', () => fail(500, 'Internal server error')],
    ['no answer', () => Promise.reject(new TypeError('Failed to fetch'))],
  ])('asks again when the early answer was %s', async (_name, early) => {
    let calls = 0
    const { requests } = installFakeServer({ 'GET /api/x': () => (++calls === 1 ? early() : ok({ fresh: true })) })
    askAhead('/api/x')
    await expect(request('GET', '/api/x')).resolves.toEqual({ fresh: true })
    expect(requests).toHaveLength(2)
  })

  it('drops an answer that nobody took for a while', async () => {
    let n = 0
    const { requests } = installFakeServer({ 'GET /api/y': () => ok(++n) })
    const now = vi.spyOn(Date, 'now').mockReturnValue(1_000_000)
    try {
      askAhead('/api/y')
      now.mockReturnValue(1_000_000 + 60_000)
      await expect(request('GET', '/api/y')).resolves.toBe(2)
      expect(requests).toHaveLength(2)
    } finally {
      now.mockRestore()
    }
  })
})
