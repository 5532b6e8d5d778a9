// Composition presets from a reference photo and by hand, and composition
// prompts in the Studio, through the fake chat gateway.
import assert from 'node:assert/strict'
import { rmSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { environment, tempDir, waitFor } from '../lib/harness.mjs'

describe('composition presets', { timeout: 120000 }, () => {
  let env
  let page
  let errors
  let failed = false
  const dir = tempDir('fitloom-e2e-ref-')

  before(async () => {
    env = await environment({ keys: true })
    writeFileSync(join(dir, 'reference.jpg'), await env.fakes.picture('default.jpg'))
    writeFileSync(join(dir, 'letter.jpg'), 'a letter, not a picture')
    ;({ page, errors } = await env.open())
  })
  after(async () => {
    await env?.teardown(failed)
    rmSync(dir, { recursive: true, force: true })
  })

  const guard = (fn) => async () => {
    try {
      await fn()
    } catch (e) {
      failed = true
      throw e
    }
  }

  it(
    'creates a preset from the five fields of a photo, edits and deletes it',
    guard(async () => {
      await env.fakes.control('POST', '/scripts', {
        path: '/v1/chat/completions',
        reply: JSON.stringify({
          environment: 'a sunlit loft',
          expression: 'calm',
          lighting: 'soft window light',
          photography: '50 mm, eye level',
          pose: 'leaning on a column',
        }),
      })
      await page.click('[data-nav="compositions"]')
      await page.click('[data-testid="preset-from-photo"]')
      // A file whose contents are not a picture is refused before anything is sent.
      await page.setInputFiles('[data-testid="analyze-file"]', join(dir, 'letter.jpg'))
      await page.locator('.toast', { hasText: 'That file is not a picture' }).waitFor()
      assert.equal(await page.locator('[data-testid="analyze-fields"]').isDisabled(), true)
      await page.setInputFiles('[data-testid="analyze-file"]', join(dir, 'reference.jpg'))
      await page.click('[data-testid="analyze-fields"]')
      await waitFor(async () => (await page.inputValue('#analyze-lighting').catch(() => '')) === 'soft window light', { what: 'the analysis' })
      // Without a name: said under the field, which takes the focus.
      await page.click('[data-testid="analyze-save"]')
      await page.locator('[data-testid="analyze-name-error"]').waitFor()
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'analyze-preset-name')
      await page.fill('#analyze-preset-name', 'Loft light')
      assert.equal(await page.locator('[data-testid="analyze-name-error"]').count(), 0)
      await page.press('#analyze-preset-name', 'Enter')

      const card = page.locator('article.preset', { hasText: 'Loft light' })
      await card.waitFor()
      await card.locator('text=leaning on a column').waitFor()
      const list = await env.server.api('GET', '/api/composition/presets')
      assert.equal(list.body.data.total, 1)
      const preset = list.body.data.list[0]
      assert.match(preset.image_url, /^\/uploads\/composition\/[0-9a-f]{32}\.jpg$/)
      // The photo went to the gateway as a multipart upload, analysed once.
      assert.equal((await env.fakes.requests('?path=/v1/chat/completions')).length, 1)

      await card.locator('button', { hasText: 'Edit' }).click()
      await page.fill('#preset-pose', 'sitting on the window sill')
      await page.click('[data-testid="preset-save"]')
      await card.locator('text=sitting on the window sill').waitFor()
      const updated = await env.server.api('GET', `/api/composition/presets/${preset.id}`)
      assert.equal(updated.body.data.pose, 'sitting on the window sill')
      assert.equal(updated.body.data.lighting, 'soft window light')

      await card.locator('button', { hasText: 'Delete' }).click()
      await page.click('[data-testid="confirm-ok"]')
      await page.locator('text=No composition presets yet').waitFor()
    }),
  )

  it(
    'writes a preset by hand and fills the Studio prompt from it',
    guard(async () => {
      await page.click('[data-nav="compositions"]')
      await page.click('[data-testid="preset-new"]')
      await page.fill('#preset-name', 'Beach noon')
      await page.fill('#preset-environment', 'white sand beach')
      await page.fill('#preset-lighting', 'hard noon sun')
      await page.press('#preset-lighting', 'Control+Enter')
      await page.locator('article.preset', { hasText: 'Beach noon' }).waitFor()

      await page.locator('article.preset', { hasText: 'Beach noon' }).locator('button', { hasText: 'Use in Studio' }).click()
      await page.locator('h1', { hasText: 'Studio' }).waitFor()
      assert.equal(await page.inputValue('#composition-prompt'), 'white sand beach, hard noon sun')
    }),
  )

  it(
    'fills the Studio prompt from a free-text analysis',
    guard(async () => {
      await env.fakes.control('POST', '/scripts', { path: '/v1/chat/completions', reply: 'editorial portrait on a windy pier' })
      await page.click('[data-nav="studio"]')
      await page.click('button:has-text("Analyse a reference photo")')
      await page.setInputFiles('[data-testid="analyze-file"]', join(dir, 'reference.jpg'))
      await page.click('[data-testid="analyze-text"]')
      await waitFor(async () => (await page.inputValue('#analyze-text-result').catch(() => '')) === 'editorial portrait on a windy pier', { what: 'the prompt' })
      await page.click('button:has-text("Use as composition")')
      assert.equal(await page.inputValue('#composition-prompt'), 'editorial portrait on a windy pier')
      // The photo travelled as a data URL inside the JSON request.
      const sent = await env.fakes.requests('?path=/v1/chat/completions')
      assert.match(sent[sent.length - 1].body, /data:image\/jpeg;base64,/)
      assert.deepEqual(errors.map((e) => e.message), [])
    }),
  )

  it(
    "offers every saved preset in the Studio's list, the oldest too",
    guard(async () => {
      for (let i = 1; i <= 210; i++) await env.server.api('POST', '/api/composition/presets', { name: `Scene ${i}`, environment: `place ${i}` })
      const total = (await env.server.api('GET', '/api/composition/presets?page_size=1')).body.data.total
      assert.ok(total > 200, `${total} presets`)
      // The Compositions view's pages: a number typed, and the two ends.
      await page.click('[data-nav="compositions"]')
      const number = page.locator('[data-testid="pager-page"]')
      await number.waitFor()
      const pages = Number(await number.getAttribute('max'))
      assert.ok(pages > 2, `${pages} pages`)
      const firstOnPage = () => page.locator('article.preset').first().textContent()
      const onFirst = await firstOnPage()
      await number.fill(String(pages + 5))
      await number.press('Enter')
      await waitFor(async () => (await number.inputValue()) === String(pages) && (await firstOnPage()) !== onFirst, { what: 'the last page' })
      assert.equal(await page.locator('[data-testid="pager-last"]').isDisabled(), true)
      await page.click('[data-testid="pager-first"]')
      await waitFor(async () => (await number.inputValue()) === '1' && (await firstOnPage()) === onFirst, { what: 'the first page' })

      // The search looks in the names and the fields, on the server.
      await page.locator('[data-testid="list-search"]').fill('place 17')
      const cards = page.locator('article.preset')
      await waitFor(async () => (await cards.count()) === 11, { what: 'place 17 and 170-179' })
      assert.equal(await page.locator('[data-testid="list-favorites"]').count(), 0)
      await page.locator('[aria-label="Use in Studio: Scene 17"]').waitFor()
      await page.locator('[data-testid="list-search"]').fill('no such place')
      await page.locator('text=Nothing matches “no such place”').waitFor()
      await page.locator('button', { hasText: 'Show all' }).click()
      await waitFor(async () => (await cards.count()) === 30 && (await firstOnPage()) === onFirst, { what: 'every preset again' })

      // The list is one Tab stop: arrows move between presets, E edits, Delete deletes after asking.
      assert.equal(await page.locator('.list [tabindex="0"]').count(), 1)
      await page.locator('article.preset .use').first().focus()
      await page.keyboard.press('ArrowRight')
      const focusedId = () => page.evaluate(() => document.activeElement?.closest('article.preset')?.getAttribute('data-id'))
      const second = await cards.nth(1).getAttribute('data-id')
      assert.equal(await focusedId(), second)
      const secondName = (await cards.nth(1).locator('.name').textContent()).trim()
      await page.keyboard.press('e')
      await waitFor(async () => (await page.inputValue('#preset-name').catch(() => '')) === secondName, { what: 'the editor of the focused preset' })
      await page.keyboard.press('Escape')
      await page.locator('#preset-name').waitFor({ state: 'detached' })
      await page.locator(`article.preset[data-id="${second}"] .use`).focus()
      await page.keyboard.press('Delete')
      await page.locator('[data-testid="confirm-ok"]').waitFor()
      await page.keyboard.press('Enter')
      await page.locator(`article.preset[data-id="${second}"]`).waitFor({ state: 'detached' })
      await waitFor(async () => (await focusedId()) === (await cards.nth(1).getAttribute('data-id')), { what: 'the focus on the preset now in its place' })
      assert.equal((await env.server.api('GET', `/api/composition/presets/${second}`)).status, 404)

      await page.click('[data-nav="studio"]')
      const options = page.locator('.preset-select option')
      const left = (await env.server.api('GET', '/api/composition/presets?page_size=1')).body.data.total
      assert.equal(left, total - 1)
      await waitFor(async () => (await options.count()) === left + 1, { what: 'every preset in the list' })
      await page.selectOption('.preset-select', { label: 'Scene 1' })
      await waitFor(async () => (await page.inputValue('#composition-prompt')) === 'place 1', { what: 'the oldest preset in the prompt' })
    }),
  )
})
