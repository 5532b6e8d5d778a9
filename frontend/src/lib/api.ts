// The studio server's JSON API. Every answer is an envelope
// {success, message, data, code?}; a failure becomes an ApiError that carries
// the envelope's message, so callers can show it as it is.
import type {
  CompositionFields,
  CompositionPreset,
  GalleryItem,
  LibraryItem,
  LibraryKind,
  Page,
  PresetTable,
  Selection,
  Settings,
  StructuredAnalysis,
  TryOnRecord,
} from './types'

export type ApiErrorKind = 'config' | 'http' | 'network' | 'format'

export class ApiError extends Error {
  readonly status: number
  readonly code: string | null
  readonly kind: ApiErrorKind

  constructor(message: string, status: number, code: string | null, kind: ApiErrorKind) {
    super(message)
    this.name = 'ApiError'
    this.status = status
    this.code = code
    this.kind = kind
  }

  get configRequired(): boolean {
    return this.code === 'config_required'
  }
}

export function isConfigRequired(e: unknown): e is ApiError {
  return e instanceof ApiError && e.configRequired
}

type FetchLike = (input: string, init?: RequestInit) => Promise<Response>

let fetcher: FetchLike = (input, init) => globalThis.fetch(input, init)

// Tests swap the transport; the interface itself always uses window.fetch.
export function setFetch(f: FetchLike): void {
  fetcher = f
}

interface Envelope<T> {
  success: boolean
  message: string
  data: T
  code?: string
}

export interface RequestOptions {
  json?: unknown
  form?: FormData
  signal?: AbortSignal
}

export async function request<T>(method: string, url: string, opts: RequestOptions = {}): Promise<T> {
  return (await requestEnvelope<T>(method, url, opts)).data
}

// Answers asked for before the view that shows them exists: the first view's
// list goes out with the settings read instead of after the window has been
// built. The first GET of the same address takes the answer (a failed one is
// asked for again); one that nobody took for a few seconds is dropped as old.
// The promise returned settles with the answer, failed or not.
const ahead = new Map<string, { answer: Promise<Envelope<unknown>>; at: number }>()
const AHEAD_KEEP_MS = 5000

export function askAhead(url: string): Promise<unknown> {
  const known = ahead.get(url)
  if (known) return known.answer.catch(() => {})
  const answer = requestEnvelope<unknown>('GET', url)
  ahead.set(url, { answer, at: Date.now() })
  return answer.catch(() => {})
}

async function takeAhead<T>(url: string): Promise<Envelope<T> | null> {
  const early = ahead.get(url)
  if (!early) return null
  ahead.delete(url)
  if (Date.now() - early.at > AHEAD_KEEP_MS) return null
  try {
    return (await early.answer) as Envelope<T>
  } catch {
    return null
  }
}

export async function requestEnvelope<T>(
  method: string,
  url: string,
  opts: RequestOptions = {},
): Promise<Envelope<T>> {
  if (method === 'GET' && ahead.size > 0 && !opts.signal) {
    const early = await takeAhead<T>(url)
    if (early) return early
  }
  const init: RequestInit = { method, headers: { Accept: 'application/json' }, signal: opts.signal }
  if (opts.json !== undefined) {
    init.headers = { ...init.headers, 'Content-Type': 'application/json' }
    init.body = JSON.stringify(opts.json)
  } else if (opts.form) {
    init.body = opts.form
  }
  let res: Response
  try {
    res = await fetcher(url, init)
  } catch (e) {
    if (e instanceof DOMException && e.name === 'AbortError') throw e
    throw new ApiError('', 0, null, 'network')
  }
  let body: unknown
  try {
    body = await res.json()
  } catch {
    throw new ApiError(res.ok ? '' : res.statusText, res.status, null, 'format')
  }
  if (!body || typeof body !== 'object' || !('success' in body)) {
    throw new ApiError('', res.status, null, 'format')
  }
  const env = body as Envelope<T>
  if (!res.ok || !env.success) {
    const code = typeof env.code === 'string' ? env.code : null
    throw new ApiError(
      typeof env.message === 'string' ? env.message : '',
      res.status,
      code,
      code === 'config_required' ? 'config' : 'http',
    )
  }
  return env
}

function query(params: Record<string, string | number | undefined | null>): string {
  const q = new URLSearchParams()
  for (const [k, v] of Object.entries(params)) {
    if (v !== undefined && v !== null && v !== '') q.set(k, String(v))
  }
  const s = q.toString()
  return s ? `?${s}` : ''
}

export type SortOrder = 'newest' | 'oldest'

export interface ListQuery {
  page?: number
  page_size?: number
  status?: string
  // Case-insensitive substring of the name and prompt.
  q?: string
  // Only starred records.
  favorite?: boolean
  sort?: SortOrder
}

export interface GalleryQuery extends ListQuery {
  model_id?: number
  clothing_id?: number
}

// The list parameters as the server reads them: only what differs from the
// default goes into the address, so a plain listing asks exactly as before.
export function listParams(q: GalleryQuery): Record<string, string | number | undefined> {
  const out: Record<string, string | number | undefined> = {}
  for (const [k, v] of Object.entries(q) as [keyof GalleryQuery, unknown][]) {
    if (k === 'q') out.q = typeof v === 'string' ? v.trim() || undefined : undefined
    else if (k === 'favorite') out.favorite = v ? 1 : undefined
    else if (k === 'sort') out.sort = v === 'oldest' ? 'oldest' : undefined
    else out[k] = v as string | number | undefined
  }
  return out
}

// The address of a stored picture's thumbnail, `width` pixels at most on
// each side. Only the server's own stored pictures have thumbnails; other
// addresses are returned as they are.
export const THUMB_WIDTHS = [256, 512] as const
export type ThumbWidth = (typeof THUMB_WIDTHS)[number]

export function thumbUrl(url: string | null | undefined, width: ThumbWidth): string {
  if (!url) return ''
  if (!/^\/uploads\/[^?#]+$/.test(url)) return url
  return `${url}?w=${width}`
}

// Asks for pictures before anything shows them: an <img> of the same address
// made later takes the answer (arrived or on its way) instead of asking again.
// The last call's pictures are held until the next call.
let asked = new Map<string, HTMLImageElement>()

export function askPictures(urls: string[]): void {
  if (typeof Image === 'undefined') return
  const next = new Map<string, HTMLImageElement>()
  for (const url of urls) {
    if (!url || next.has(url)) continue
    let img = asked.get(url)
    if (!img) {
      img = new Image()
      img.src = url
    }
    next.set(url, img)
  }
  asked = next
}

// The smallest thumbnail that still fills `cssPixels` on this screen.
export function thumbWidthFor(cssPixels: number, dpr = typeof devicePixelRatio === 'number' ? devicePixelRatio : 1): ThumbWidth {
  return cssPixels * Math.max(1, dpr) <= 256 ? 256 : 512
}

// How many cards of a grid can show in the window's first view: at most
// seven columns (the content's widest) of cards at least 300 pixels tall,
// and a row more. Their pictures are asked for at once, before the page is
// laid out; the others load as they come near the view, so that they do not
// queue before the ones in sight.
export function firstViewCards(height = typeof innerHeight === 'number' ? innerHeight : 900): number {
  return (Math.ceil(height / 300) + 1) * 7
}

// ---- Models and garments -------------------------------------------------

export interface GenerateRequest {
  prompt?: string
  selections?: Selection
  name?: string
  count?: number
}

export const library = {
  list(kind: LibraryKind, q: ListQuery = {}): Promise<Page<LibraryItem>> {
    return request('GET', `/api/${kind}${query(listParams(q))}`)
  },
  get(kind: LibraryKind, id: number): Promise<LibraryItem> {
    return request('GET', `/api/${kind}/${id}`)
  },
  // Models take several files in one request; garments one file per request.
  async upload(kind: LibraryKind, files: File[], name?: string): Promise<LibraryItem[]> {
    const form = new FormData()
    const field = kind === 'models' ? 'files' : 'file'
    for (const f of files) form.append(field, f, f.name)
    if (name !== undefined && name !== '') form.append('name', name)
    const data = await request<LibraryItem | LibraryItem[]>('POST', `/api/${kind}`, { form })
    return Array.isArray(data) ? data : [data]
  },
  async generate(kind: LibraryKind, body: GenerateRequest): Promise<LibraryItem[]> {
    const data = await request<LibraryItem | LibraryItem[]>('POST', `/api/${kind}`, { json: body })
    return Array.isArray(data) ? data : [data]
  },
  rename(kind: LibraryKind, id: number, name: string): Promise<LibraryItem> {
    return request('PATCH', `/api/${kind}/${id}`, { json: { name } })
  },
  star(kind: LibraryKind, id: number, favorite: boolean): Promise<LibraryItem> {
    return request('PATCH', `/api/${kind}/${id}`, { json: { favorite } })
  },
  // A new model from a finished try-on's picture, named after the try-on.
  modelFromTryOn(tryOnId: number, name?: string): Promise<LibraryItem> {
    return request('POST', `/api/models/from-tryon/${tryOnId}`, name ? { json: { name } } : { json: {} })
  },
  remove(kind: LibraryKind, id: number): Promise<null> {
    return request('DELETE', `/api/${kind}/${id}`)
  },
  poll(kind: LibraryKind, id: number): Promise<LibraryItem> {
    return request('GET', `/api/${kind}/task/${id}/poll`)
  },
  presets(kind: LibraryKind): Promise<PresetTable> {
    return request('GET', `/api/${kind}/presets`)
  },
}

// ---- Try-on and gallery --------------------------------------------------

export interface TryOnRequest {
  model_id: number
  clothing_id: number
  style_options: Selection
  composition_prompt?: string
}

function galleryUrl(q: GalleryQuery): string {
  return `/api/generate/gallery${query(listParams(q))}`
}

export const tryon = {
  submit(body: TryOnRequest): Promise<TryOnRecord> {
    return request('POST', '/api/generate', { json: body })
  },
  poll(taskId: string): Promise<TryOnRecord> {
    return request('GET', `/api/generate/task/${encodeURIComponent(taskId)}`)
  },
  gallery(q: GalleryQuery = {}): Promise<Page<GalleryItem>> {
    return request('GET', galleryUrl(q))
  },
  // The same page asked for ahead of the gallery view (see askAhead).
  galleryAhead(q: GalleryQuery = {}): Promise<unknown> {
    return askAhead(galleryUrl(q))
  },
  // One gallery item, with its model and garment, as the gallery lists it.
  get(id: number): Promise<GalleryItem> {
    return request('GET', `/api/generate/gallery/${id}`)
  },
  star(id: number, favorite: boolean): Promise<TryOnRecord> {
    return request('PATCH', `/api/generate/gallery/${id}`, { json: { favorite } })
  },
  remove(id: number): Promise<null> {
    return request('DELETE', `/api/generate/gallery/${id}`)
  },
  presets(): Promise<PresetTable> {
    return request('GET', '/api/generate/presets')
  },
}

// ---- Composition ---------------------------------------------------------

export type PresetInput = { name: string; image_url?: string | null } & Partial<CompositionFields>

export const composition = {
  analyze(imageUrl: string): Promise<{ composition_prompt: string }> {
    return request('POST', '/api/composition/analyze', { json: { image_url: imageUrl } })
  },
  analyzeStructured(source: File | string): Promise<StructuredAnalysis> {
    if (typeof source === 'string') {
      return request('POST', '/api/composition/analyze-structured', { json: { image_url: source } })
    }
    const form = new FormData()
    form.append('image', source, source.name)
    return request('POST', '/api/composition/analyze-structured', { form })
  },
  list(q: ListQuery = {}): Promise<Page<CompositionPreset>> {
    return request('GET', `/api/composition/presets${query(listParams(q))}`)
  },
  create(body: PresetInput): Promise<CompositionPreset> {
    return request('POST', '/api/composition/presets', { json: body })
  },
  createWithPhoto(body: PresetInput, photo: File): Promise<CompositionPreset> {
    const form = new FormData()
    form.append('name', body.name)
    for (const k of ['environment', 'expression', 'lighting', 'photography', 'pose'] as const) {
      const v = body[k]
      if (v) form.append(k, v)
    }
    form.append('image', photo, photo.name)
    return request('POST', '/api/composition/presets', { form })
  },
  get(id: number): Promise<CompositionPreset> {
    return request('GET', `/api/composition/presets/${id}`)
  },
  update(id: number, body: Partial<PresetInput>): Promise<CompositionPreset> {
    return request('PUT', `/api/composition/presets/${id}`, { json: body })
  },
  remove(id: number): Promise<{ id: number }> {
    return request('DELETE', `/api/composition/presets/${id}`)
  },
}

// ---- Settings and download -----------------------------------------------

export const settings = {
  get(): Promise<Settings> {
    return request('GET', '/api/settings')
  },
  save(values: Partial<Settings>): Promise<null> {
    return request('PUT', '/api/settings', { json: values })
  },
}

export const download = {
  defaultDir(): Promise<{ path: string }> {
    return request('GET', '/api/download/default-dir')
  },
  browseFolder(): Promise<{ path: string | null }> {
    return request('POST', '/api/download/browse-folder')
  },
  save(body: { image_url: string; save_dir: string; filename: string }): Promise<{ saved_path: string }> {
    return request('POST', '/api/download/save', { json: body })
  },
}
