// A library that grows: stars (a click, and F on a focused card), searches on
// the server as you type (libraries, gallery and the Studio's pickers),
// chooses many gallery cards and saves them into one folder, compares two
// side by side, deletes many after one confirmation, and dresses a model in
// two garments one after the other ("Use as model").
//
// Steps that need the server's favourites, search or "from a try-on" route
// are skipped, saying so, while the server answers without them.
import assert from 'node:assert/strict'
import { existsSync, rmSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { environment, shot, tempDir, waitFor } from '../lib/harness.mjs'

describe('a library that grows', { timeout: 240000 }, () => {
  let env
  let page
  let errors
  const saveDir = tempDir('fitloom-e2e-many-')
  const models = {}
  const garments = {}
  // What the server can do (probed once).
  const can = { star: false, search: false, fromTryOn: false }

  async function tryOnDone(model, garment) {
    const r = await env.server.api('POST', '/api/generate', { model_id: model.id, clothing_id: garment.id, style_options: {} })
    const done = await env.server.api('GET', `/api/generate/task/${r.body.data.flux_task_id}`)
    assert.equal(done.body.data.status, 'done')
    return done.body.data
  }

  before(async () => {
    env = await environment({ keys: true })
    await env.fakes.control('PUT', '/default_sequence', {
      sequence: [{ generation_status: 'completed', result_url: `${env.fakes.origin}/pictures/default.jpg`, error_message: '', generation_progress: 100 }],
    })
    // Enough models for the picker's search to show.
    for (const n of ['Mei', 'Ana', 'Jo', 'Kai', 'Lu', 'Noor', 'Oda', 'Pia']) models[n] = await env.upload('models', `${n}.jpg`)
    for (const n of ['red-tee', 'blue-coat', 'scarf']) garments[n] = await env.upload('clothing', `${n}.jpg`)

    const star = await env.server.api('PATCH', `/api/models/${models.Pia.id}`, { favorite: false })
    can.star = star.status === 200 && typeof star.body.data?.favorite === 'boolean'
    const found = await env.server.api('GET', '/api/models?q=mei')
    can.search = found.status === 200 && found.body.data.total === 1
    const probe = await env.server.api('POST', '/api/models/from-tryon/999999', {})
    can.fromTryOn = probe.status === 404 && /try-on|image|not found/i.test(probe.body.message ?? '') && probe.body.message !== 'Not found'
    ;({ page, errors } = await env.open())
  })

  after(async () => {
    await env?.teardown()
    rmSync(saveDir, { recursive: true, force: true })
  })

  const needs = (what) => (t) => {
    if (can[what]) return false
    t.skip(`the server has no ${what} yet`)
    return true
  }

  it(
    'stars a model by click and by F, and lists only the favourites',
    env_guard(async (t) => {
      if (needs('star')(t)) return
      await page.click('[data-nav="models"]')
      const card = (m) => page.locator(`[data-testid="library-grid"] .card[data-id="${m.id}"]`)
      await card(models.Mei).hover()
      await card(models.Mei).locator('[data-testid="star"]').click()
      await card(models.Mei).locator('[data-testid="star"][aria-pressed="true"]').waitFor()
      await card(models.Ana).locator('.media').focus()
      await page.keyboard.press('f')
      await card(models.Ana).locator('[data-testid="star"][aria-pressed="true"]').waitFor()
      for (const m of [models.Mei, models.Ana]) assert.equal((await env.server.api('GET', `/api/models/${m.id}`)).body.data.favorite, true)

      await page.click('[data-testid="list-favorites"]')
      await waitFor(async () => (await page.locator('[data-testid="library-grid"] .card').count()) === 2, { what: 'only the two starred' })
      await shot(page, 'library-favourites')
      // F in the detail takes the star away again.
      await card(models.Ana).locator('.media').click()
      await page.locator('[data-testid="library-preview"]').waitFor()
      await page.keyboard.press('f')
      await page.locator('[data-testid="library-preview"] [data-testid="star"][aria-pressed="false"]').waitFor()
      await page.keyboard.press('Escape')
      await waitFor(async () => (await page.locator('[data-testid="library-grid"] .card').count()) === 1, { what: 'the unstarred to leave' })
      await page.click('[data-testid="list-favorites"]')
      assert.deepEqual(errors, [])
    }),
  )

  it(
    'searches the library on the server as you type, with / and in either order',
    env_guard(async (t) => {
      if (needs('search')(t)) return
      await page.click('[data-nav="models"]')
      await page.locator('body').click({ position: { x: 700, y: 20 } })
      await page.keyboard.press('/')
      await page.keyboard.type('NO')
      await waitFor(async () => (await page.locator('[data-testid="library-grid"] .card').count()) === 1, { what: 'the search' })
      assert.equal(await page.locator('[data-testid="library-grid"] .card').getAttribute('data-id'), String(models.Noor.id))
      // Each library keeps its own search, and finds it again after another view.
      await page.click('[data-nav="garments"]')
      await waitFor(async () => (await page.locator('[data-testid="library-grid"] .card').count()) > 1, { what: 'every garment' })
      assert.equal(await page.locator('[data-testid="list-search"]').inputValue(), '')
      await page.click('[data-nav="studio"]')
      await page.click('[data-nav="models"]')
      await waitFor(async () => (await page.locator('[data-testid="library-grid"] .card').count()) === 1, { what: 'the search where it was left' })
      assert.equal(await page.locator('[data-testid="list-search"]').inputValue(), 'NO')
      // What was typed reads as text, not as faint as the placeholder.
      const colours = await page.evaluate(() => {
        const input = document.querySelector('[data-testid="list-search"]')
        return [getComputedStyle(input).color, getComputedStyle(document.body).color]
      })
      assert.equal(colours[0], colours[1], 'the search field writes in the text colour')
      await page.locator('[data-testid="list-search"]').fill('')
      await waitFor(async () => (await page.locator('[data-testid="library-grid"] .card').count()) === 8, { what: 'all again' })
      await page.locator('[data-testid="list-sort"] [role="radio"]', { hasText: 'Oldest' }).click()
      await waitFor(async () => (await page.locator('[data-testid="library-grid"] .card').first().getAttribute('data-id')) === String(models.Mei.id), {
        what: 'the oldest first',
      })
      await page.locator('[data-testid="list-sort"] [role="radio"]', { hasText: 'Newest' }).click()

      // The Studio's picker asks the server too, and keeps the choice while searching.
      await page.click('[data-nav="studio"]')
      await page.locator(`#pick-model-${models.Kai.id}`).click()
      await page.locator('[aria-label="Search Models"]').fill('ana')
      await waitFor(async () => (await page.locator('[aria-label="Models"] [role="option"]').count()) === 1, { what: 'the picker search' })
      await page.locator('[aria-label="Search Models"]').fill('')
      await page.locator(`#pick-model-${models.Kai.id}[aria-selected="true"]`).waitFor()
      await page.locator(`#pick-model-${models.Kai.id}`).click()
      // The far end of the library is one click away.
      const firstOption = () => page.locator('[aria-label="Models"] [role="option"]').first().getAttribute('data-id')
      await page.locator('[aria-label="Show Models oldest first"]').click()
      await waitFor(async () => (await firstOption()) === String(models.Mei.id), { what: 'the oldest model first in the picker' })
      await page.locator('[aria-label="Show Models oldest first"]').click()
      await waitFor(async () => (await firstOption()) === String(models.Pia.id), { what: 'the newest model first again' })
    }),
  )

  it(
    'chooses many gallery cards, saves them all into one folder, compares two and deletes three after one confirmation',
    env_guard(async () => {
      const made = []
      for (const g of ['red-tee', 'blue-coat', 'scarf', 'red-tee']) made.push(await tryOnDone(models.Jo, garments[g]))
      await page.click('[data-nav="gallery"]')
      const tile = (r) => page.locator(`[data-testid="gallery-grid"] .tile[data-id="${r.id}"]`)
      await tile(made[0]).waitFor()
      // Ctrl-click one, Shift-click to the other end: the run of four.
      await tile(made[3]).click({ modifiers: ['Control'] })
      await tile(made[0]).click({ modifiers: ['Shift'] })
      await page.locator('[data-testid="bulk-count"]', { hasText: '4 chosen' }).waitFor()
      // Space on a focused card lets go of it.
      await tile(made[0]).focus()
      await page.keyboard.press('Space')
      await page.locator('[data-testid="bulk-count"]', { hasText: '3 chosen' }).waitFor()
      assert.equal(await page.locator('[data-testid="detail"]').count(), 0, 'choosing opened nothing')
      await shot(page, 'gallery-chosen')

      // Save all: one folder for the three (the field, as there is no native picker here).
      await page.click('[data-testid="bulk-save"]')
      await page.locator('[data-testid="save-count"]', { hasText: '3 pictures' }).waitFor()
      // Several pictures have no browser download: the note speaks only of the folder.
      assert.doesNotMatch(await page.locator('[data-testid="save-why"]').textContent(), /download/)
      // A folder that is not there is said in the dialog, which stays open to mend it.
      await page.fill('#save-folder', join(saveDir, 'not-there'))
      await page.click('[data-testid="save-submit"]')
      await page.locator('[data-testid="save-folder-error"]', { hasText: 'Directory not found' }).waitFor()
      await page.fill('#save-folder', saveDir)
      assert.equal(await page.locator('[data-testid="save-folder-error"]').count(), 0)
      await page.click('[data-testid="save-submit"]')
      await page.locator('.toast', { hasText: 'All 3 pictures saved' }).waitFor()
      for (const r of made.slice(1)) {
        const garment = Object.entries(garments).find(([, g]) => g.id === r.clothing_id)[0]
        assert.ok(existsSync(join(saveDir, `fitloom-${r.id}-${garment}-jo.jpg`)), `picture ${r.id} saved under its single-save name`)
      }

      // Two chosen: compare them side by side, zooming both at once.
      await tile(made[1]).click({ modifiers: ['Control'] })
      await page.locator('[data-testid="bulk-count"]', { hasText: '2 chosen' }).waitFor()
      await page.click('[data-testid="bulk-compare"]')
      const two = page.locator('[data-testid="compare-two"]')
      await two.waitFor()
      assert.deepEqual(await two.locator('figure').evaluateAll((f) => f.map((x) => Number(x.dataset.id)).sort()), [made[2].id, made[3].id].sort())
      await two.locator('.frame').first().hover()
      await page.mouse.wheel(0, -300)
      await waitFor(async () => (await page.locator('[data-testid="compare-zoom"]').textContent()) !== '100%', { what: 'the zoom' })
      const transforms = await two.locator('img').evaluateAll((imgs) => imgs.map((i) => i.style.transform))
      assert.equal(transforms[0], transforms[1], 'both pictures zoom the same')
      await shot(page, 'gallery-compare-two')
      await page.keyboard.press('Escape')

      // Three chosen (the third by keyboard), Delete on one of them, one confirmation, three gone.
      await tile(made[0]).focus()
      await page.keyboard.press('Space')
      await page.locator('[data-testid="bulk-count"]', { hasText: '3 chosen' }).waitFor()
      await page.keyboard.press('Delete')
      await page.locator('[data-testid="confirm-body"]', { hasText: 'They will be removed from the gallery' }).waitFor()
      await page.locator('[data-testid="confirm-ok"]', { hasText: 'Delete 3' }).click()
      await page.locator('.toast', { hasText: '3 deleted' }).waitFor()
      const left = (await env.server.api('GET', '/api/generate/gallery?page_size=100')).body.data.list.map((x) => x.id)
      assert.deepEqual(
        made.map((r) => left.includes(r.id)),
        [false, true, false, false],
      )
      await waitFor(async () => (await page.locator('[data-testid="gallery-grid"] .tile').count()) === left.length, { what: 'the grid to follow' })
      assert.equal(await page.locator('[data-testid="bulk-count"]').count(), 0, 'the choice is empty')
      assert.deepEqual(errors, [])
    }),
  )

  it(
    'dresses a model in two garments: a try-on becomes a model, which wears the second, and the detail shows the layers',
    env_guard(async (t) => {
      if (needs('fromTryOn')(t)) return
      const first = await tryOnDone(models.Mei, garments['red-tee'])
      await page.click('[data-nav="studio"]')
      await page.click('[data-nav="gallery"]')
      await page.locator(`[data-testid="gallery-grid"] .tile[data-id="${first.id}"]`).click()
      await page.locator('[data-testid="detail"]').waitFor()
      // A double click whose second click comes after the first one's work is
      // done makes one model, not two.
      const madeOne = page.waitForResponse((r) => r.url().includes(`/api/models/from-tryon/${first.id}`))
      await page.locator('[data-testid="detail-use-as-model"]').click()
      await madeOne
      // The pointer is still on the button: the second click of the pair.
      await page.mouse.down({ clickCount: 2 })
      await page.mouse.up({ clickCount: 2 })
      const toast = page.locator('.toast', { hasText: 'New model' })
      await toast.waitFor()
      await page.waitForTimeout(300)
      const fromFirst = (await env.server.api('GET', '/api/models?page_size=100')).body.data.list.filter((m) => m.source_image_id === first.id)
      assert.equal(fromFirst.length, 1, 'one model for one double click')
      await toast.locator('button', { hasText: 'Dress it' }).click()

      // The Studio has the new model chosen; the second garment goes on it.
      const made = (await env.server.api('GET', '/api/models?page_size=100')).body.data.list.find((m) => m.source_image_id === first.id)
      assert.ok(made, 'a model made from the try-on')
      assert.match(made.name, /red-tee/i, 'named after the try-on')
      await page.locator(`#pick-model-${made.id}[aria-selected="true"]`).waitFor()
      await page.locator(`#pick-garment-${garments['blue-coat'].id}`).click()
      await page.click('[data-testid="studio-submit"]')
      await page.locator('[data-testid="task-list"] .task[data-status="done"]').first().waitFor({ timeout: 20000 })

      await page.click('[data-nav="gallery"]')
      const second = (await env.server.api('GET', `/api/generate/gallery?model_id=${made.id}`)).body.data.list[0]
      await page.locator(`[data-testid="gallery-grid"] .tile[data-id="${second.id}"]`).click()
      const layers = page.locator('[data-testid="detail-layers"]')
      await layers.waitFor()
      const text = await layers.innerText()
      assert.ok(text.indexOf('red-tee') >= 0 && text.indexOf('red-tee') < text.indexOf('blue-coat'), `layers in order: ${text}`)
      await shot(page, 'detail-layers')
      await page.keyboard.press('Escape')
      assert.deepEqual(errors, [])
    }),
  )

  function env_guard(fn) {
    return async (t) => env.guard(fn)(t)
  }
})
