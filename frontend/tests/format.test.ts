import { describe, expect, it } from 'vitest'
import {
  cleanSelection,
  compositionPromptFrom,
  formatDate,
  formatDateTime,
  parseStyleOptions,
  parseTimestamp,
  planUpload,
  progressPercent,
  slug,
  tryOnFileName,
  UPLOAD_BUDGET_BYTES,
} from '../src/lib/format'
import { styleLine } from '../src/lib/names'

const MB = 1024 * 1024
const f = (name: string, size = MB) => ({ name, size })
const names = (batches: { name: string }[][]) => batches.map((b) => b.map((x) => x.name))

describe('planUpload', () => {
  it('puts all model photos into one request when they fit', () => {
    const plan = planUpload([f('a.jpg'), f('b.PNG'), f('c.webp')], Infinity)
    expect(names(plan.batches)).toEqual([['a.jpg', 'b.PNG', 'c.webp']])
  })

  it('sends garments one per request', () => {
    const plan = planUpload([f('a.jpg'), f('b.jpeg')], 1)
    expect(names(plan.batches)).toEqual([['a.jpg'], ['b.jpeg']])
  })

  it('sets refused files aside before anything is sent, so no request is refused halfway', () => {
    const plan = planUpload([f('a.jpg'), f('notes.txt'), f('b.gif'), f('noext'), f('c.png')], Infinity)
    expect(names(plan.batches)).toEqual([['a.jpg', 'c.png']])
    expect(plan.wrongType.map((x) => x.name)).toEqual(['notes.txt', 'b.gif', 'noext'])
  })

  it('splits a large selection so that no request exceeds the body limit', () => {
    const files = [f('1.jpg', 8 * MB), f('2.jpg', 8 * MB), f('3.jpg', 8 * MB), f('4.jpg', 1 * MB)]
    const plan = planUpload(files, Infinity)
    expect(names(plan.batches)).toEqual([['1.jpg', '2.jpg'], ['3.jpg', '4.jpg']])
    for (const b of plan.batches) expect(b.reduce((n, x) => n + x.size, 0)).toBeLessThanOrEqual(UPLOAD_BUDGET_BYTES)
  })

  it('refuses a single file that no request could carry', () => {
    const plan = planUpload([f('huge.jpg', 21 * MB), f('ok.jpg')], Infinity)
    expect(plan.tooLarge.map((x) => x.name)).toEqual(['huge.jpg'])
    expect(names(plan.batches)).toEqual([['ok.jpg']])
  })
})

describe('progressPercent', () => {
  it.each([
    [40, 40],
    [0, 0],
    [100, 100],
    [0.35, 35],
    [0.999, 100],
    ['55', 55],
    ['12.6%', 13],
    [250, 100],
    [-3, 0],
    [null, null],
    [undefined, null],
    ['', null],
    ['soon', null],
    [Number.NaN, null],
    [{}, null],
  ])('%j reads as %j', (input, expected) => {
    expect(progressPercent(input)).toBe(expected)
  })
})

describe('parseTimestamp', () => {
  it('reads server times as UTC', () => {
    expect(parseTimestamp('2025-03-01T14:05:09')?.toISOString()).toBe('2025-03-01T14:05:09.000Z')
    expect(parseTimestamp('2025-03-01T14:05:09.048213')?.getUTCMilliseconds()).toBe(48)
  })
  it('keeps an explicit zone and rejects rubbish', () => {
    expect(parseTimestamp('2025-03-01T14:05:09+02:00')?.toISOString()).toBe('2025-03-01T12:05:09.000Z')
    expect(parseTimestamp('yesterday')).toBeNull()
    expect(parseTimestamp(null)).toBeNull()
  })
})

describe('dates', () => {
  // A server text for a moment of this machine's local time.
  const at = (y: number, m: number, d: number, h: number, min: number) => new Date(y, m - 1, d, h, min).toISOString()

  it.each([
    [at(2026, 12, 19, 23, 22), 'Dec 19, 2026, 11:22 PM', 'Dec 19, 2026', '2026年12月19日 23:22', '2026年12月19日'],
    [at(2026, 1, 1, 0, 5), 'Jan 1, 2026, 12:05 AM', 'Jan 1, 2026', '2026年1月1日 00:05', '2026年1月1日'],
    [at(2026, 5, 9, 12, 0), 'May 9, 2026, 12:00 PM', 'May 9, 2026', '2026年5月9日 12:00', '2026年5月9日'],
    [at(2025, 7, 31, 9, 7), 'Jul 31, 2025, 9:07 AM', 'Jul 31, 2025', '2025年7月31日 09:07', '2025年7月31日'],
  ])('writes %s in both languages', (text, enTime, enDate, zhTime, zhDate) => {
    expect(formatDateTime(text, 'en')).toBe(enTime)
    expect(formatDate(text, 'en')).toBe(enDate)
    expect(formatDateTime(text, 'zh-CN')).toBe(zhTime)
    expect(formatDate(text, 'zh-CN')).toBe(zhDate)
  })

  it("writes what the platform's formatter writes, at every hour and month", () => {
    const forms = [
      { withTime: true, own: formatDateTime, options: { dateStyle: 'medium', timeStyle: 'short' } as const },
      { withTime: false, own: formatDate, options: { dateStyle: 'medium' } as const },
    ]
    for (const locale of ['en', 'zh-CN']) {
      for (const { own, options } of forms) {
        const platform = new Intl.DateTimeFormat(locale, options)
        for (let i = 0; i < 24 * 12; i++) {
          const d = new Date(2020 + (i % 7), i % 12, 1 + ((i * 7) % 28), i % 24, (i * 13) % 60)
          expect(own(d.toISOString(), locale)).toBe(platform.format(d))
        }
      }
    }
  })

  it('leaves other languages, far years and rubbish to the platform or to nothing', () => {
    expect(formatDate('2025-03-01T14:05:09', 'de')).toBe(new Intl.DateTimeFormat('de', { dateStyle: 'medium' }).format(new Date('2025-03-01T14:05:09Z')))
    expect(formatDate('0999-03-01T14:05:09', 'en')).toBe(new Intl.DateTimeFormat('en', { dateStyle: 'medium' }).format(new Date('0999-03-01T14:05:09Z')))
    expect(formatDateTime('not a time', 'en')).toBe('')
    expect(formatDateTime(null, 'zh-CN')).toBe('')
  })
})

describe('style options', () => {
  it('reads the stored JSON text and ignores what is not a choice', () => {
    expect(parseStyleOptions('{"photography": "Editorial", "pose": "Walking", "x": 3, "tone": ""}')).toEqual({
      photography: 'Editorial',
      pose: 'Walking',
    })
    expect(parseStyleOptions('{}')).toEqual({})
    expect(parseStyleOptions('not json')).toEqual({})
    expect(parseStyleOptions('[1,2]')).toEqual({})
    expect(parseStyleOptions(null)).toEqual({})
  })

  it('drops empty categories and, with a table, unknown labels', () => {
    const table = { pose: { Walking: 'walking forward' }, tone: { 'Film Grain': 'grain' } }
    expect(cleanSelection({ pose: 'Walking', tone: '', lighting: 'Backlit' })).toEqual({ pose: 'Walking', lighting: 'Backlit' })
    expect(cleanSelection({ pose: 'Walking', tone: 'Sepia', lighting: 'Backlit' }, table)).toEqual({ pose: 'Walking' })
  })

  it('sums up the choices in one line: the first two, then how many more', () => {
    const cases: [string | null, string][] = [
      [null, ''],
      ['{}', ''],
      ['{"photography": "Editorial"}', 'Editorial'],
      ['{"photography": "Editorial", "pose": "Walking"}', 'Editorial · Walking'],
      ['{"photography": "Editorial", "pose": "Walking", "tone": "Film Grain", "lighting": "Backlit"}', 'Editorial · Walking +2'],
    ]
    for (const [stored, line] of cases) expect(styleLine(stored)).toBe(line)
  })
})

describe('compositionPromptFrom', () => {
  it('joins the filled fields in a fixed order', () => {
    expect(
      compositionPromptFrom({
        pose: 'walking towards the camera',
        environment: 'rooftop at dusk',
        expression: '  ',
        lighting: 'warm backlight',
        photography: null,
      }),
    ).toBe('rooftop at dusk, warm backlight, walking towards the camera')
    expect(compositionPromptFrom({})).toBe('')
  })
})

describe('file names', () => {
  it('slugs names, keeping letters of any script', () => {
    expect(slug('Élodie  Summer/Dress #2')).toBe('elodie-summer-dress-2')
    expect(slug('红色 连衣裙')).toBe('红色-连衣裙')
    expect(slug('***')).toBe('')
  })

  it('names a saved try-on after its records and keeps the result extension', () => {
    const model = { name: 'Anna' } as never
    const clothing = { name: 'Silk Dress.JPG' } as never
    expect(tryOnFileName({ id: 7, result_url: '/uploads/generated/ab.jpg', model, clothing })).toBe('fitloom-7-silk-dress-anna.jpg')
    expect(tryOnFileName({ id: 8, result_url: 'https://cdn.example/x/y.png?sig=1', model: null, clothing: null })).toBe('fitloom-8.png')
    expect(tryOnFileName({ id: 9, result_url: 'https://cdn.example/x/y', model: null, clothing: null })).toBe('fitloom-9.jpg')
  })
})
