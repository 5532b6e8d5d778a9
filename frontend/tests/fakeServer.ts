// A stand-in for the studio server's transport in unit tests: routes map a
// method and path to an envelope answer; every request is recorded.
import { vi } from 'vitest'
import { setFetch } from '../src/lib/api'

export interface Recorded {
  method: string
  url: string
  body: unknown
  contentType: string | null
}

type Handler = (req: Recorded) => { status?: number; body: unknown } | Promise<{ status?: number; body: unknown }>

export function ok(data: unknown, message = 'ok') {
  return { status: 200, body: { success: true, message, data } }
}
export function fail(status: number, message: string, code?: string) {
  return { status, body: { success: false, message, data: null, ...(code ? { code } : {}) } }
}

export function installFakeServer(routes: Record<string, Handler>) {
  const requests: Recorded[] = []
  const fetch = vi.fn(async (url: string, init?: RequestInit) => {
    const method = init?.method ?? 'GET'
    const headers = (init?.headers ?? {}) as Record<string, string>
    let body: unknown = init?.body ?? null
    if (typeof body === 'string') body = JSON.parse(body)
    const req: Recorded = { method, url, body, contentType: headers['Content-Type'] ?? null }
    requests.push(req)
    const path = url.split('?')[0]
    const handler = routes[`${method} ${url}`] ?? routes[`${method} ${path}`]
    if (!handler) return new Response(JSON.stringify(fail(404, 'Not found').body), { status: 404 })
    const res = await handler(req)
    const text = typeof res.body === 'string' ? res.body : JSON.stringify(res.body)
    return new Response(text, { status: res.status ?? 200 })
  })
  setFetch(fetch)
  return { requests, fetch }
}
