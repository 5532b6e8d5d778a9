// One whole session of a user: save the keys; upload a model and a garment;
// generate a model from presets and follow it to ready; try it on; follow the
// task to done; find it in the gallery; save it to a folder; delete it.
import assert from 'node:assert/strict'
import { existsSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { artifactsDir, environment, tempDir, waitFor } from '../lib/harness.mjs'

describe('a whole studio journey', { timeout: 180000 }, () => {
  let env
  let page
  let errors
  let failed = false
  const files = tempDir('fitloom-e2e-files-')
  const saveDir = tempDir('fitloom-e2e-saved-')

  before(async () => {
    env = await environment()
    ;({ page, errors } = await env.open())
    const jpeg = await env.fakes.picture('default.jpg')
    writeFileSync(join(files, 'anna.jpg'), jpeg)
    writeFileSync(join(files, 'silk-dress.jpg'), jpeg)
  })

  after(async () => {
    await env?.teardown(failed)
    rmSync(files, { recursive: true, force: true })
    rmSync(saveDir, { recursive: true, force: true })
  })

  let stepNo = 0
  const step = (name, fn) =>
    it(name, async () => {
      const n = ++stepNo
      try {
        await fn()
      } catch (e) {
        failed = true
        await page?.screenshot({ path: join(artifactsDir(), `journey-step-${n}.png`) }).catch(() => {})
        throw e
      }
    })

  step('saves the service keys in Settings', async () => {
    await page.click('[data-nav="settings"]')
    await page.fill('#set-pictova', 'pv-journey-key')
    await page.fill('#set-or-key', 'or-journey-key')
    await page.fill('#set-or-model', 'vision/test-model')
    await page.fill('#set-or-url', `${env.fakes.origin}/v1`)
    // The keys are password fields that can be revealed.
    assert.equal(await page.getAttribute('#set-pictova', 'type'), 'password')
    await page.click('#set-pictova + button')
    assert.equal(await page.getAttribute('#set-pictova', 'type'), 'text')
    await page.press('#set-or-url', 'Enter')
    await page.locator('.toast', { hasText: 'Settings saved' }).waitFor()

    const stored = await env.server.api('GET', '/api/settings')
    assert.equal(stored.body.data.pictova_api_key, 'pv-journey-key')
    assert.equal(stored.body.data.openrouter_base_url, `${env.fakes.origin}/v1`)

    // A reload shows what was stored.
    await page.reload()
    await page.locator('#set-pictova').waitFor()
    await waitFor(async () => (await page.inputValue('#set-pictova')) === 'pv-journey-key', { what: 'the stored key in the form' })
  })

  step('uploads a model photo and renames it in place', async () => {
    await page.click('[data-nav="models"]')
    await page.locator('h1', { hasText: 'Models' }).waitFor()
    await page.setInputFiles('[data-testid="file-input"]', join(files, 'anna.jpg'))
    // Shown without the file's extension.
    await page.locator('article.card h3', { hasText: /^anna$/ }).waitFor()
    const [uploaded] = (await env.server.api('GET', '/api/models')).body.data.list
    assert.equal(uploaded.name, 'anna.jpg')
    const card = page.locator(`article.card[data-id="${uploaded.id}"]`)
    assert.equal(await card.getAttribute('data-status'), 'ready')
    await card.locator('.badge', { hasText: 'Ready' }).waitFor()

    // Escape cancels a rename; Enter keeps the new name, trimmed by the server.
    await card.locator('button[aria-label^="Rename"]').click()
    await card.locator('input').fill('Nobody')
    await card.locator('input').press('Escape')
    await card.locator('h3', { hasText: /^anna$/ }).waitFor()
    await card.locator('button[aria-label^="Rename"]').click()
    await card.locator('input').fill('  Anna  ')
    await card.locator('input').press('Enter')
    await card.locator('h3', { hasText: /^Anna$/ }).waitFor()
    assert.equal((await env.server.api('GET', `/api/models/${uploaded.id}`)).body.data.name, 'Anna')
  })

  step('uploads a garment photo', async () => {
    await page.click('[data-nav="garments"]')
    await page.locator('h1', { hasText: 'Garments' }).waitFor()
    await page.setInputFiles('[data-testid="file-input"]', join(files, 'silk-dress.jpg'))
    const card = page.locator('article.card', { has: page.locator('h3', { hasText: /^silk-dress$/ }) })
    await card.waitFor()
    assert.equal(await card.getAttribute('data-status'), 'ready')
  })

  step('generates a model from presets and follows it to ready', async () => {
    // Slow the task down so that the card's progress can be seen.
    await env.fakes.control('PUT', '/default_sequence', {
      sequence: [
        { generation_status: 'pending', result_url: '', error_message: '', generation_progress: 0 },
        { generation_status: 'generating', result_url: '', error_message: '', generation_progress: 30 },
        { generation_status: 'generating', result_url: '', error_message: '', generation_progress: 70 },
        { generation_status: 'completed', result_url: `${env.fakes.origin}/pictures/default.jpg`, error_message: '', generation_progress: 100 },
      ],
    })
    await page.click('[data-nav="models"]')
    await page.click('[data-testid="open-generate"]')
    const dialog = page.locator('[role="dialog"]')
    await dialog.locator('[data-category="hair"][data-option="Bun"]').click()
    await dialog.locator('[data-category="age_group"][data-option="Adult (30s)"]').click()
    await dialog.locator('#gen-name').fill('Studio Eva')
    await dialog.locator('[data-testid="generate-submit"]').click()
    await dialog.waitFor({ state: 'detached' })

    const card = page.locator('article.card', { hasText: 'Studio Eva' })
    await card.waitFor()
    // While it generates, the card shows a progress bar fed by the poll route.
    await card.locator('[role="progressbar"]').waitFor()
    await waitFor(async () => (await card.getAttribute('data-status')) === 'ready', { timeout: 30000, what: 'the generated model to be ready' })
    await card.locator('img').waitFor()

    const submitted = await env.fakes.requests('?path=/api/agent/image-generate/generate')
    assert.equal(submitted.length, 1)
    assert.match(JSON.parse(submitted[0].body).prompt, /hair in a bun/)
    const polls = await env.fakes.requests('?prefix=/api/agent/image-generate/&method=GET')
    assert.ok(polls.length >= 4, `expected the card to poll until done, saw ${polls.length} polls`)
    await env.fakes.control('PUT', '/default_sequence', { sequence: [
      { generation_status: 'pending', result_url: '', error_message: '', generation_progress: 0 },
      { generation_status: 'generating', result_url: '', error_message: '', generation_progress: 50 },
      { generation_status: 'completed', result_url: `${env.fakes.origin}/pictures/default.jpg`, error_message: '', generation_progress: 100 },
    ] })
  })

  step('tries the garment on the generated model and follows the task to done', async () => {
    const models = await env.server.api('GET', '/api/models?status=ready')
    const eva = models.body.data.list.find((m) => m.name === 'Studio Eva')
    const garments = await env.server.api('GET', '/api/clothing')
    const dress = garments.body.data.list[0]

    await page.click('[data-nav="studio"]')
    await page.locator('#pick-model-' + eva.id).click()
    await page.locator('#pick-garment-' + dress.id).click()
    await page.locator('[data-category="photography"][data-option="Editorial"]').click()
    // Style categories are tabs; the arrow keys move between them.
    await page.locator('[data-tab="photography"]').focus()
    await page.keyboard.press('End')
    await page.locator('[data-tab="tone"][aria-selected="true"]').waitFor()
    await page.locator('[data-tab="pose"]').click()
    await page.locator('[data-category="pose"][data-option="Walking"]').click()
    await page.locator('[data-tab="pose"]', { hasText: 'Walking' }).waitFor()
    await page.fill('#composition-prompt', 'rooftop at golden hour')
    await page.click('[data-testid="studio-submit"]')

    const task = page.locator('[data-testid="task-list"] .task').first()
    await task.waitFor()
    await waitFor(async () => (await task.getAttribute('data-status')) === 'done', { timeout: 30000, what: 'the try-on to be done' })

    const edits = await env.fakes.requests('?path=/api/agent/image-edit/generate')
    assert.equal(edits.length, 1)
    const body = JSON.parse(edits[0].body)
    assert.match(body.prompt, /high fashion editorial photography/)
    assert.match(body.prompt, /rooftop at golden hour/)
    assert.equal(body.images.length, 2)
  })

  step('finds the picture in the gallery and browses it with the keyboard', async () => {
    await page.click('[data-nav="gallery"]')
    const tile = page.locator('[data-testid="gallery-grid"] .tile').first()
    await tile.waitFor()
    assert.equal(await tile.getAttribute('data-status'), 'done')
    await tile.locator('img').waitFor()
    await tile.click()
    const detail = page.locator('[data-testid="detail"]')
    await detail.waitFor()
    await detail.locator('text=Editorial').waitFor()
    await detail.locator('text=rooftop at golden hour').waitFor()
    // Escape closes the detail view, and focus returns to the page.
    await page.keyboard.press('Escape')
    await detail.waitFor({ state: 'detached' })
    await tile.click()
    await detail.waitFor()
  })

  step('saves the picture to a folder and shows where', async () => {
    const detail = page.locator('[data-testid="detail"]')
    await detail.locator('[data-testid="detail-save"]').click()
    // Server-only mode has no native picker: a folder field, filled from the default folder.
    const folder = page.locator('#save-folder')
    await folder.waitFor()
    assert.equal(await folder.inputValue(), env.server.home)
    await folder.fill(saveDir)
    await page.press('#save-name', 'Enter')
    const saved = detail.locator('[data-testid="saved-path"]')
    await saved.waitFor()
    const files = readdirSync(saveDir)
    assert.equal(files.length, 1)
    assert.match(files[0], /^fitloom-\d+-silk-dress-studio-eva\.jpg$/)
    assert.ok(statSync(join(saveDir, files[0])).size > 0)
    assert.ok((await saved.textContent()).includes(join(saveDir, files[0])))
  })

  step('brings the settings of the picture back into the Studio', async () => {
    // Empty the Studio first, so that everything seen afterwards came back.
    await page.keyboard.press('Escape')
    await page.click('[data-nav="studio"]')
    await page.fill('#composition-prompt', '')
    await page.click('[data-testid="styles-clear"]')
    const chosen = page.locator('[role="option"][aria-selected="true"]')
    while ((await chosen.count()) > 0) await chosen.first().click()
    assert.equal(await page.locator('[role="option"][aria-selected="true"]').count(), 0)

    await page.click('[data-nav="gallery"]')
    await page.locator('[data-testid="gallery-grid"] .tile').first().click()
    const detail = page.locator('[data-testid="detail"]')
    await detail.locator('[data-testid="detail-reuse"]').click()
    await detail.waitFor({ state: 'detached' })
    await page.locator('h1', { hasText: 'Studio' }).waitFor()
    assert.equal(await page.inputValue('#composition-prompt'), 'rooftop at golden hour')
    assert.equal(await page.locator('[role="option"][aria-selected="true"]').count(), 2)
    await page.locator('[data-tab="pose"]', { hasText: 'Walking' }).waitFor()
    await page.locator('[data-tab="photography"]', { hasText: 'Editorial' }).waitFor()

    await page.click('[data-nav="gallery"]')
    await page.locator('[data-testid="gallery-grid"] .tile').first().click()
    await detail.waitFor()
  })

  step('deletes the picture after a confirmation', async () => {
    const detail = page.locator('[data-testid="detail"]')
    await detail.locator('[data-testid="detail-delete"]').click()
    await page.locator('[data-testid="confirm-ok"]').click()
    await detail.waitFor({ state: 'detached' })
    await page.locator('text=No pictures yet').waitFor()
    const gallery = await env.server.api('GET', '/api/generate/gallery')
    assert.equal(gallery.body.data.total, 0)
    // The saved copy stays.
    assert.equal(readdirSync(saveDir).length, 1)
    assert.ok(existsSync(saveDir))
  })

  step('raised no script errors on the way', async () => {
    assert.deepEqual(errors.map((e) => e.message), [])
  })
})
