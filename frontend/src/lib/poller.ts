// Polls unfinished tasks. The server advances a task only when it is polled,
// so each job asks again every couple of seconds until its record reaches a
// final state. A failed poll waits longer each time (doubling, up to a cap) and
// the wait returns to normal after the next good answer. Each job has at most
// one request in flight.

export interface PollJob<T> {
  key: string
  fetch: () => Promise<T>
  isFinal: (result: T) => boolean
  onResult: (result: T) => void
  // Called after a failed poll with the number of failures in a row and the
  // delay before the next attempt. Return 'stop' to drop the job.
  onError?: (error: unknown, failures: number, nextDelay: number) => 'stop' | void
  // Called once when the job ends for any reason.
  onDone?: (reason: 'final' | 'stopped' | 'removed') => void
}

export interface PollOptions {
  interval: number
  maxDelay: number
  factor: number
  // Delay before the first request of a new job.
  initialDelay: number
}

export interface Timers {
  setTimeout: (fn: () => void, ms: number) => unknown
  clearTimeout: (handle: unknown) => void
}

const defaultTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
}

export const DEFAULT_POLL_OPTIONS: PollOptions = {
  interval: 2000,
  maxDelay: 30000,
  factor: 2,
  initialDelay: 0,
}

// The wait after `failures` failed polls in a row (0 means the last one worked).
export function backoffDelay(failures: number, opts: PollOptions = DEFAULT_POLL_OPTIONS): number {
  if (failures <= 0) return opts.interval
  const d = opts.interval * Math.pow(opts.factor, failures)
  return Math.min(d, opts.maxDelay)
}

interface Entry<T> {
  job: PollJob<T>
  failures: number
  timer: unknown
  inFlight: boolean
  removed: boolean
}

export class PollManager {
  private readonly opts: PollOptions
  private readonly timers: Timers
  private readonly entries = new Map<string, Entry<any>>()

  constructor(opts: Partial<PollOptions> = {}, timers: Timers = defaultTimers) {
    this.opts = { ...DEFAULT_POLL_OPTIONS, ...opts }
    this.timers = timers
  }

  has(key: string): boolean {
    return this.entries.has(key)
  }

  get size(): number {
    return this.entries.size
  }

  keys(): string[] {
    return [...this.entries.keys()]
  }

  // Adds a job unless one with the same key runs already. Returns whether it was added.
  add<T>(job: PollJob<T>): boolean {
    if (this.entries.has(job.key)) return false
    const entry: Entry<T> = { job, failures: 0, timer: null, inFlight: false, removed: false }
    this.entries.set(job.key, entry)
    this.schedule(entry, this.opts.initialDelay)
    return true
  }

  // Asks at once instead of waiting for the next turn (for example after the
  // user fixed the settings). A request in flight is not duplicated.
  pokeAll(): void {
    for (const entry of this.entries.values()) {
      if (entry.inFlight) continue
      if (entry.timer !== null) this.timers.clearTimeout(entry.timer)
      entry.failures = 0
      this.schedule(entry, 0)
    }
  }

  remove(key: string): void {
    const entry = this.entries.get(key)
    if (!entry) return
    this.finish(entry, 'removed')
  }

  stopAll(): void {
    for (const entry of [...this.entries.values()]) this.finish(entry, 'removed')
  }

  private schedule<T>(entry: Entry<T>, delay: number): void {
    entry.timer = this.timers.setTimeout(() => {
      entry.timer = null
      void this.run(entry)
    }, delay)
  }

  private finish<T>(entry: Entry<T>, reason: 'final' | 'stopped' | 'removed'): void {
    if (entry.removed) return
    entry.removed = true
    if (entry.timer !== null) this.timers.clearTimeout(entry.timer)
    entry.timer = null
    if (this.entries.get(entry.job.key) === entry) this.entries.delete(entry.job.key)
    entry.job.onDone?.(reason)
  }

  private async run<T>(entry: Entry<T>): Promise<void> {
    if (entry.removed) return
    entry.inFlight = true
    let result: T
    try {
      result = await entry.job.fetch()
    } catch (error) {
      entry.inFlight = false
      if (entry.removed) return
      entry.failures += 1
      const delay = backoffDelay(entry.failures, this.opts)
      let verdict: 'stop' | void = undefined
      try {
        verdict = entry.job.onError?.(error, entry.failures, delay)
      } catch {
        /* a faulty handler must not stop the other jobs */
      }
      if (verdict === 'stop') {
        this.finish(entry, 'stopped')
        return
      }
      this.schedule(entry, delay)
      return
    }
    entry.inFlight = false
    if (entry.removed) return
    entry.failures = 0
    let final = false
    try {
      final = entry.job.isFinal(result)
      entry.job.onResult(result)
    } catch {
      /* see above */
    }
    if (final) {
      this.finish(entry, 'final')
      return
    }
    this.schedule(entry, this.opts.interval)
  }
}
