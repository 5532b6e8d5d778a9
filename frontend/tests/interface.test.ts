import { describe, expect, it } from 'vitest'
import { shownName } from '../src/lib/format'
import { nextIndex } from '../src/lib/roving'
import { carriesKey, changedSettings, keyringOutcome } from '../src/lib/settingsSave'
import { draftFrom, keyNamedIn, openSettings, settingsFocusWanted } from '../src/lib/store'
import { route } from '../src/lib/router'
import { resolvedTheme } from '../src/lib/theme'
import type { Settings } from '../src/lib/types'

describe('draftFrom', () => {
  it('takes a stored draft member by member and leaves what does not fit at its default', () => {
    const rec = { id: 3, name: 'Mei', image_url: '/uploads/models/a.jpg', status: 'ready' }
    const d = draftFrom({
      mode: 'many-models',
      modelIds: [3, 4],
      garmentIds: [0, 'x'],
      styles: { pose: 'Walking' },
      composition: 'rooftop',
      extra: { models: [rec], clothing: [{ id: 'bad' }] },
    })
    expect(d).toEqual({
      mode: 'many-models',
      modelIds: [3, 4],
      garmentIds: [],
      styles: { pose: 'Walking' },
      composition: 'rooftop',
      extra: { models: [rec], clothing: [] },
    })
    for (const junk of [null, 'text', 42, [], { mode: 'party', styles: { pose: 1 } }]) {
      expect(draftFrom(junk)).toEqual({ mode: 'single', modelIds: [], garmentIds: [], styles: {}, composition: '', extra: { models: [], clothing: [] } })
    }
  })
})

describe('nextIndex', () => {
  it('moves by one along a row, by a row across, and stops at the ends', () => {
    const cases: [string, number, number][] = [
      ['ArrowRight', 0, 1],
      ['ArrowRight', 9, 9],
      ['ArrowLeft', 0, 0],
      ['ArrowDown', 1, 5],
      ['ArrowDown', 7, 7], // no row below in that column
      ['ArrowUp', 5, 1],
      ['ArrowUp', 2, 2],
      ['Home', 6, 0],
      ['End', 2, 9],
      ['a', 2, -1],
    ]
    for (const [key, from, to] of cases) expect(nextIndex(key, from, 10, 4), `${key} from ${from}`).toBe(to)
    // A single column: up and down move by one.
    expect(nextIndex('ArrowDown', 2, 10, 1)).toBe(3)
    expect(nextIndex('ArrowUp', 2, 10, 1)).toBe(1)
  })
})

describe('shownName', () => {
  it('drops a picture file extension and nothing else', () => {
    const cases: [string | null, string][] = [
      ['red-tee.png', 'red-tee'],
      ['  Mei.JPEG ', 'Mei'],
      ['photo.webp', 'photo'],
      ['v1.2 final', 'v1.2 final'],
      ['notes.txt', 'notes.txt'],
      ['.png', '.png'],
      [null, ''],
    ]
    for (const [name, shown] of cases) expect(shownName(name), String(name)).toBe(shown)
  })
})

describe('resolvedTheme', () => {
  it('follows the system only when asked to', () => {
    expect(resolvedTheme('system', true)).toBe('dark')
    expect(resolvedTheme('system', false)).toBe('light')
    expect(resolvedTheme('light', true)).toBe('light')
    expect(resolvedTheme('dark', false)).toBe('dark')
  })
})

describe('saving settings', () => {
  const stored: Settings = { pictova_api_key: 'pv-1', openrouter_api_key: '', openrouter_model: 'm', openrouter_base_url: 'https://g/v1', locale: 'en' }
  const form = { pictova_api_key: 'pv-1', openrouter_api_key: '', openrouter_model: 'm', openrouter_base_url: 'https://g/v1' }

  it('sends only what changed, so that a save without a new key leaves the keyring alone', () => {
    expect(changedSettings({ ...form, openrouter_model: ' m2 ' }, stored)).toEqual({ openrouter_model: 'm2' })
    expect(carriesKey(changedSettings({ ...form, openrouter_model: 'm2' }, stored))).toBe(false)
    expect(changedSettings({ ...form, pictova_api_key: 'pv-2' }, stored)).toEqual({ pictova_api_key: 'pv-2' })
    // Nothing changed, or nothing known: everything.
    expect(changedSettings(form, stored)).toEqual(form)
    expect(changedSettings(form, null)).toEqual(form)
  })

  it('tells, after the keyring refused a key, which keys and whether the other settings were kept', () => {
    const body = { pictova_api_key: 'pv-2', openrouter_model: 'm2', openrouter_base_url: 'https://h/v1' }
    expect(keyringOutcome(body, stored)).toEqual({ keysSent: ['pictova_api_key'], keysNotSaved: ['pictova_api_key'], others: 'lost' })
    expect(keyringOutcome(body, { ...stored, openrouter_model: 'm2', openrouter_base_url: 'https://h/v1' }).others).toBe('kept')
    expect(keyringOutcome(body, { ...stored, openrouter_model: 'm2' }).others).toBe('partly')
    expect(keyringOutcome({ openrouter_api_key: 'or-2', pictova_api_key: 'pv-2' }, { ...stored, pictova_api_key: 'pv-2' })).toEqual({
      keysSent: ['pictova_api_key', 'openrouter_api_key'],
      keysNotSaved: ['openrouter_api_key'],
      others: 'none',
    })
    expect(keyringOutcome(body, null)).toEqual({ keysSent: ['pictova_api_key'], keysNotSaved: ['pictova_api_key'], others: 'unknown' })
  })
})

describe('the way from a notice to Settings', () => {
  // The server's own messages, as the notices and the banner show them.
  it.each([
    ['Pictova API is not configured. Please set API Key in Settings.', 'pictova'],
    ['OpenRouter API key is not configured', 'openrouter'],
    ['Pictova API returned HTTP 401', 'pictova'],
    ['A service is not configured yet.', 'any'],
  ])('%s puts the focus on the %s key', (message, wanted) => {
    openSettings(keyNamedIn(message))
    expect(settingsFocusWanted.value).toBe(wanted)
    expect(route.view).toBe('settings')
  })

  it('takes the click event of a button for no key named', () => {
    openSettings(new Event('click'))
    expect(settingsFocusWanted.value).toBe('any')
  })
})
