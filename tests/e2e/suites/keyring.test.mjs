// Saving settings when the system keyring cannot be used: the interface says
// that the key was not saved, and whether the other settings of that save
// were kept; a save that changes no key still works.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { environment, shot } from '../lib/harness.mjs'

describe('settings without a usable keyring', { timeout: 90000 }, () => {
  let env
  let page
  let errors

  before(async () => {
    // No session bus: every credential-store call fails.
    env = await environment({ serverEnv: { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/fitloom-e2e-bus' } })
    ;({ page, errors } = await env.open())
  })
  after(async () => env?.teardown())

  // Marks the run as failed (env exists only once the suite has started).
  const guard = (fn) => (...args) => env.guard(fn)(...args)

  it(
    'says the key was not saved and what became of the other settings',
    guard(async () => {
      await page.click('[data-nav="settings"]')
      await page.fill('#set-pictova', 'pv-new-key')
      await page.fill('#set-or-model', 'vision/other-model')
      await page.click('[data-testid="settings-save"]')
      const problem = page.locator('[data-testid="keyring-problem"]')
      await problem.waitFor()
      const text = await problem.textContent()
      assert.match(text, /The system keyring could not be used/)
      assert.match(text, /Not saved: Pictova API key/)
      // What the server kept, read back: here nothing of that save.
      const stored = (await env.server.api('GET', '/api/settings')).body.data
      assert.equal(stored.pictova_api_key, '')
      assert.match(text, stored.openrouter_model === 'vision/other-model' ? /other settings of this save were kept/ : /were not kept either/)
      // Said there only: a notice as well would stand over the Save button, pressed next.
      assert.equal(await page.locator('.toast[data-tone="error"]').count(), 0)
      assert.ok(await page.locator('[data-testid="settings-save"]').isVisible())
      // What was typed stays in the form, to save again.
      assert.equal(await page.inputValue('#set-pictova'), 'pv-new-key')
      await shot(page, 'keyring-problem')
    }),
  )

  it(
    'saves the other settings on their own, without touching the keyring',
    guard(async () => {
      await page.reload()
      await page.locator('#set-or-model').waitFor()
      await page.fill('#set-or-model', 'vision/other-model')
      await page.click('[data-testid="settings-save"]')
      await page.locator('.toast', { hasText: 'Settings saved' }).waitFor()
      assert.equal(await page.locator('[data-testid="keyring-problem"]').count(), 0)
      assert.equal((await env.server.api('GET', '/api/settings')).body.data.openrouter_model, 'vision/other-model')

      // Now a key again, beside a changed address: the address is reported as the server left it.
      await page.fill('#set-or-key', 'or-new-key')
      await page.fill('#set-or-url', 'https://gateway.invalid/v1')
      await page.click('[data-testid="settings-save"]')
      const problem = page.locator('[data-testid="keyring-problem"]')
      await problem.waitFor()
      assert.match(await problem.textContent(), /Not saved: OpenRouter API key/)
      const kept = (await env.server.api('GET', '/api/settings')).body.data.openrouter_base_url === 'https://gateway.invalid/v1'
      assert.match(await problem.textContent(), kept ? /were kept/ : /were not kept either/)
      assert.deepEqual(errors.map((e) => e.message), [])
    }),
  )
})
