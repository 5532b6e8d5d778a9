// Follows every unfinished record (generated models and garments, try-ons)
// through its poll route, keeps its latest progress for the cards, and tells
// the views when a record changes. On start it picks up the records that a
// previous session left unfinished.
import { reactive, watch } from 'vue'
import { ApiError, library, tryon } from './api'
import { progressPercent, shownName } from './format'
import { serverMessage, statusLabel, t } from './i18n'
import { PollManager } from './poller'
import { openDetail } from './detail'
import { forgetRecord } from './retries'
import { isObject, loadStored, saveStored } from './stored'
import { configNotice, errorText, keyRefusedBy, noteConfigRequired, reportError } from './store'
import { showToast } from './toasts'
import type { GalleryItem, LibraryItem, LibraryKind, TryOnRecord } from './types'

export type TaskKind = LibraryKind | 'tryon'

export interface LiveTask {
  kind: TaskKind
  id: number
  status: string
  progress: number | null
  error: string | null
  failures: number
}

export const live = reactive<Record<string, LiveTask>>({})

export function taskKey(kind: TaskKind, id: number): string {
  return `${kind}:${id}`
}

export function liveTask(kind: TaskKind, id: number): LiveTask | undefined {
  return live[taskKey(kind, id)]
}

export const LIBRARY_FINAL = new Set(['ready', 'failed'])
export const TRYON_FINAL = new Set(['done', 'failed'])

export function isLibraryUnfinished(r: Pick<LibraryItem, 'status' | 'flux_task_id'>): boolean {
  return r.status === 'generating' && !!r.flux_task_id
}

export function isTryOnUnfinished(r: Pick<TryOnRecord, 'status'>): boolean {
  return !TRYON_FINAL.has(r.status)
}

type RecordEvent =
  | { kind: LibraryKind; record: LibraryItem }
  | { kind: 'tryon'; record: TryOnRecord }
  | { kind: 'tryon-added'; record: GalleryItem }

const listeners = new Set<(ev: RecordEvent) => void>()

export function onRecord(cb: (ev: RecordEvent) => void): () => void {
  listeners.add(cb)
  return () => listeners.delete(cb)
}

function emit(ev: RecordEvent) {
  for (const cb of listeners) {
    try {
      cb(ev)
    } catch (e) {
      console.error(e)
    }
  }
}

export const poller = new PollManager()

// The Tasks panel: try-on tasks started here or resumed at start, newest
// first. Finished and failed ones stay, across reloads and restarts, until the
// user clears them.
const QUEUE_KEY = 'fitloom.tasks'
export const QUEUE_LIMIT = 30

function isQueue(v: unknown): v is GalleryItem[] {
  return Array.isArray(v) && v.every((x) => isObject(x) && Number.isInteger(x.id) && typeof x.status === 'string' && typeof x.flux_task_id === 'string')
}

export const tryOnQueue = reactive<GalleryItem[]>(loadStored(QUEUE_KEY, [], isQueue).slice(0, QUEUE_LIMIT))
// The try-ons put in the panel by this session.
const trackedHere = new Set<number>()

watch(tryOnQueue, () => saveStored(QUEUE_KEY, tryOnQueue.slice(0, QUEUE_LIMIT)), { deep: true })

// Clears the finished and failed tasks from the panel; running ones stay.
export function clearFinishedTasks(): void {
  const running = tryOnQueue.filter((q) => !TRYON_FINAL.has(q.status))
  tryOnQueue.splice(0, tryOnQueue.length, ...running)
}

export function finishedTaskCount(): number {
  return tryOnQueue.filter((q) => TRYON_FINAL.has(q.status)).length
}

// Brings the remembered tasks up to date with the gallery: records deleted
// meanwhile leave the panel, the others take their current state.
// Tasks this session put in the panel are current already (the view that
// showed them, or their polls, keep them so): without any other there is
// nothing to bring up to date.
async function refreshQueue(): Promise<void> {
  if (tryOnQueue.every((q) => trackedHere.has(q.id))) return
  const page = await tryon.gallery({ page: 1, page_size: 100 })
  const fresh = new Map(page.list.map((r) => [r.id, r]))
  const oldestListed = page.list.length ? Math.min(...page.list.map((r) => r.id)) : Number.POSITIVE_INFINITY
  const complete = page.list.length >= page.total
  for (let i = tryOnQueue.length - 1; i >= 0; i--) {
    const q = tryOnQueue[i]
    const r = fresh.get(q.id)
    if (r) tryOnQueue[i] = { ...q, ...r }
    else if (complete || q.id >= oldestListed) tryOnQueue.splice(i, 1)
  }
}

function updateQueue(record: TryOnRecord) {
  const i = tryOnQueue.findIndex((q) => q.id === record.id)
  if (i >= 0) tryOnQueue[i] = { ...tryOnQueue[i], ...stripPollFields(record) }
}

function stripPollFields<T extends { progress?: unknown; api_status?: string }>(r: T): T {
  const { progress: _p, api_status: _a, ...rest } = r
  void _p
  void _a
  return rest as T
}

function pollErrorHandler(key: string) {
  return (error: unknown, failures: number): 'stop' | void => {
    const task = live[key]
    if (error instanceof ApiError && error.status === 404) {
      // The record was deleted meanwhile.
      delete live[key]
      return 'stop'
    }
    if (task) {
      task.failures = failures
      task.error = errorText(error)
    }
    if (error instanceof ApiError && error.configRequired) {
      // The banner is enough for all tasks waiting on the same settings, and
      // one task at a time asks again until they are saved (pokeAll).
      poller.hold()
      if (configNotice.value === null) noteConfigRequired(error)
      return
    }
    if (keyRefusedBy(error) === 'pictova') {
      // The service turns the key down for every task alike: asking for each
      // would only send it to the service again and again. One notice (with
      // the way to Settings), then one task at a time, as above.
      const first = !poller.isHeld
      poller.hold()
      if (first) reportError(error, 'task.pollFailed')
      return
    }
    if (failures === 1) reportError(error, 'task.pollFailed', undefined, { transient: true })
  }
}

export function trackLibrary(kind: LibraryKind, record: LibraryItem): void {
  if (!isLibraryUnfinished(record)) return
  const key = taskKey(kind, record.id)
  if (!live[key]) {
    live[key] = { kind, id: record.id, status: record.status, progress: null, error: null, failures: 0 }
  }
  poller.add<LibraryItem>({
    key,
    fetch: () => library.poll(kind, record.id),
    isFinal: (r) => LIBRARY_FINAL.has(r.status),
    onResult: (r) => {
      const task = live[key]
      if (task) {
        task.status = r.status
        task.error = null
        task.failures = 0
        const p = progressPercent(r.progress)
        if (p !== null) task.progress = p
      }
      emit({ kind, record: stripPollFields(r) })
      if (LIBRARY_FINAL.has(r.status)) {
        delete live[key]
        const what = () => (kind === 'models' ? t('task.model') : t('task.garment'))
        const name = shownName(r.name) || `#${r.id}`
        if (r.status === 'ready') {
          showToast({ tone: 'success', title: () => t('task.libraryReady', { what: what(), name }) })
        } else {
          showToast({ tone: 'error', title: () => t('task.libraryFailed', { what: what(), name }) })
        }
      }
    },
    onError: pollErrorHandler(key),
    onDone: () => {
      delete live[key]
    },
  })
}

// `inPanel` false: followed, but not put in the Tasks panel (which keeps only
// the newest QUEUE_LIMIT).
export function trackTryOn(record: TryOnRecord | GalleryItem, context?: Partial<GalleryItem>, inPanel = true): void {
  if (!isTryOnUnfinished(record)) return
  const key = taskKey('tryon', record.id)
  if (!live[key]) {
    live[key] = { kind: 'tryon', id: record.id, status: record.status, progress: null, error: null, failures: 0 }
  }
  if (inPanel && !tryOnQueue.some((q) => q.id === record.id)) {
    const base = stripPollFields(record as GalleryItem)
    const item: GalleryItem = {
      ...base,
      model: base.model ?? context?.model ?? null,
      clothing: base.clothing ?? context?.clothing ?? null,
    }
    tryOnQueue.unshift(item)
    trackedHere.add(item.id)
    if (tryOnQueue.length > QUEUE_LIMIT) tryOnQueue.splice(QUEUE_LIMIT)
  }
  poller.add<TryOnRecord>({
    key,
    fetch: () => tryon.poll(record.flux_task_id),
    isFinal: (r) => TRYON_FINAL.has(r.status),
    onResult: (r) => {
      const task = live[key]
      if (task) {
        task.status = r.status
        task.error = null
        task.failures = 0
        const p = progressPercent(r.progress)
        if (p !== null) task.progress = p
      }
      const clean = stripPollFields(r)
      updateQueue(clean)
      emit({ kind: 'tryon', record: clean })
      if (TRYON_FINAL.has(r.status)) {
        delete live[key]
        if (r.status === 'done') showToast({ tone: 'success', title: () => t('task.tryOnDone') })
        else
          showToast({
            tone: 'error',
            title: () => t('task.tryOnFailed'),
            detail: () => (r.error_message ? serverMessage(r.error_message) : statusLabel(r.status)),
            action: { label: () => t('task.openFailed'), run: () => openTask(r.id) },
          })
      }
    },
    onError: pollErrorHandler(key),
    onDone: () => {
      delete live[key]
    },
  })
}

// Opens a task of the queue in the detail view.
function openTask(id: number): void {
  const i = tryOnQueue.findIndex((q) => q.id === id)
  if (i >= 0) openDetail(tryOnQueue, i)
}

export function announceTryOn(item: GalleryItem): void {
  emit({ kind: 'tryon-added', record: item })
}

export function untrack(kind: TaskKind, id: number): void {
  const key = taskKey(kind, id)
  poller.remove(key)
  delete live[key]
  if (kind === 'tryon') {
    const i = tryOnQueue.findIndex((q) => q.id === id)
    if (i >= 0) tryOnQueue.splice(i, 1)
    forgetRecord(id)
  }
}

export function runningCount(): number {
  return Object.keys(live).length
}

// Picks up unfinished records after a reload or a restart of the program.
export async function resumeUnfinished(): Promise<void> {
  const jobs: Promise<void>[] = [refreshQueue()]
  for (const kind of ['models', 'clothing'] as const) {
    jobs.push(
      collect((page) => library.list(kind, { status: 'generating', page, page_size: 100 })).then((items) => {
        for (const r of items) trackLibrary(kind, r)
      }),
    )
  }
  for (const status of ['pending', 'generating']) {
    jobs.push(
      collect((page) => tryon.gallery({ status, page, page_size: 100 })).then((items) => {
        // Oldest first, so that the queue ends newest first. Past the newest
        // QUEUE_LIMIT of a status none can be among the newest of all: they
        // skip the panel (moving its reactive list by one for each of
        // hundreds of records took a seventh of a second).
        const newest = new Set(items.slice(0, QUEUE_LIMIT))
        for (const r of [...items].reverse()) trackTryOn(r, r, newest.has(r))
      }),
    )
  }
  const results = await Promise.allSettled(jobs)
  const failed = results.find((r) => r.status === 'rejected') as PromiseRejectedResult | undefined
  if (failed) reportError(failed.reason, 'task.resumeFailed')
}

async function collect<T>(fetchPage: (page: number) => Promise<{ list: T[]; total: number }>): Promise<T[]> {
  const out: T[] = []
  for (let page = 1; page <= 10; page++) {
    const p = await fetchPage(page)
    out.push(...p.list)
    if (p.list.length === 0 || out.length >= p.total) break
  }
  return out
}
