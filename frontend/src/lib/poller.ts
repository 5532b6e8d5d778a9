// Polls unfinished tasks. The server advances a task only when it is polled,
// so each job asks again every couple of seconds until its record reaches a
// final state. A failed poll waits longer each time (doubling, up to a cap) and
// the wait returns to normal after the next good answer. Each job has at most
// one request in flight, and all jobs together at most `maxInFlight`: a job
// whose turn comes while that many are out waits in line, first come first
// served, so a library with hundreds of unfinished records neither takes every
// connection the browser has for the server nor starves any one record. Two
// requests also start at least `minGap` apart: each poll is a request to the
// paid service, and hundreds of records waiting would otherwise be asked as
// fast as the answers come (hundreds a second when they come fast).
//
// While held (the server said it lacks what every poll needs, such as the
// service's key), one job at a time asks, at the longest wait; a good answer
// or pokeAll lets them all go again.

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
  // Requests in flight at once, over all jobs.
  maxInFlight: number
  // Least time between the starts of two requests, over all jobs.
  minGap: number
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
  // Chromium opens 6 connections to a host: the rest stay for the pictures
  // and the views' own requests.
  maxInFlight: 2,
  // At most four polls a second: a few tasks are still asked every couple of
  // seconds, 400 waiting ones each every 100 s or so.
  minGap: 250,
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
  // Due, and waiting for a free request slot.
  waiting: boolean
  removed: boolean
}

export class PollManager {
  private readonly opts: PollOptions
  private readonly timers: Timers
  private readonly entries = new Map<string, Entry<any>>()
  // Due jobs in the order their turn came; an entry removed meanwhile is skipped.
  private readonly line: Entry<any>[] = []
  private running = 0
  private held = false
  private probe: unknown = null
  private lastStart = Number.NEGATIVE_INFINITY
  private gapTimer: unknown = null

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

  // Requests in flight now, over all jobs.
  get inFlight(): number {
    return this.running
  }

  keys(): string[] {
    return [...this.entries.keys()]
  }

  // Adds a job unless one with the same key runs already. Returns whether it was added.
  add<T>(job: PollJob<T>): boolean {
    if (this.entries.has(job.key)) return false
    const entry: Entry<T> = { job, failures: 0, timer: null, inFlight: false, waiting: false, removed: false }
    this.entries.set(job.key, entry)
    this.schedule(entry, this.opts.initialDelay)
    return true
  }

  // Asks at once instead of waiting for the next turn (for example after the
  // user fixed the settings). A request in flight is not duplicated.
  pokeAll(): void {
    this.release()
    for (const entry of this.entries.values()) {
      if (entry.inFlight) continue
      entry.failures = 0
      if (entry.waiting) continue
      if (entry.timer !== null) this.timers.clearTimeout(entry.timer)
      this.schedule(entry, 0)
    }
    this.next()
  }

  // Until a good answer or pokeAll: see above.
  hold(): void {
    this.held = true
  }

  get isHeld(): boolean {
    return this.held
  }

  private release(): void {
    this.held = false
    if (this.probe !== null) this.timers.clearTimeout(this.probe)
    this.probe = null
  }

  remove(key: string): void {
    const entry = this.entries.get(key)
    if (!entry) return
    this.finish(entry, 'removed')
  }

  stopAll(): void {
    for (const entry of [...this.entries.values()]) this.finish(entry, 'removed')
    this.release()
    if (this.gapTimer !== null) this.timers.clearTimeout(this.gapTimer)
    this.gapTimer = null
    this.lastStart = Number.NEGATIVE_INFINITY
  }

  // Whether a request may start now; if not, the line is looked at again
  // when it may.
  private gapPassed(): boolean {
    const now = performance.now()
    const wait = this.lastStart + this.opts.minGap - now
    // (A clock that went back, as a test's may, counts as time passed.)
    if (wait <= 0 || now < this.lastStart) return true
    if (this.gapTimer === null) {
      this.gapTimer = this.timers.setTimeout(() => {
        this.gapTimer = null
        this.next()
      }, wait)
    }
    return false
  }

  private schedule<T>(entry: Entry<T>, delay: number): void {
    entry.timer = this.timers.setTimeout(() => {
      entry.timer = null
      this.due(entry)
    }, delay)
  }

  private due<T>(entry: Entry<T>): void {
    if (entry.removed) return
    if (!this.held && this.running < this.opts.maxInFlight && this.line.length === 0 && this.gapPassed()) {
      void this.run(entry)
      return
    }
    entry.waiting = true
    this.line.push(entry)
    if (this.held) this.next()
  }

  private next(): void {
    if (this.held) {
      if (this.running === 0 && this.probe === null && this.line.length > 0) {
        this.probe = this.timers.setTimeout(() => {
          this.probe = null
          const entry = this.line.shift()
          if (!entry) return
          entry.waiting = false
          void this.run(entry)
        }, this.opts.maxDelay)
      }
      return
    }
    while (this.running < this.opts.maxInFlight && this.line.length > 0 && this.gapPassed()) {
      const entry = this.line.shift()!
      entry.waiting = false
      if (!entry.removed) void this.run(entry)
    }
  }

  private finish<T>(entry: Entry<T>, reason: 'final' | 'stopped' | 'removed'): void {
    if (entry.removed) return
    entry.removed = true
    if (entry.waiting) {
      entry.waiting = false
      this.line.splice(this.line.indexOf(entry), 1)
    }
    if (entry.timer !== null) this.timers.clearTimeout(entry.timer)
    entry.timer = null
    if (this.entries.get(entry.job.key) === entry) this.entries.delete(entry.job.key)
    entry.job.onDone?.(reason)
  }

  private async run<T>(entry: Entry<T>): Promise<void> {
    if (entry.removed) return
    entry.inFlight = true
    this.running++
    this.lastStart = performance.now()
    let result: T
    try {
      result = await entry.job.fetch()
    } catch (error) {
      this.settled(entry)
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
    if (this.held) this.release()
    this.settled(entry)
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

  // The job's request is over: its slot goes to the job that has waited
  // longest (this job's own next turn comes by its timer, later).
  private settled<T>(entry: Entry<T>): void {
    entry.inFlight = false
    this.running--
    this.next()
  }
}
