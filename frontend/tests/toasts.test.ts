import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { setLocale, t } from '../src/lib/i18n'
import { dismissAll, durationOf, liftFor, MAX_TOASTS, showToast, SHORT_MS, textOf, toasts, widthBeside } from '../src/lib/toasts'
import { ApiError } from '../src/lib/api'
import { configNotice, keyRefusedBy, reportError, settingsSaved } from '../src/lib/store'

describe('notices', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => {
    dismissAll()
    setLocale('en')
    vi.useRealTimers()
  })

  it('last as long as their kind asks', () => {
    const cases: [Parameters<typeof durationOf>[0], number][] = [
      [{ tone: 'success' }, SHORT_MS],
      [{ tone: 'info' }, SHORT_MS],
      [{ tone: 'warning' }, 8000],
      [{ tone: 'warning', action: { label: 'Open', run: () => {} } }, 0],
      [{ tone: 'error' }, 0],
      [{ tone: 'error', transient: true }, 8000],
    ]
    for (const [input, ms] of cases) expect(durationOf(input), JSON.stringify(input)).toBe(ms)
  })

  it('show at most three, making room by the oldest that would leave anyway', () => {
    showToast({ tone: 'error', title: 'needs you' })
    for (const n of [1, 2, 3]) showToast({ tone: 'success', title: `done ${n}` })
    expect(toasts.length).toBe(MAX_TOASTS)
    expect(toasts.map((x) => textOf(x.title))).toEqual(['needs you', 'done 2', 'done 3'])
    // Only sticky ones left: the oldest goes.
    dismissAll()
    for (const n of [1, 2, 3, 4]) showToast({ tone: 'error', title: `error ${n}` })
    expect(toasts.map((x) => textOf(x.title))).toEqual(['error 2', 'error 3', 'error 4'])
  })

  it('let a success go after about four seconds and keep an error until dismissed', () => {
    showToast({ tone: 'error', title: 'failed' })
    showToast({ tone: 'success', title: 'saved' })
    vi.advanceTimersByTime(SHORT_MS - 1)
    expect(toasts.length).toBe(2)
    vi.advanceTimersByTime(1)
    expect(toasts.map((x) => textOf(x.title))).toEqual(['failed'])
    vi.advanceTimersByTime(60_000)
    expect(toasts.length).toBe(1)
  })

  it('show the same notice twice in a row once', () => {
    showToast({ tone: 'error', title: () => t('task.tryOnFailed'), detail: 'x' })
    showToast({ tone: 'error', title: () => t('task.tryOnFailed'), detail: 'x' })
    expect(toasts.length).toBe(1)
  })

  it('read in the language chosen after they were shown', () => {
    showToast({ tone: 'error', title: () => t('task.tryOnFailed'), action: { label: () => t('task.openFailed'), run: () => {} } })
    expect(textOf(toasts[0].title)).toBe('A try-on failed')
    setLocale('zh-CN')
    expect(textOf(toasts[0].title)).toBe('一个试穿任务失败')
    expect(textOf(toasts[0].action!.label)).toBe('查看')
  })
})

describe('liftFor', () => {
  const column = { left: 944, right: 1260 }
  const box = (left: number, top: number, width: number, height: number) => ({ left, top, width, height, right: left + width })

  it('rises above what must stay clear in its column, and only that', () => {
    expect(liftFor(column, [], 800)).toBe(20)
    // A summary bar left of the column does not lift it.
    expect(liftFor(column, [box(252, 730, 668, 56)], 800)).toBe(20)
    // A full-width one, or a dialog footer under the column, does.
    expect(liftFor(column, [box(252, 730, 1000, 56)], 800)).toBe(82)
    expect(liftFor(column, [box(900, 625, 340, 150), box(252, 730, 1000, 56)], 800)).toBe(187)
    // Hidden or off-screen parts count for nothing.
    expect(liftFor(column, [box(900, 625, 0, 0), box(900, 900, 300, 40)], 800)).toBe(20)
  })
})

describe('a key the service turned down', () => {
  it.each([
    ['Pictova API error: Pictova API returned HTTP 401: {"error":"Invalid API key"}', 'pictova'],
    ['Analysis failed: OpenRouter API returned HTTP 403: forbidden', 'openrouter'],
    ['Pictova API error: Pictova API returned HTTP 500: boom', null],
    ['Pictova API error: Pictova API returned HTTP 4011', null],
  ])('%s', (message, who) => {
    expect(keyRefusedBy(new ApiError(message, 400, null, 'http'))).toBe(who)
  })

  it('leads to Settings, saying why before the service’s own words', () => {
    dismissAll()
    reportError(new ApiError('Pictova API error: Pictova API returned HTTP 401: {"error":"Invalid API key"}', 400, null, 'http'), 'studio.submitFailed')
    const [shown] = toasts
    expect(textOf(shown.detail).split('\n')).toEqual(['The image service turned the API key down: check it in Settings.', 'Pictova API error: Pictova API returned HTTP 401: {"error":"Invalid API key"}'])
    expect(shown.action && textOf(shown.action.label)).toBe('Open Settings')
    reportError(new ApiError('Pictova API error: Pictova API returned HTTP 500: boom', 400, null, 'http'), 'studio.submitFailed')
    expect(toasts[1].action).toBeUndefined()
  })

  it('and the notice of a missing key leave once the settings are saved; other notices stay', () => {
    dismissAll()
    reportError(new ApiError('Pictova API is not configured. Please set API Key in Settings.', 400, 'config_required', 'http'))
    reportError(new ApiError('Pictova API error: Pictova API returned HTTP 401: bad key', 400, null, 'http'), 'studio.submitFailed')
    reportError(new ApiError('Pictova API error: Pictova API returned HTTP 500: boom', 400, null, 'http'), 'studio.submitFailed')
    expect(toasts).toHaveLength(3)
    expect(configNotice.value).not.toBeNull()
    settingsSaved()
    expect(configNotice.value).toBeNull()
    expect(toasts.map((x) => textOf(x.detail))).toEqual(['Pictova API error: Pictova API returned HTTP 500: boom'])
  })
})

describe('widthBeside', () => {
  it.each([
    // viewport, the dialog's right edge, the notices' width
    [1280, 1000, 248],
    [1920, 1320, 316],
    [1024, 872, null],
    [1280, 1028, 220],
    [1280, 1029, null],
  ])('%i wide, a dialog ending at %i: %s', (viewport, right, width) => {
    expect(widthBeside(viewport, right)).toBe(width)
  })
})
