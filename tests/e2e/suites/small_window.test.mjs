// The smallest window the studio is made for (900 × 640): a model's detail
// keeps its actions in sight and says when its picture file is gone, the grid
// stays where it is when the first card is chosen, and a save into a folder
// that is not there is said under the folder field.
import assert from 'node:assert/strict'
import { readdirSync, rmSync } from 'node:fs'
import { basename, join } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { environment, shot } from '../lib/harness.mjs'

describe('the smallest window', { timeout: 120000 }, () => {
  let env
  let page
  let errors
  let model
  let other
  let done

  before(async () => {
    env = await environment({ keys: true, viewport: { width: 900, height: 640 } })
    await env.fakes.control('PUT', '/default_sequence', {
      sequence: [{ generation_status: 'completed', result_url: `${env.fakes.origin}/pictures/default.jpg`, error_message: '', generation_progress: 100 }],
    })
    model = await env.upload('models', 'Mei.jpg')
    other = await env.upload('models', 'Ana.jpg')
    const garment = await env.upload('clothing', 'red-tee.jpg')
    for (let i = 0; i < 2; i++) {
      const r = await env.server.api('POST', '/api/generate', { model_id: model.id, clothing_id: garment.id, style_options: {} })
      done = (await env.server.api('GET', `/api/generate/task/${r.body.data.flux_task_id}`)).body.data
      assert.equal(done.status, 'done')
    }
    ;({ page, errors } = await env.open())
  })
  after(async () => env?.teardown())

  const guard = (fn) => (...args) => env.guard(fn)(...args)
  const card = (rec) => page.locator(`article.card[data-id="${rec.id}"]`)

  it(
    "keeps a model's actions in sight, and says so when its picture file is gone",
    guard(async () => {
      await page.click('[data-nav="models"]')
      await card(model).locator('.media').click()
      const use = page.locator('[data-testid="preview-use"]')
      await use.waitFor()
      const box = await use.boundingBox()
      assert.ok(box.y + box.height <= 640, `"Use in Studio" ends at ${box.y + box.height}, below the window`)
      await page.keyboard.press('Escape')

      // The file of a model not yet opened (its picture is in no cache) is
      // removed behind the studio's back.
      const dir = join(env.server.home, '.fitloom', 'uploads', 'models')
      const file = readdirSync(dir).find((f) => f === basename(other.image_url))
      assert.ok(file, 'the uploaded file is where the studio keeps it')
      rmSync(join(dir, file))
      await card(other).locator('.media').click()
      const none = page.locator('[data-testid="preview-no-picture"]')
      await none.waitFor()
      assert.match(await none.textContent(), /missing or damaged/)
      assert.equal(await page.locator('[data-testid="library-preview"] img').count(), 0)
      await shot(page, 'small-preview-missing-file')
      await page.keyboard.press('Escape')
    }),
  )

  for (const view of ['models', 'gallery']) {
    it(
      `does not move the ${view} grid when the first card is chosen`,
      guard(async () => {
        // Starts afresh: nothing open or chosen by an earlier step.
        await page.reload()
        await page.click(`[data-nav="${view}"]`)
        const first = page.locator(view === 'gallery' ? '.tile' : 'article.card .media').first()
        await first.waitFor()
        const before = await first.boundingBox()
        await first.click({ modifiers: ['Control'] })
        await page.locator('[data-testid="bulk-count"]').waitFor()
        const after = await first.boundingBox()
        assert.equal(after.y, before.y, 'the chosen card stays under the pointer')
        await page.keyboard.press('Escape')
      }),
    )
  }

  it(
    'says under the folder field that the folder is not there',
    guard(async () => {
      await page.reload()
      await page.click('[data-nav="gallery"]')
      await page.locator(`.tile[data-id="${done.id}"]`).click()
      await page.locator('[data-testid="detail-save"]').click()
      await page.fill('#save-folder', '/nonexistent/fitloom-e2e-nowhere')
      await page.click('[data-testid="save-submit"]')
      const said = page.locator('[data-testid="save-folder-error"]')
      await said.waitFor()
      assert.match(await said.textContent(), /not found/i)
      assert.equal(await page.locator('.toast[data-tone="error"]').count(), 0, 'no notice over the dialog')
      await shot(page, 'small-save-missing-folder')
      await page.keyboard.press('Escape')
      await page.keyboard.press('Escape')
      assert.deepEqual(errors.map((e) => e.message), [])
    }),
  )
})
