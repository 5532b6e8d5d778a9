import { afterEach, describe, expect, it } from 'vitest'
import { format, normalizeLocale, presetCategory, presetOption, serverMessage, setLocale, t, tn } from '../src/lib/i18n'
import { en, zhCN } from '../src/lib/messages/index'

const placeholders = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort()

describe('dictionaries', () => {
  it('translate every key, with the same placeholders, and nothing left in English by accident', () => {
    const keys = Object.keys(en) as (keyof typeof en)[]
    expect(Object.keys(zhCN).sort()).toEqual([...keys].sort())
    // Texts that are meant to stay the same in both languages.
    const same = new Set(['settings.modelPlaceholder', 'generate.promptPlaceholderModels', 'generate.promptPlaceholderGarments'])
    for (const k of keys) {
      expect(zhCN[k].trim(), k).not.toBe('')
      expect(placeholders(zhCN[k]), k).toEqual(placeholders(en[k]))
      if (!same.has(k)) expect(zhCN[k], k).not.toBe(en[k])
    }
  })

  it('have both plural forms for every counted text', () => {
    for (const k of Object.keys(en)) {
      if (k.endsWith('_one')) expect(en).toHaveProperty(k.replace(/_one$/, '_other'))
      if (k.endsWith('_other')) expect(en).toHaveProperty(k.replace(/_other$/, '_one'))
    }
  })
})

describe('locale', () => {
  afterEach(() => setLocale('en'))

  it.each([
    ['en', 'en'],
    ['en-GB', 'en'],
    ['zh-CN', 'zh-CN'],
    ['zh_cn', 'zh-CN'],
    ['zh-Hans', 'zh-CN'],
    ['zh', 'zh-CN'],
    ['fr', null],
    ['', null],
    [null, null],
  ])('%j maps to %j', (tag, expected) => {
    expect(normalizeLocale(tag)).toBe(expected)
  })

  it('switches every text at once', () => {
    expect(t('nav.gallery')).toBe('Gallery')
    setLocale('zh-CN')
    expect(t('nav.gallery')).toBe('作品集')
    expect(tn('gallery.count', 3)).toBe('3 张图片')
  })

  it('chooses the plural form and fills placeholders', () => {
    expect(tn('library.count', 1)).toBe('1 item')
    expect(tn('library.count', 0)).toBe('0 items')
    expect(t('pager.of', { page: 2, pages: 5 })).toBe('Page 2 of 5')
    expect(format('{a} and {b}', { a: 1 })).toBe('1 and {b}')
  })

  it('translates preset labels for display only, by category where a label is ambiguous', () => {
    expect(presetOption('ethnicity', 'Black')).toBe('Black')
    setLocale('zh-CN')
    expect(presetOption('ethnicity', 'Black')).toBe('非裔')
    expect(presetOption('color', 'Black')).toBe('黑色')
    expect(presetOption('tone', 'Unknown Label')).toBe('Unknown Label')
    expect(presetCategory('skin_tone')).toBe('肤色')
    expect(presetCategory('new_category')).toBe('New category')
  })

  it('shows known server refusals in Chinese and keeps the detail of prefixed ones', () => {
    expect(serverMessage('Model not found')).toBe('Model not found')
    setLocale('zh-CN')
    expect(serverMessage('Model not found')).toBe('找不到该模特')
    expect(serverMessage('Analysis failed: timeout after 60 s')).toBe('分析失败：timeout after 60 s')
    expect(serverMessage('Something new')).toBe('Something new')
  })
})
