// The language is switched in Settings, applies at once, is stored in the
// `locale` setting and applies again at the next start.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { environment, waitFor } from '../lib/harness.mjs'

describe('the interface language', { timeout: 90000 }, () => {
  let env
  let failed = false

  before(async () => {
    env = await environment()
  })
  after(async () => env?.teardown(failed))

  it('switches at once, is stored, and is used at the next start', async () => {
    try {
      const { page, context, errors } = await env.open({ locale: 'en-US' })
      await page.locator('[data-nav="studio"]', { hasText: 'Studio' }).waitFor()
      await page.click('[data-nav="settings"]')
      await page.click('[data-locale="zh-CN"]')

      // At once, without a reload: navigation, headings and buttons.
      await page.locator('[data-nav="studio"]', { hasText: '工作室' }).waitFor()
      await page.locator('h1', { hasText: '设置' }).waitFor()
      await page.locator('[data-testid="settings-save"]', { hasText: '保存设置' }).waitFor()
      assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN')

      // Stored as soon as the save, sent in the background, is through.
      await waitFor(async () => (await env.server.api('GET', '/api/settings')).body.data.locale === 'zh-CN', { what: 'the stored language' })
      assert.deepEqual(errors.map((e) => e.message), [])
      await context.close()

      // The next start: a new browser profile whose own language is English.
      const second = await env.open({ locale: 'en-US' })
      await second.page.locator('[data-nav="gallery"]', { hasText: '作品集' }).waitFor()
      await second.page.click('[data-nav="models"]')
      await second.page.locator('h1', { hasText: '模特' }).waitFor()
      // Preset labels of the server are shown translated as well.
      await second.page.click('[data-testid="open-generate"]')
      await second.page.locator('[data-category="hair"][data-option="Bun"]', { hasText: '盘发' }).waitFor()
      await second.page.keyboard.press('Escape')

      // And back to English.
      await second.page.click('[data-nav="settings"]')
      await second.page.click('[data-locale="en"]')
      await second.page.locator('[data-nav="gallery"]', { hasText: 'Gallery' }).waitFor()
      const back = await env.server.api('GET', '/api/settings')
      assert.equal(back.body.data.locale, 'en')
      assert.deepEqual(second.errors.map((e) => e.message), [])
    } catch (e) {
      failed = true
      throw e
    }
  })
})
