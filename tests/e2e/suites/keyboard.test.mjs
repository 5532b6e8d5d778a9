// The interface by keyboard: each picker, chip row and grid is one Tab stop
// with the arrow keys inside, `/` goes to the search of the view, `?` lists
// the shortcuts, Delete deletes the focused card after a confirmation, a
// try-on can be made without the mouse, and the focus never falls to the page
// when what had it goes away or is busy.
import assert from 'node:assert/strict'
import { rmSync } from 'node:fs'
import { after, before, describe, it } from 'node:test'
import { environment, shot, tempDir, waitFor } from '../lib/harness.mjs'

describe('keyboard', { timeout: 240000 }, () => {
  let env
  let page
  let errors
  const models = []
  const garments = []
  // Where the bulk save puts its pictures.
  const saveDir = tempDir('fitloom-e2e-focus-')

  before(async () => {
    env = await environment({ keys: true })
    for (let i = 1; i <= 8; i++) models.push(await env.upload('models', `Model ${i}.jpg`))
    for (let i = 1; i <= 2; i++) garments.push(await env.upload('clothing', `Garment ${i}.jpg`))
    await env.fakes.control('PUT', '/default_sequence', {
      sequence: [{ generation_status: 'completed', result_url: `${env.fakes.origin}/pictures/default.jpg`, error_message: '', generation_progress: 100 }],
    })
    ;({ page, errors } = await env.open())
    await page.locator(`#pick-model-${models[0].id}`).waitFor()
  })
  after(async () => {
    await env?.teardown()
    rmSync(saveDir, { recursive: true, force: true })
  })

  // Marks the run as failed (env exists only once the suite has started).
  const guard = (fn) => (...args) => env.guard(fn)(...args)

  const focused = () =>
    page.evaluate(() => {
      const el = document.activeElement
      return { id: el?.id ?? '', testid: el?.dataset?.testid ?? '', option: el?.dataset?.option ?? '', tag: el?.tagName ?? '', search: el?.hasAttribute('data-view-search') ?? false }
    })

  async function tabTo(predicate, limit = 40) {
    for (let i = 1; i <= limit; i++) {
      await page.keyboard.press('Tab')
      if (predicate(await focused())) return i
    }
    throw new Error('never reached with Tab')
  }

  it(
    'makes a try-on by keyboard, with each picker and chip row one Tab stop',
    guard(async () => {
      // Newest first: the first tile is the last model uploaded.
      const tiles = await page.locator('[aria-label="Models"] [role="option"]').evaluateAll((els) => els.map((e) => e.id))
      assert.equal(tiles.length, 8)
      await page.locator('body').click({ position: { x: 600, y: 20 } })
      const stops = await tabTo((f) => f.id.startsWith('pick-model-'))
      assert.ok(stops <= 12, `the first model is ${stops} Tabs in`)
      assert.equal((await focused()).id, tiles[0])

      // Inside: arrows move, the row below is one column count away.
      await page.keyboard.press('ArrowRight')
      assert.equal((await focused()).id, tiles[1])
      const columns = await page.evaluate(() => {
        const els = [...document.querySelectorAll('[aria-label="Models"] [role="option"]')]
        return els.filter((e) => e.getBoundingClientRect().top === els[0].getBoundingClientRect().top).length
      })
      await page.keyboard.press('ArrowDown')
      assert.equal((await focused()).id, tiles[Math.min(1 + columns, 7)])
      await page.keyboard.press('End')
      assert.equal((await focused()).id, tiles[7])
      await page.keyboard.press('Home')
      await page.keyboard.press('ArrowRight')
      await page.keyboard.press('Space')
      await page.locator(`#${tiles[1]}[aria-selected="true"]`).waitFor()

      // One Tab leaves the picker, whatever its size, for the next one.
      await page.keyboard.press('Tab')
      assert.match((await focused()).id, /^pick-garment-/)
      await page.keyboard.press('Enter')
      await page.locator('[aria-label="Garments"] [role="option"][aria-selected="true"]').waitFor()

      // The style categories, then their chips: one stop each.
      await tabTo((f) => f.option !== '', 4)
      const first = (await focused()).option
      await page.keyboard.press('ArrowRight')
      const second = (await focused()).option
      assert.notEqual(second, first)
      await page.keyboard.press('Enter')
      await page.locator(`.chip[data-option="${second}"][aria-pressed="true"]`).waitFor()
      await page.keyboard.press('Tab')
      assert.equal((await focused()).option, '', 'Tab left the chip row')
      await shot(page, 'keyboard-studio')

      // Ctrl+Enter inside the form starts the try-on.
      await page.focus('#composition-prompt')
      await page.keyboard.type('a quiet courtyard')
      await page.keyboard.press('Control+Enter')
      await page.locator('[data-testid="task-list"] .task[data-status="done"]').waitFor({ timeout: 20000 })
    }),
  )

  it(
    'focuses the view’s search with / and lists the shortcuts with ?',
    guard(async () => {
      await page.locator('body').click({ position: { x: 600, y: 20 } })
      await page.keyboard.press('/')
      assert.ok((await focused()).search, '/ focused the search')
      await page.keyboard.type('Model 3')
      await waitFor(async () => (await page.locator('[aria-label="Models"] [role="option"]').count()) === 1, { what: 'the search to filter' })
      // Typing / in a field is just a character.
      await page.keyboard.press('/')
      assert.equal(await page.locator('[data-view-search]').first().inputValue(), 'Model 3/')
      await page.locator('[data-view-search]').first().fill('')

      await page.locator('body').click({ position: { x: 600, y: 20 } })
      await page.keyboard.press('?')
      const sheet = page.locator('[data-testid="shortcuts"]')
      await sheet.waitFor()
      for (const text of ['Search in the current view', 'Delete the focused card', 'Show these shortcuts']) await sheet.locator(`text=${text}`).waitFor()
      await shot(page, 'keyboard-shortcuts')
      await page.keyboard.press('Escape')
      await sheet.waitFor({ state: 'detached' })
    }),
  )

  it(
    'deletes the focused gallery card with Delete after a confirmation, and moves through the grid with arrows',
    guard(async () => {
      for (let i = 0; i < 2; i++) {
        const r = await env.server.api('POST', '/api/generate', { model_id: models[i].id, clothing_id: garments[0].id, style_options: {} })
        await env.server.api('GET', `/api/generate/task/${r.body.data.flux_task_id}`)
      }
      await page.click('[data-nav="gallery"]')
      const tiles = page.locator('[data-testid="gallery-grid"] .tile')
      await waitFor(async () => (await tiles.count()) === 3, { what: 'three pictures' })
      assert.deepEqual(await tiles.evaluateAll((els) => els.map((e) => e.tabIndex)), [0, -1, -1])
      await tiles.first().focus()
      await page.keyboard.press('ArrowRight')
      const target = await page.evaluate(() => document.activeElement?.getAttribute('data-id'))
      assert.equal(target, await tiles.nth(1).getAttribute('data-id'))

      // Escape in the confirmation keeps the picture.
      await page.keyboard.press('Delete')
      await page.locator('[data-testid="confirm-ok"]').waitFor()
      await page.keyboard.press('Escape')
      assert.equal(await tiles.count(), 3)
      await page.locator(`.tile[data-id="${target}"]`).focus()
      await page.keyboard.press('Delete')
      await page.locator('[data-testid="confirm-ok"]').waitFor()
      await page.keyboard.press('Enter')
      await waitFor(async () => (await tiles.count()) === 2, { what: 'the picture to be deleted' })
      assert.equal(await page.locator(`.tile[data-id="${target}"]`).count(), 0)
      // The focus is on the card now in its place, not back at the first.
      await waitFor(async () => (await page.evaluate(() => document.activeElement?.getAttribute('data-id'))) === (await tiles.nth(1).getAttribute('data-id')), {
        what: 'the focus on the card in its place',
      })
      assert.equal((await env.server.api('GET', '/api/generate/gallery')).body.data.total, 2)

      // Delete in the detail view deletes the open picture.
      await tiles.first().focus()
      await page.keyboard.press('Enter')
      const detail = page.locator('[data-testid="detail"]')
      await detail.waitFor()
      const open = await detail.getAttribute('data-id')
      await page.keyboard.press('Delete')
      await page.locator('[data-testid="confirm-ok"]').click()
      await detail.locator('[data-testid="after-delete"]').waitFor()
      assert.notEqual(await detail.getAttribute('data-id'), open)
      await page.keyboard.press('Escape')
    }),
  )

  it(
    'opens a library card from the keyboard with its date, origin and actions, and deletes it with Delete',
    guard(async () => {
      await page.click('[data-nav="garments"]')
      const grid = page.locator('[data-testid="library-grid"]')
      await grid.waitFor()
      assert.equal(await grid.locator('[tabindex="0"]').count(), 1, 'the grid is one Tab stop')
      await grid.locator('[tabindex="0"]').focus()
      await page.keyboard.press('ArrowRight')
      await page.keyboard.press('Enter')
      const preview = page.locator('[data-testid="library-preview"]')
      await preview.waitFor()
      assert.equal(Number(await preview.getAttribute('data-id')), garments[0].id)
      assert.match(await preview.locator('[data-testid="preview-source"]').textContent(), /Uploaded/)
      assert.match(await preview.locator('[data-testid="preview-date"]').textContent(), /\d{4}/)
      for (const action of ['preview-use', 'preview-rename', 'preview-save', 'preview-delete']) await preview.locator(`[data-testid="${action}"]`).waitFor()
      await shot(page, 'library-preview')
      await page.keyboard.press('Escape')

      const cards = grid.locator('article.card')
      const place = (await cards.evaluateAll((els) => els.map((e) => e.dataset.id))).indexOf(String(garments[1].id))
      await page.locator(`article.card[data-id="${garments[1].id}"] .media`).focus()
      await page.keyboard.press('Delete')
      await page.locator('[data-testid="confirm-ok"]').click()
      await page.locator(`article.card[data-id="${garments[1].id}"]`).waitFor({ state: 'detached' })
      const inPlace = await cards.nth(Math.min(place, (await cards.count()) - 1)).getAttribute('data-id')
      await waitFor(async () => (await page.evaluate(() => document.activeElement?.closest('article.card')?.getAttribute('data-id'))) === inPlace, {
        what: 'the focus on the card in its place',
      })

      // A garment without try-ons says so in the gallery, not "no pictures with this status".
      const lone = await env.upload('clothing', 'Garment alone.jpg')
      await page.click('[data-nav="gallery"]')
      await page.click('[data-nav="garments"]')
      await page.locator(`article.card[data-id="${lone.id}"] .media`).focus()
      await page.keyboard.press('Enter')
      await preview.locator('[data-testid="preview-tryons"]').click()
      await page.locator('.empty', { hasText: 'No try-ons of this garment yet' }).waitFor()
      assert.deepEqual(errors.map((e) => e.message), [])
    }),
  )

  // What has the focus: the id of the gallery card it is on, else the test id
  // or the tag of the element (BODY when it fell to the page).
  const focusedName = () =>
    page.evaluate(() => {
      const el = document.activeElement
      return el?.closest('[data-testid="gallery-grid"] .tile')?.dataset.id ?? el?.dataset?.testid ?? el?.tagName ?? ''
    })
  async function focusLandsOn(want, what) {
    let now
    for (let i = 0; i < 50 && (now = await focusedName()) !== want; i++) await page.waitForTimeout(100)
    assert.equal(now, want, what)
  }

  it(
    'keeps the focus on a gallery card when the card it was on leaves the page',
    guard(async () => {
      for (let i = 0; i < 50; i++) {
        const r = await env.server.api('POST', '/api/generate', { model_id: models[i % 8].id, clothing_id: garments[0].id, style_options: {} })
        await env.server.api('GET', `/api/generate/task/${r.body.data.flux_task_id}`)
      }
      const pageIds = async (n) => (await env.server.api('GET', `/api/generate/gallery?page=${n}&page_size=24`)).body.data.list.map((x) => String(x.id))
      await page.click('[data-nav="studio"]')
      await page.click('[data-nav="gallery"]')
      // The gallery was left on the try-ons of one garment.
      const scope = page.locator('[data-testid="gallery-scope-clear"]')
      if (await scope.count()) await scope.click()
      const grid = page.locator('[data-testid="gallery-grid"]')
      const tiles = grid.locator('.tile')
      const shown = () => tiles.evaluateAll((els) => els.map((e) => e.dataset.id))
      const first = await pageIds(1)
      await waitFor(async () => (await shown()).join() === first.join(), { what: 'the first page' })
      const detail = page.locator('[data-testid="detail"]')

      // Delete in the detail, which goes on to the next picture; Escape.
      await tiles.nth(2).focus()
      await page.keyboard.press('Enter')
      await detail.waitFor()
      await page.keyboard.press('Delete')
      await page.locator('[data-testid="confirm-ok"]').waitFor()
      await page.keyboard.press('Enter')
      await detail.locator('[data-testid="after-delete"]').waitFor()
      assert.equal(await detail.getAttribute('data-id'), first[3])
      await grid.locator(`.tile[data-id="${first[2]}"]`).waitFor({ state: 'detached' })
      await page.keyboard.press('Escape')
      await detail.waitFor({ state: 'detached' })
      await focusLandsOn(first[3], 'a delete in the detail, then Escape')

      // The arrow past the last card of page 2 turns the gallery to page 3.
      const [second, third] = [await pageIds(2), await pageIds(3)]
      await page.fill('[data-testid="pager-page"]', '2')
      await page.press('[data-testid="pager-page"]', 'Enter')
      await waitFor(async () => (await shown()).join() === second.join(), { what: 'page 2' })
      await tiles.first().focus()
      await page.keyboard.press('End')
      await page.keyboard.press('Enter')
      await detail.waitFor()
      assert.equal(await detail.getAttribute('data-id'), second[23])
      await page.keyboard.press('ArrowRight')
      await waitFor(async () => (await detail.getAttribute('data-id')) === third[0], { what: 'the detail on page 3' })
      await waitFor(async () => (await shown()).join() === third.join(), { what: 'the gallery on page 3' })
      await page.keyboard.press('Escape')
      await detail.waitFor({ state: 'detached' })
      await focusLandsOn(third[0], 'an arrow into page 3, then Escape')

      // Unstarring under the favourites filter: F on a card, and F in the detail then Escape.
      for (const id of first.slice(4, 8)) await env.server.api('PATCH', `/api/generate/gallery/${id}`, { favorite: true })
      await page.focus('[data-testid="list-favorites"]')
      await page.keyboard.press('Enter')
      const starred = first.slice(4, 8)
      await waitFor(async () => (await shown()).join() === starred.join(), { what: 'the starred pictures' })
      await tiles.nth(1).focus()
      await page.keyboard.press('f')
      await grid.locator(`.tile[data-id="${starred[1]}"]`).waitFor({ state: 'detached' })
      await focusLandsOn(starred[2], 'F on a card under the favourites filter')
      await tiles.first().focus()
      await page.keyboard.press('Enter')
      await detail.waitFor()
      await page.keyboard.press('f')
      await grid.locator(`.tile[data-id="${starred[0]}"]`).waitFor({ state: 'detached' })
      await page.keyboard.press('Escape')
      await detail.waitFor({ state: 'detached' })
      await focusLandsOn(starred[2], 'F in the detail under the favourites filter, then Escape')
      await page.focus('[data-testid="list-favorites"]')
      await page.keyboard.press('Enter')

      // Two chosen cards deleted from the bulk bar.
      const all = await pageIds(1)
      await waitFor(async () => (await shown()).join() === all.join(), { what: 'every picture again' })
      await tiles.nth(3).focus()
      await page.keyboard.press('Space')
      await page.keyboard.press('ArrowRight')
      await page.keyboard.press('Space')
      await page.locator('[data-testid="bulk-count"]', { hasText: '2 chosen' }).waitFor()
      await page.focus('[data-testid="bulk-delete"]')
      await page.keyboard.press('Enter')
      await page.locator('[data-testid="confirm-ok"]').waitFor()
      await page.keyboard.press('Enter')
      await grid.locator(`.tile[data-id="${all[3]}"]`).waitFor({ state: 'detached' })
      await focusLandsOn(all[5], 'a bulk delete')
      assert.deepEqual(errors.map((e) => e.message), [])
    }),
  )

  it(
    'keeps the focus on a button while the work it started runs, and after',
    guard(async () => {
      const toast = (text) => page.locator('.toast', { hasText: text }).first().waitFor()

      // Bulk save into a folder typed in the dialog.
      const tiles = page.locator('[data-testid="gallery-grid"] .tile')
      await tiles.first().focus()
      await page.keyboard.press('Space')
      await page.focus('[data-testid="bulk-save"]')
      await page.keyboard.press('Enter')
      await page.locator('#save-folder').waitFor()
      await page.fill('#save-folder', saveDir)
      await page.keyboard.press('Enter')
      await toast('1 picture saved')
      await focusLandsOn('bulk-save', 'a bulk save')
      // Escape on a card lets go of the chosen.
      await tiles.first().focus()
      await page.keyboard.press('Escape')
      await page.locator('[data-testid="bulk-count"]').waitFor({ state: 'detached' })

      // Use as model, in the detail.
      await tiles.first().focus()
      await page.keyboard.press('Enter')
      await page.locator('[data-testid="detail"]').waitFor()
      await page.focus('[data-testid="detail-use-as-model"]')
      await page.keyboard.press('Enter')
      await toast('New model')
      await focusLandsOn('detail-use-as-model', 'Use as model')
      await page.keyboard.press('Escape')

      // Generate in the Generate-models dialog, which fails.
      await env.fakes.control('POST', '/scripts', { path: '/api/agent/image-generate/generate', status: 500, json: { error: 'overloaded' } })
      await page.click('[data-nav="models"]')
      await page.focus('[data-testid="open-generate"]')
      await page.keyboard.press('Enter')
      const dialog = page.locator('[role="dialog"]')
      await dialog.locator('[role="radio"]', { hasText: 'Free text' }).click()
      await page.fill('#gen-prompt', 'a tall model in a grey coat')
      await page.focus('[data-testid="generate-submit"]')
      await page.keyboard.press('Enter')
      await toast('Could not start the generation')
      await focusLandsOn('generate-submit', 'a failed Generate')
      await page.keyboard.press('Escape')
      await dialog.waitFor({ state: 'detached' })

      // Generate try-on in the Studio.
      await page.click('[data-nav="studio"]')
      const garment = page.locator(`#pick-garment-${garments[0].id}`)
      if ((await garment.getAttribute('aria-selected')) !== 'true') await garment.click()
      await page.locator('[aria-label="Models"] [role="option"][aria-selected="true"]').waitFor()
      await page.focus('[data-testid="studio-submit"]')
      await page.keyboard.press('Enter')
      await toast('Try-on started')
      await focusLandsOn('studio-submit', 'Generate try-on')

      // Save settings.
      await page.click('[data-nav="settings"]')
      await page.focus('[data-testid="settings-save"]')
      await page.keyboard.press('Enter')
      await toast('Settings saved')
      await focusLandsOn('settings-save', 'Save settings')
      assert.deepEqual(errors.map((e) => e.message), [])
    }),
  )
})
