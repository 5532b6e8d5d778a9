import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { backoffDelay, PollManager } from '../src/lib/poller'

// A task that reports the given answers in turn; an Error entry is a failed poll.
function scripted<T>(answers: (T | Error)[]) {
  let i = 0
  const calls: number[] = []
  const fetch = vi.fn(async () => {
    calls.push(Date.now())
    const a = answers[Math.min(i++, answers.length - 1)]
    if (a instanceof Error) throw a
    return a
  })
  return { fetch, calls }
}

describe('PollManager', () => {
  beforeEach(() => {
    vi.useFakeTimers()
    vi.setSystemTime(0)
  })
  afterEach(() => vi.useRealTimers())

  it('polls every interval until the answer is final, then stops', async () => {
    const pm = new PollManager({ minGap: 0, interval: 2000 })
    const { fetch, calls } = scripted(['pending', 'generating', 'done', 'never'])
    const results: string[] = []
    const onDone = vi.fn()
    pm.add({ key: 'a', fetch, isFinal: (r) => r === 'done', onResult: (r) => results.push(r), onDone })

    await vi.advanceTimersByTimeAsync(0)
    await vi.advanceTimersByTimeAsync(2000)
    await vi.advanceTimersByTimeAsync(2000)
    await vi.advanceTimersByTimeAsync(20000)

    expect(results).toEqual(['pending', 'generating', 'done'])
    expect(calls).toEqual([0, 2000, 4000])
    expect(onDone).toHaveBeenCalledWith('final')
    expect(pm.has('a')).toBe(false)
  })

  it('backs off exponentially on errors up to the cap and returns to the interval after a good answer', async () => {
    const pm = new PollManager({ minGap: 0, interval: 2000, maxDelay: 30000 })
    const e = new Error('down')
    const { fetch, calls } = scripted<string>([e, e, e, e, e, 'pending', 'done'])
    const errors: [number, number][] = []
    pm.add({
      key: 'b',
      fetch,
      isFinal: (r) => r === 'done',
      onResult: () => {},
      onError: (_err, failures, next) => {
        errors.push([failures, next])
      },
    })
    await vi.advanceTimersByTimeAsync(200000)

    expect(errors).toEqual([
      [1, 4000],
      [2, 8000],
      [3, 16000],
      [4, 30000],
      [5, 30000],
    ])
    const gaps = calls.slice(1).map((t, i) => t - calls[i])
    // 5 failures, then the good answer, then the next regular poll.
    expect(gaps).toEqual([4000, 8000, 16000, 30000, 30000, 2000])
    expect(pm.has('b')).toBe(false)
  })

  it('never has two requests of one job in flight, however slow the answer', async () => {
    const pm = new PollManager({ minGap: 0, interval: 1000 })
    let inFlight = 0
    let maxInFlight = 0
    let n = 0
    pm.add({
      key: 'slow',
      fetch: () =>
        new Promise<number>((resolve) => {
          inFlight++
          maxInFlight = Math.max(maxInFlight, inFlight)
          setTimeout(() => {
            inFlight--
            resolve(++n)
          }, 5000)
        }),
      isFinal: (r) => r >= 3,
      onResult: () => {},
    })
    await vi.advanceTimersByTimeAsync(30000)
    expect(maxInFlight).toBe(1)
    expect(n).toBe(3)
  })

  it('drops a job when its error handler says stop, and ignores a second add of the same key', async () => {
    const pm = new PollManager({ minGap: 0, interval: 1000 })
    const fetch = vi.fn(async () => {
      throw new Error('gone')
    })
    const onDone = vi.fn()
    expect(pm.add({ key: 'x', fetch, isFinal: () => false, onResult: () => {}, onError: () => 'stop', onDone })).toBe(true)
    expect(pm.add({ key: 'x', fetch, isFinal: () => false, onResult: () => {} })).toBe(false)
    await vi.advanceTimersByTimeAsync(10000)
    expect(fetch).toHaveBeenCalledTimes(1)
    expect(onDone).toHaveBeenCalledWith('stopped')
    expect(pm.size).toBe(0)
  })

  it('forgets a removed job, even when its answer arrives afterwards', async () => {
    const pm = new PollManager({ minGap: 0, interval: 1000 })
    const onResult = vi.fn()
    let release: (v: string) => void = () => {}
    pm.add({ key: 'r', fetch: () => new Promise<string>((r) => (release = r)), isFinal: () => false, onResult })
    await vi.advanceTimersByTimeAsync(0)
    pm.remove('r')
    release('late')
    await vi.advanceTimersByTimeAsync(10000)
    expect(onResult).not.toHaveBeenCalled()
    expect(pm.has('r')).toBe(false)
  })

  it('pokeAll asks waiting jobs at once and clears their back-off', async () => {
    const pm = new PollManager({ minGap: 0, interval: 2000, maxDelay: 30000 })
    const { fetch, calls } = scripted<string>([new Error('a'), new Error('b'), new Error('c'), 'pending'])
    pm.add({ key: 'p', fetch, isFinal: () => false, onResult: () => {} })
    await vi.advanceTimersByTimeAsync(0 + 4000 + 8000) // three failures; next wait 16 s
    expect(calls.length).toBe(3)
    pm.pokeAll()
    await vi.advanceTimersByTimeAsync(0)
    expect(calls.length).toBe(4)
    await vi.advanceTimersByTimeAsync(2000)
    expect(calls.length).toBe(5)
    pm.stopAll()
  })

  it('keeps polling other jobs when a result handler throws', async () => {
    const pm = new PollManager({ minGap: 0, interval: 1000 })
    const good = vi.fn(async () => 'x')
    pm.add({ key: 'bad', fetch: async () => 'x', isFinal: () => false, onResult: () => { throw new Error('bug') } })
    pm.add({ key: 'good', fetch: good, isFinal: () => false, onResult: () => {} })
    await vi.advanceTimersByTimeAsync(3000)
    expect(good.mock.calls.length).toBeGreaterThanOrEqual(3)
    expect(pm.has('bad')).toBe(true)
    pm.stopAll()
  })
})

describe('PollManager with many jobs', () => {
  beforeEach(() => {
    vi.useFakeTimers()
    vi.setSystemTime(0)
  })
  afterEach(() => vi.useRealTimers())

  // `n` jobs whose answers take `ms`; counts each job's polls and the most
  // requests out at once.
  function slowJobs(pm: PollManager, n: number, ms: number, fail = (_key: string) => false) {
    const polls = new Map<string, number>()
    let out = 0
    let most = 0
    for (let i = 0; i < n; i++) {
      const key = `job${i}`
      polls.set(key, 0)
      pm.add<string>({
        key,
        fetch: () =>
          new Promise<string>((resolve, reject) => {
            out++
            most = Math.max(most, out)
            polls.set(key, polls.get(key)! + 1)
            setTimeout(() => {
              out--
              if (fail(key)) reject(new Error('down'))
              else resolve('pending')
            }, ms)
          }),
        isFinal: () => false,
        onResult: () => {},
      })
    }
    return { polls, most: () => most, out: () => out }
  }

  it('keeps at most maxInFlight requests out and shares the turns evenly', async () => {
    const pm = new PollManager({ minGap: 0, interval: 2000, maxInFlight: 3 })
    const { polls, most } = slowJobs(pm, 100, 100)
    await vi.advanceTimersByTimeAsync(60000)
    expect(most()).toBe(3)
    expect(pm.inFlight).toBeLessThanOrEqual(3)
    // 100 jobs want more than 3 slots of 100 ms give: the slots stay busy
    // (1800 polls in the minute) and no job is left behind.
    const counts = [...polls.values()]
    expect(counts.reduce((a, b) => a + b, 0)).toBeGreaterThanOrEqual(1790)
    expect(Math.max(...counts) - Math.min(...counts)).toBeLessThanOrEqual(1)
    pm.stopAll()
  })

  it('starts two requests at least minGap apart, however fast the answers, and still shares the turns', async () => {
    const pm = new PollManager({ interval: 2000, maxInFlight: 2, minGap: 250 })
    const starts: number[] = []
    for (let i = 0; i < 400; i++) {
      pm.add<string>({
        key: `job${i}`,
        fetch: async () => {
          starts.push(performance.now())
          return 'pending'
        },
        isFinal: () => false,
        onResult: () => {},
      })
    }
    await vi.advanceTimersByTimeAsync(60000)
    // Four a second, not hundreds: 240 in the minute, each job's turn in order.
    expect(starts.length).toBeGreaterThanOrEqual(239)
    expect(starts.length).toBeLessThanOrEqual(241)
    for (let i = 1; i < starts.length; i++) expect(starts[i] - starts[i - 1]).toBeGreaterThanOrEqual(250)
    pm.stopAll()
  })

  it('keeps the usual interval for a few jobs under the same gap', async () => {
    const pm = new PollManager({ interval: 2000, maxInFlight: 2, minGap: 250 })
    const { polls } = slowJobs(pm, 4, 10)
    await vi.advanceTimersByTimeAsync(10000)
    for (const n of polls.values()) expect(n).toBeGreaterThanOrEqual(4)
    pm.stopAll()
  })

  it('polls at the usual interval when the jobs fit in the slots', async () => {
    const pm = new PollManager({ minGap: 0, interval: 2000, maxInFlight: 2 })
    const { polls } = slowJobs(pm, 4, 10)
    await vi.advanceTimersByTimeAsync(10000)
    // 4 jobs of 10 ms in 2 slots: each still asks about every 2 s.
    for (const n of polls.values()) expect(n).toBeGreaterThanOrEqual(5)
    pm.stopAll()
  })

  it('gives back the slots of failed, removed and waiting jobs', async () => {
    const pm = new PollManager({ minGap: 0, interval: 1000, maxDelay: 1000, maxInFlight: 2 })
    const { polls } = slowJobs(pm, 6, 500, (key) => key === 'job0' || key === 'job1')
    await vi.advanceTimersByTimeAsync(0)
    // job0 and job1 are out, the other four wait in line.
    expect(pm.inFlight).toBe(2)
    pm.remove('job2')
    pm.remove('job3')
    await vi.advanceTimersByTimeAsync(10000)
    expect(polls.get('job2')).toBe(0)
    expect(polls.get('job3')).toBe(0)
    // Failures free their slots: the jobs after them keep their turns.
    expect(polls.get('job4')).toBeGreaterThanOrEqual(5)
    expect(polls.get('job0')).toBeGreaterThanOrEqual(5)
    pm.stopAll()
    expect(pm.size).toBe(0)
    await vi.advanceTimersByTimeAsync(1000)
    expect(pm.inFlight).toBe(0)
    // A job added after everything stopped has a slot at once.
    const fetch = vi.fn(async () => 'x')
    pm.add({ key: 'late', fetch, isFinal: () => true, onResult: () => {} })
    await vi.advanceTimersByTimeAsync(0)
    expect(fetch).toHaveBeenCalledTimes(1)
  })

  it('while held asks one job at a time at the longest wait, until a good answer or pokeAll', async () => {
    const pm = new PollManager({ minGap: 0, interval: 1000, maxDelay: 10000, maxInFlight: 2 })
    let ok = false
    const polls: [string, number][] = []
    for (const key of ['a', 'b', 'c']) {
      pm.add<string>({
        key,
        fetch: async () => {
          polls.push([key, Date.now()])
          if (!ok) throw new Error('not configured')
          return 'pending'
        },
        isFinal: () => false,
        onResult: () => {},
        onError: () => pm.hold(),
      })
    }
    await vi.advanceTimersByTimeAsync(0)
    const wave = polls.length
    await vi.advanceTimersByTimeAsync(40000)
    // After the first answers, one poll each 10 s, the jobs in turn.
    expect(polls.slice(wave).map(([, at]) => at)).toEqual([10000, 20000, 30000, 40000])
    expect(new Set(polls.slice(wave, wave + 3).map(([k]) => k)).size).toBe(3)
    // A good answer lets them all go again at the usual interval.
    ok = true
    await vi.advanceTimersByTimeAsync(10000)
    expect(pm.isHeld).toBe(false)
    const since = polls.length
    await vi.advanceTimersByTimeAsync(3000)
    expect(polls.length - since).toBeGreaterThanOrEqual(6)

    // Held again with every job waiting in line: pokeAll starts them.
    ok = false
    await vi.advanceTimersByTimeAsync(3000)
    expect(pm.isHeld).toBe(true)
    ok = true
    const poked = polls.length
    pm.pokeAll()
    await vi.advanceTimersByTimeAsync(0)
    expect(polls.length - poked).toBe(3)
    pm.stopAll()
  })

  it('pokeAll does not put a waiting job in line twice', async () => {
    const pm = new PollManager({ minGap: 0, interval: 5000, maxInFlight: 1 })
    const { polls } = slowJobs(pm, 3, 1000)
    await vi.advanceTimersByTimeAsync(0)
    pm.pokeAll()
    pm.pokeAll()
    await vi.advanceTimersByTimeAsync(3000)
    expect([...polls.values()]).toEqual([1, 1, 1])
    pm.stopAll()
  })
})

describe('backoffDelay', () => {
  it.each([
    [0, 2000],
    [1, 4000],
    [2, 8000],
    [3, 16000],
    [4, 30000],
    [20, 30000],
  ])('after %i failures waits %i ms', (failures, delay) => {
    expect(backoffDelay(failures)).toBe(delay)
  })
})
