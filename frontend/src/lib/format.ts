// Small pure helpers shared by the views.
import type { CompositionFields, GalleryItem, Selection } from './types'
import { COMPOSITION_FIELDS } from './types'

// The server refuses request bodies above 20 MiB; multipart framing needs a
// little room besides the files themselves.
export const MAX_BODY_BYTES = 20 * 1024 * 1024
export const UPLOAD_BUDGET_BYTES = MAX_BODY_BYTES - 256 * 1024

export const ALLOWED_EXTENSIONS = ['png', 'jpg', 'jpeg', 'webp'] as const

export function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.')
  return dot >= 0 ? name.slice(dot + 1).toLowerCase() : ''
}

export function isAllowedImageName(name: string): boolean {
  return (ALLOWED_EXTENSIONS as readonly string[]).includes(extensionOf(name))
}

// What a file's first bytes say it is, of the kinds the studio reads; null
// for anything else (a text file named .jpg, a HEIC photo renamed).
export type PictureKind = 'png' | 'jpeg' | 'gif' | 'webp'
export function pictureKindOf(head: Uint8Array): PictureKind | null {
  const at = (i: number, ...bytes: number[]) => bytes.every((b, k) => head[i + k] === b)
  if (at(0, 0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)) return 'png'
  if (at(0, 0xff, 0xd8, 0xff)) return 'jpeg'
  if (at(0, 0x47, 0x49, 0x46, 0x38) && (head[4] === 0x37 || head[4] === 0x39) && head[5] === 0x61) return 'gif'
  if (at(0, 0x52, 0x49, 0x46, 0x46) && at(8, 0x57, 0x45, 0x42, 0x50)) return 'webp'
  return null
}

export const PICTURE_HEAD_BYTES = 12

export interface SizedFile {
  name: string
  size: number
}

export interface UploadPlan<F extends SizedFile> {
  // Groups of files, each small enough for one request.
  batches: F[][]
  // Files the server would refuse: wrong type, or larger than one request may be.
  wrongType: F[]
  tooLarge: F[]
}

// Splits dropped or chosen files into requests. Refused files are set aside
// first, so that one bad file never leaves half an upload behind.
// `perRequest` is 1 for garments (one file per request) and unlimited for models.
export function planUpload<F extends SizedFile>(
  files: F[],
  perRequest: number,
  budget = UPLOAD_BUDGET_BYTES,
): UploadPlan<F> {
  const plan: UploadPlan<F> = { batches: [], wrongType: [], tooLarge: [] }
  let current: F[] = []
  let used = 0
  for (const f of files) {
    if (!isAllowedImageName(f.name)) {
      plan.wrongType.push(f)
      continue
    }
    if (f.size > budget) {
      plan.tooLarge.push(f)
      continue
    }
    if (current.length > 0 && (current.length >= perRequest || used + f.size > budget)) {
      plan.batches.push(current)
      current = []
      used = 0
    }
    current.push(f)
    used += f.size
  }
  if (current.length > 0) plan.batches.push(current)
  return plan
}

// The image service reports progress without a fixed scale: a fraction of 1
// or a percentage, sometimes as text. The result is a percentage in 0..100,
// or null when nothing usable came back.
export function progressPercent(value: unknown): number | null {
  let n: number
  if (typeof value === 'number') n = value
  else if (typeof value === 'string' && value.trim() !== '') n = Number.parseFloat(value)
  else return null
  if (!Number.isFinite(n)) return null
  if (n > 0 && n < 1) n *= 100
  return Math.max(0, Math.min(100, Math.round(n)))
}

// Server timestamps are UTC without a zone designator.
export function parseTimestamp(text: string | null | undefined): Date | null {
  if (!text) return null
  const hasZone = /[zZ]|[+-]\d\d:?\d\d$/.test(text)
  const d = new Date(hasZone ? text : `${text}Z`)
  return Number.isNaN(d.getTime()) ? null : d
}

// The interface's two languages write dates themselves, as the browser's
// formatter writes them ("Dec 19, 2026, 11:22 PM", "2026年12月19日 23:22"):
// the first formatter a page makes costs it about 50 ms, before the first
// card can show its date. Any other language goes to the browser's.
const EN_MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec']
const pad2 = (n: number) => String(n).padStart(2, '0')

function ownDate(d: Date, locale: string, withTime: boolean): string | null {
  const year = d.getFullYear()
  if (year < 1000 || year > 9999) return null
  const month = d.getMonth()
  const day = d.getDate()
  const hours = d.getHours()
  const minutes = pad2(d.getMinutes())
  if (locale === 'en') {
    const date = `${EN_MONTHS[month]} ${day}, ${year}`
    if (!withTime) return date
    return `${date}, ${hours % 12 || 12}:${minutes} ${hours < 12 ? 'AM' : 'PM'}`
  }
  if (locale === 'zh-CN') {
    const date = `${year}年${month + 1}月${day}日`
    return withTime ? `${date} ${pad2(hours)}:${minutes}` : date
  }
  return null
}

// Making a formatter costs about a millisecond, a grid of 100 cards asks for
// two hundred: one is kept per language and form.
const formatters = new Map<string, Intl.DateTimeFormat>()

function dateFormatter(locale: string, withTime: boolean): Intl.DateTimeFormat {
  const key = `${withTime ? 't' : 'd'}:${locale}`
  let f = formatters.get(key)
  if (!f) {
    f = new Intl.DateTimeFormat(locale, withTime ? { dateStyle: 'medium', timeStyle: 'short' } : { dateStyle: 'medium' })
    formatters.set(key, f)
  }
  return f
}

function formatTimestamp(text: string | null | undefined, locale: string, withTime: boolean): string {
  const d = parseTimestamp(text)
  if (!d) return ''
  return ownDate(d, locale, withTime) ?? dateFormatter(locale, withTime).format(d)
}

export function formatDateTime(text: string | null | undefined, locale: string): string {
  return formatTimestamp(text, locale, true)
}

export function formatDate(text: string | null | undefined, locale: string): string {
  return formatTimestamp(text, locale, false)
}

// A try-on record keeps its style choices as JSON text.
export function parseStyleOptions(text: string | null | undefined): Selection {
  if (!text) return {}
  try {
    const v: unknown = JSON.parse(text)
    if (!v || typeof v !== 'object' || Array.isArray(v)) return {}
    const out: Selection = {}
    for (const [k, val] of Object.entries(v as Record<string, unknown>)) {
      if (typeof val === 'string' && val !== '') out[k] = val
    }
    return out
  } catch {
    return {}
  }
}

// Drops categories without a choice and choices that the table doesn't know.
export function cleanSelection(sel: Selection, table?: Record<string, Record<string, string>>): Selection {
  const out: Selection = {}
  for (const [k, v] of Object.entries(sel)) {
    if (!v) continue
    if (table && !(table[k] && v in table[k])) continue
    out[k] = v
  }
  return out
}

// A five-field description turned into one composition prompt.
const PROMPT_ORDER: (keyof CompositionFields)[] = ['environment', 'lighting', 'photography', 'pose', 'expression']

export function compositionPromptFrom(fields: Partial<CompositionFields>): string {
  return PROMPT_ORDER.map((k) => (fields[k] ?? '').trim())
    .filter((s) => s !== '')
    .join(', ')
}

export function hasAnyField(fields: Partial<CompositionFields>): boolean {
  return COMPOSITION_FIELDS.some((k) => (fields[k] ?? '').trim() !== '')
}

export function slug(text: string, max = 40): string {
  const s = text
    .normalize('NFKD')
    .replace(/[\u0300-\u036f]/g, '')
    .toLowerCase()
    .replace(/[^\p{L}\p{N}]+/gu, '-')
    .replace(/^-+|-+$/g, '')
  return s.slice(0, max).replace(/-+$/g, '')
}

// The wished file name for saving a try-on picture to a folder.
export function tryOnFileName(item: Pick<GalleryItem, 'id' | 'result_url' | 'model' | 'clothing'>): string {
  const parts = [item.clothing?.name, item.model?.name].map((n) => slug(stripImageExtension(n ?? ''), 24)).filter((s) => s)
  const stem = ['fitloom', String(item.id), ...parts].join('-')
  return `${stem}.${resultExtension(item.result_url)}`
}

const PICTURE_EXTENSION = /\.(png|jpe?g|jfif|webp|gif|bmp|tiff?|heic|heif|avif)$/i

// Uploaded records are named after their files; "dress.jpg" reads as "dress".
function stripImageExtension(name: string): string {
  return name.replace(PICTURE_EXTENSION, '')
}

// A record's name as shown: trimmed, without a picture file's extension
// (a name that is only an extension stays as it is).
export function shownName(name: string | null | undefined): string {
  const n = (name ?? '').trim()
  return stripImageExtension(n).trim() || n
}

export function libraryFileName(kind: 'models' | 'clothing', item: { id: number; name: string; image_url: string }): string {
  const s = slug(stripImageExtension(item.name), 32)
  const stem = [kind === 'models' ? 'model' : 'garment', String(item.id), s].filter((x) => x).join('-')
  return `${stem}.${resultExtension(item.image_url)}`
}

function resultExtension(url: string | null | undefined): string {
  if (!url) return 'jpg'
  const path = url.split('?')[0].split('#')[0]
  const ext = extensionOf(path.slice(path.lastIndexOf('/') + 1))
  return ['jpg', 'jpeg', 'png', 'webp'].includes(ext) ? ext : 'jpg'
}

export function clamp(n: number, lo: number, hi: number): number {
  return Math.max(lo, Math.min(hi, n))
}

export function pageCount(total: number, pageSize: number): number {
  return Math.max(1, Math.ceil(total / Math.max(1, pageSize)))
}

// Reads a file into a data URL, the form in which the analysis routes accept a photo.
export function fileToDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader()
    r.onload = () => resolve(String(r.result))
    r.onerror = () => reject(r.error ?? new Error('read failed'))
    r.readAsDataURL(file)
  })
}
