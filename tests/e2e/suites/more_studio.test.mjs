// Keyboard use of the gallery's detail view, batches, retrying a failed
// try-on, and polling that picks up unfinished records after a reload.
import assert from 'node:assert/strict'
import { rmSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { environment, waitFor } from '../lib/harness.mjs'

describe('keyboard, batches, retries and resumed polling', { timeout: 120000 }, () => {
  let env
  let model
  let garment

  before(async () => {
    env = await environment({ keys: true })
    model = await env.upload('models', 'Kim.jpg')
    garment = await env.upload('clothing', 'Blazer.jpg')
  })
  after(async () => env?.teardown())

  // Marks the run as failed (env exists only once the suite has started).
  const guard = (fn) => (...args) => env.guard(fn)(...args)

  it(
    'moves through the gallery with the arrow keys, keeps the focus inside and closes on Escape',
    guard(async () => {
      const ids = []
      for (const pose of ['Walking', 'Sitting', 'Jumping']) {
        const r = await env.server.api('POST', '/api/generate', { model_id: model.id, clothing_id: garment.id, style_options: { pose } })
        ids.push(r.body.data.id)
        for (let i = 0; i < 3; i++) await env.server.api('GET', `/api/generate/task/${r.body.data.flux_task_id}`)
      }
      const { page, errors } = await env.open()
      await page.click('[data-nav="gallery"]')
      const tiles = page.locator('[data-testid="gallery-grid"] .tile')
      await waitFor(async () => (await tiles.count()) === 3, { what: 'three pictures' })
      // Newest first.
      assert.deepEqual(await tiles.evaluateAll((els) => els.map((e) => Number(e.dataset.id))), [...ids].reverse())

      await tiles.first().focus()
      await page.keyboard.press('Enter')
      const detail = page.locator('[data-testid="detail"]')
      await detail.waitFor()
      assert.equal(Number(await detail.getAttribute('data-id')), ids[2])
      await page.keyboard.press('ArrowRight')
      await detail.locator('text=Sitting').waitFor()
      assert.equal(Number(await detail.getAttribute('data-id')), ids[1])
      await page.keyboard.press('ArrowRight')
      await page.keyboard.press('ArrowRight') // past the end: stays
      assert.equal(Number(await detail.getAttribute('data-id')), ids[0])
      await page.keyboard.press('ArrowLeft')
      assert.equal(Number(await detail.getAttribute('data-id')), ids[1])

      // Tab never leaves the dialog.
      for (let i = 0; i < 25; i++) {
        await page.keyboard.press('Tab')
        assert.ok(await page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]')), `focus left the dialog after ${i + 1} tabs`)
      }

      await page.keyboard.press('Escape')
      await detail.waitFor({ state: 'detached' })
      // The focus goes back to the picture that opened the dialog.
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-id')), String(ids[2]))
      assert.deepEqual(errors.map((e) => e.message), [])
    }),
  )

  it(
    'sends one try-on request per model for one garment on several models',
    guard(async () => {
      const second = await env.upload('models', 'Noor.jpg')
      const { page, errors } = await env.open()
      await env.fakes.control('DELETE', '/requests')
      await page.locator('[role="radio"]', { hasText: 'One garment, many models' }).click()
      await page.locator(`#pick-model-${model.id}`).click()
      await page.locator(`#pick-model-${second.id}`).click()
      await page.locator(`#pick-garment-${garment.id}`).click()
      await page.locator('[data-testid="studio-submit"]', { hasText: 'Generate 2 try-ons' }).click()
      await waitFor(async () => (await page.locator('[data-testid="task-list"] .task[data-status="done"]').count()) === 2, {
        timeout: 30000,
        what: 'both try-ons to finish',
      })
      const edits = await env.fakes.requests('?path=/api/agent/image-edit/generate')
      assert.equal(edits.length, 2)
      const gallery = await env.server.api('GET', '/api/generate/gallery?page_size=2')
      assert.deepEqual(gallery.body.data.list.map((g) => [g.model_id, g.clothing_id]).sort(), [
        [model.id, garment.id],
        [second.id, garment.id],
      ].sort())
      assert.deepEqual(errors.map((e) => e.message), [])
    }),
  )

  it(
    'retries a failed try-on with the same choices',
    guard(async () => {
      await env.fakes.control('PUT', '/default_sequence', {
        sequence: [{ generation_status: 'failed', result_url: '', error_message: 'No person found', generation_progress: 0 }],
      })
      const r = await env.server.api('POST', '/api/generate', {
        model_id: model.id,
        clothing_id: garment.id,
        style_options: { tone: 'Film Grain' },
        composition_prompt: 'quiet library',
      })
      await env.server.api('GET', `/api/generate/task/${r.body.data.flux_task_id}`)
      await env.fakes.control('PUT', '/default_sequence', { sequence: [
        { generation_status: 'pending', result_url: '', error_message: '', generation_progress: 0 },
        { generation_status: 'completed', result_url: `${env.fakes.origin}/pictures/default.jpg`, error_message: '', generation_progress: 100 },
      ] })

      const { page, errors } = await env.open()
      await page.click('[data-nav="gallery"]')
      await page.locator(`.tile[data-id="${r.body.data.id}"]`).click()
      const detail = page.locator('[data-testid="detail"]')
      await detail.locator('text=No person found').waitFor()
      await env.fakes.control('DELETE', '/requests')
      await detail.locator('[data-testid="detail-retry"]').click()
      await waitFor(async () => (await detail.getAttribute('data-status')) === 'done', { timeout: 30000, what: 'the retry to finish' })
      const [edit] = await env.fakes.requests('?path=/api/agent/image-edit/generate')
      const prompt = JSON.parse(edit.body).prompt
      assert.match(prompt, /film grain texture/)
      assert.match(prompt, /quiet library/)
      assert.deepEqual(errors.map((e) => e.message), [])
    }),
  )

  it(
    'picks up a generation that was left unfinished and follows it after a reload',
    guard(async () => {
      await env.fakes.control('PUT', '/default_sequence', {
        sequence: [
          { generation_status: 'generating', result_url: '', error_message: '', generation_progress: 20 },
          { generation_status: 'generating', result_url: '', error_message: '', generation_progress: 40 },
          { generation_status: 'generating', result_url: '', error_message: '', generation_progress: 60 },
          { generation_status: 'completed', result_url: `${env.fakes.origin}/pictures/default.jpg`, error_message: '', generation_progress: 100 },
        ],
      })
      // Started through the API, as if by an earlier session that then closed.
      const created = await env.server.api('POST', '/api/clothing', { prompt: 'a navy linen blazer', name: 'Left behind' })
      assert.equal(created.body.data.status, 'generating')

      const { page, errors } = await env.open()
      await page.click('[data-nav="garments"]')
      const card = page.locator(`article.card[data-id="${created.body.data.id}"]`)
      await card.waitFor()
      await page.reload()
      await card.waitFor()
      await card.locator('[role="progressbar"]').waitFor()
      await waitFor(async () => (await card.getAttribute('data-status')) === 'ready', { timeout: 30000, what: 'the garment to be ready' })
      const polls = await env.fakes.requests('?prefix=/api/agent/image-generate/&method=GET')
      assert.ok(polls.length >= 4)
      const rec = await env.server.api('GET', `/api/clothing/${created.body.data.id}`)
      assert.equal(rec.body.data.status, 'ready')
      assert.deepEqual(errors.map((e) => e.message), [])
    }),
  )

  it(
    'goes on from the last picture of a gallery page into the next, and skips none after a delete',
    guard(async () => {
      await env.fakes.control('PUT', '/default_sequence', {
        sequence: [{ generation_status: 'completed', result_url: `${env.fakes.origin}/pictures/default.jpg`, error_message: '', generation_progress: 100 }],
      })
      let total = (await env.server.api('GET', '/api/generate/gallery?page_size=1')).body.data.total
      for (; total < 30; total++) {
        const r = await env.server.api('POST', '/api/generate', { model_id: model.id, clothing_id: garment.id, style_options: {} })
        await env.server.api('GET', `/api/generate/task/${r.body.data.flux_task_id}`)
      }
      const order = async () => (await env.server.api('GET', '/api/generate/gallery?page_size=100')).body.data.list.map((x) => x.id)
      const all = await order()

      const { page, errors } = await env.open()
      await page.click('[data-nav="gallery"]')
      const tiles = page.locator('[data-testid="gallery-grid"] .tile')
      await waitFor(async () => (await tiles.count()) === 24, { what: 'the first page' })
      await tiles.nth(23).click()
      const detail = page.locator('[data-testid="detail"]')
      const counter = page.locator('[data-testid="detail-counter"]')
      const shows = async (id, at, of) =>
        waitFor(async () => Number(await detail.getAttribute('data-id')) === id && (await counter.textContent()).trim() === `${at} / ${of}`, {
          what: `record ${id} as ${at} / ${of}`,
        })
      await shows(all[23], 24, total)
      await page.keyboard.press('ArrowRight')
      await shows(all[24], 25, total)
      // The gallery behind has turned its page with it.
      await page.locator(`.tile[data-id="${all[24]}"]`).waitFor({ state: 'attached' })
      await page.keyboard.press('ArrowLeft')
      await shows(all[23], 24, total)

      // Deleting the last of the page moves the next page's first up into it:
      // the arrow shows it rather than skipping it.
      await page.keyboard.press('Delete')
      await page.locator('[data-testid="confirm-ok"]').click()
      await shows(all[22], 23, total - 1)
      await page.keyboard.press('ArrowRight')
      await shows(all[24], 24, total - 1)
      await page.keyboard.press('ArrowRight')
      await shows(all[25], 25, total - 1)
      assert.deepEqual(await order(), all.filter((id) => id !== all[23]))
      assert.deepEqual(errors.map((e) => e.message), [])
    }),
  )
  it(
    'shows a try-on whose picture file is gone with a placeholder that says so, and long names in full, in its detail',
    guard(async () => {
      // Names taken from file names are long words.
      const long = 'photo_elephants_5640x3172_final_version_two'
      await env.server.api('PATCH', `/api/clothing/${garment.id}`, { name: long })
      await env.fakes.control('PUT', '/default_sequence', {
        sequence: [{ generation_status: 'completed', result_url: `${env.fakes.origin}/pictures/default.jpg`, error_message: '', generation_progress: 100 }],
      })
      const r = await env.server.api('POST', '/api/generate', { model_id: model.id, clothing_id: garment.id, style_options: {} })
      const done = (await env.server.api('GET', `/api/generate/task/${r.body.data.flux_task_id}`)).body.data
      assert.equal(done.status, 'done')
      rmSync(join(env.server.home, '.fitloom', done.result_url.replace(/^\//, '')))

      const { page, errors } = await env.open()
      await page.click('[data-nav="gallery"]')
      await page.locator(`.tile[data-id="${done.id}"]`).click()
      const detail = page.locator('[data-testid="detail"]')
      await detail.locator('[data-testid="detail-no-picture"]', { hasText: 'its file is missing or damaged' }).waitFor()
      assert.equal(await detail.locator('img.result').count(), 0)
      // The title wraps inside its panel; the caption ends in an ellipsis and
      // keeps the whole name for a pointer's hover.
      const title = detail.locator('#detail-title')
      await waitFor(async () => (await title.textContent()).includes(long), { what: 'the long name in the title' })
      assert.ok(await title.evaluate((e) => e.scrollWidth <= e.clientWidth + 1), 'the title fits its panel')
      const caption = detail.locator('figcaption', { hasText: long })
      assert.equal(await caption.getAttribute('title'), long)
      assert.equal(await caption.locator('.name').evaluate((e) => getComputedStyle(e).textOverflow), 'ellipsis')
      // The grid's card keeps its placeholder too; the page raised nothing.
      assert.deepEqual(errors.map((e) => e.message), [])
    }),
  )
  it(
    'keeps still while try-ons wait on the service: nothing on the page animates',
    guard(async () => {
      // Waiting can take minutes, and in the desktop window anything that
      // moves makes the web view draw the whole window at every frame.
      await env.fakes.control('PUT', '/default_sequence', {
        sequence: [{ generation_status: 'generating', result_url: '', error_message: '', generation_progress: 0 }],
      })
      for (let i = 0; i < 3; i++) await env.server.api('POST', '/api/generate', { model_id: model.id, clothing_id: garment.id, style_options: {} })
      await env.server.api('POST', '/api/models', { prompt: 'a waiting model', count: 1 })
      const { page, errors } = await env.open()
      // Loading marks may move for a moment; nothing may keep moving.
      const running = () =>
        page.evaluate(() =>
          document
            .getAnimations()
            .filter((a) => a.playState === 'running')
            .map((a) => `${a.animationName ?? 'animation'} on ${a.effect?.target?.className}`),
        )
      const still = async (where) => {
        const moving = await waitFor(async () => (await running()).length === 0, { timeout: 5000, what: where }).then(
          () => [],
          () => running(),
        )
        assert.deepEqual(moving, [], `animations running on ${where}`)
      }
      await page.locator('.running', { hasText: 'running' }).waitFor()
      for (const view of ['studio', 'gallery', 'models']) {
        await page.click(`[data-nav="${view}"]`)
        await still(view)
      }
      await page.click('[data-nav="gallery"]')
      await page.locator('.tile[data-status="generating"], .tile[data-status="pending"]').first().click()
      await page.locator('[data-testid="detail"]').waitFor()
      await still('the detail')
      assert.deepEqual(errors.map((e) => e.message), [])
    }),
  )
})
