// Without keys, a request that needs the image service is answered with
// config_required: the interface shows the server's message and leads to Settings.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { environment, waitFor } from '../lib/harness.mjs'

describe('a missing configuration', { timeout: 90000 }, () => {
  let env
  let page
  let errors
  let failed = false

  before(async () => {
    env = await environment()
    ;({ page, errors } = await env.open())
  })
  after(async () => env?.teardown(failed))

  it('shows the message of the answer and opens Settings from the banner', async () => {
    try {
      await page.click('[data-nav="models"]')
      await page.click('[data-testid="open-generate"]')
      const dialog = page.locator('[role="dialog"]')
      await dialog.locator('[data-category="hair"][data-option="Bun"]').click()
      await dialog.locator('[data-testid="generate-submit"]').click()

      const banner = page.locator('[data-testid="config-banner"]')
      await banner.waitFor()
      assert.match(await banner.textContent(), /Pictova API is not configured\. Please set API Key in Settings\./)
      // The toast says the same and offers the way to Settings too.
      await page.locator('.toast', { hasText: 'Pictova API is not configured' }).waitFor()

      // The dialog stays open with the user's choice, so nothing is lost; Escape closes it.
      await page.keyboard.press('Escape')
      await dialog.waitFor({ state: 'detached' })

      // The banner follows the user to other views until the settings are fixed.
      await page.click('[data-nav="gallery"]')
      await banner.waitFor()
      await banner.locator('[data-testid="config-open-settings"]').click()
      await page.locator('h1', { hasText: 'Settings' }).waitFor()
      assert.ok(page.url().endsWith('/settings'))
      // Settings repeats the notice beside the form.
      await page.locator('[role="alert"]', { hasText: 'Pictova API is not configured' }).waitFor()
      // The button pressed is gone: the focus is in the field of the key named.
      await waitFor(async () => (await page.evaluate(() => document.activeElement?.id)) === 'set-pictova', { what: 'the focus in the Pictova key field' })

      // Nothing was sent to the image service and no record was made.
      assert.deepEqual(await env.fakes.requests('?prefix=/api/agent/'), [])
      const models = await env.server.api('GET', '/api/models')
      assert.equal(models.body.data.total, 0)

      // Saving a key clears the notice.
      await page.fill('#set-pictova', 'pv-now-set')
      await page.click('[data-testid="settings-save"]')
      await page.locator('.toast', { hasText: 'Settings saved' }).waitFor()
      await page.click('[data-nav="studio"]')
      assert.equal(await page.locator('[data-testid="config-banner"]').count(), 0)
      assert.deepEqual(errors.map((e) => e.message), [])
    } catch (e) {
      failed = true
      throw e
    }
  })
})
