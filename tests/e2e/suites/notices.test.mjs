// Notices as the user meets them: at most three at a time, in a corner that
// leaves the action bars and the first cards free, successes gone after a few
// seconds, an error that needs the user kept until it is dismissed, and the
// notices on screen shown in the new language after a switch.
import assert from 'node:assert/strict'
import { rmSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { environment, overlaps, shot, tempDir, waitFor } from '../lib/harness.mjs'

describe('notices', { timeout: 150000 }, () => {
  let env
  let page
  let errors
  let model
  let garment
  const files = tempDir('fitloom-e2e-notices-')

  before(async () => {
    env = await environment({ keys: true })
    model = await env.upload('models', 'Mei.jpg')
    garment = await env.upload('clothing', 'red-tee.png')
    ;({ page, errors } = await env.open())
    for (let i = 1; i <= 5; i++) writeFileSync(join(files, `notes-${i}.txt`), 'not a picture')
    writeFileSync(join(files, 'Noor.jpg'), await env.fakes.picture('default.jpg'))
  })
  after(async () => {
    await env?.teardown()
    rmSync(files, { recursive: true, force: true })
  })

  // Marks the run as failed (env exists only once the suite has started).
  const guard = (fn) => (...args) => env.guard(fn)(...args)

  const toasts = () => page.locator('.toast')
  async function toastBoxes() {
    return Promise.all((await toasts().all()).map((t) => t.boundingBox()))
  }
  async function assertClearOf(what, locator) {
    const box = await locator.boundingBox()
    assert.ok(box, `${what} is on screen`)
    for (const t of await toastBoxes()) assert.ok(!overlaps(t, box), `a notice covers ${what}`)
  }

  it(
    'shows at most three notices, clear of the action bar, the first card, the Studio summary and the style list',
    guard(async () => {
      await page.click('[data-nav="models"]')
      await page.locator(`article.card[data-id="${model.id}"]`).waitFor()
      for (let i = 1; i <= 5; i++) await page.setInputFiles('[data-testid="file-input"]', join(files, `notes-${i}.txt`))
      await waitFor(async () => (await toasts().count()) === 3, { what: 'three notices' })
      await page.waitForTimeout(300)
      assert.equal(await toasts().count(), 3)
      // The newest three.
      assert.deepEqual(
        (await page.locator('.toast .tdetail').allTextContents()).map((d) => d.split(':')[0]),
        ['notes-3.txt', 'notes-4.txt', 'notes-5.txt'],
      )
      await shot(page, 'notices-models')
      await assertClearOf('the first card', page.locator(`article.card[data-id="${model.id}"]`))
      await assertClearOf('the Upload button', page.locator('[data-testid="upload"]'))
      await assertClearOf('the Generate button', page.locator('[data-testid="open-generate"]'))

      await page.click('[data-nav="studio"]')
      await page.locator(`#pick-model-${model.id}`).click()
      await page.locator(`#pick-garment-${garment.id}`).click()
      // (The warnings leave after eight seconds; some may be gone on a slow machine.)
      const shown = await toasts().count()
      assert.ok(shown >= 1 && shown <= 3, `${shown} notices`)
      await shot(page, 'notices-studio')
      await assertClearOf('the summary bar', page.locator('.submit-bar'))
      await assertClearOf('the first model', page.locator(`#pick-model-${model.id}`))
      await assertClearOf('the style list', page.locator('[role="tablist"]'))
      await assertClearOf('the style choices', page.locator('[role="tabpanel"]'))
      const open = page.locator('.toast:not(.toast-leave-active) .tclose')
      while ((await open.count()) > 0) await open.first().click({ timeout: 2000 }).catch(() => {})
      await waitFor(async () => (await toasts().count()) === 0, { what: 'the notices to be dismissed' })
    }),
  )

  it(
    'adds the good files of an upload and names each one not added, with its reason, in one notice',
    guard(async () => {
      const jpeg = await env.fakes.picture('default.jpg')
      writeFileSync(join(files, 'Ines.jpg'), jpeg)
      writeFileSync(join(files, 'cut.jpg'), jpeg.subarray(0, Math.floor(jpeg.length / 2)))
      writeFileSync(join(files, 'letter.jpg'), 'a letter, not a picture')
      const before = (await env.server.api('GET', '/api/models?page_size=1')).body.data.total
      await page.click('[data-nav="models"]')
      await page.setInputFiles('[data-testid="file-input"]', ['Ines.jpg', 'cut.jpg', 'letter.jpg', 'notes-1.txt'].map((n) => join(files, n)))
      const problem = page.locator('.toast', { hasText: '3 files were not added' })
      await problem.waitFor()
      assert.deepEqual((await problem.locator('.tdetail').textContent()).split('\n').map((l) => l.split(':')[0]), ['notes-1.txt', 'letter.jpg', 'cut.jpg'])
      await problem.locator('text=/cut\.jpg: the studio could not read or store it/').waitFor()
      await problem.locator('text=/letter\.jpg: not a picture/').waitFor()
      await page.locator('.toast', { hasText: 'Model added' }).waitFor()
      await page.locator('[data-testid="library-grid"] .card', { hasText: 'Ines' }).waitFor()
      // Only the good one went in, and the text file was never sent.
      assert.equal((await env.server.api('GET', '/api/models?page_size=1')).body.data.total, before + 1)
      await shot(page, 'notices-upload-mixed')
      const open = page.locator('.toast:not(.toast-leave-active) .tclose')
      while ((await open.count()) > 0) await open.first().click({ timeout: 2000 }).catch(() => {})
    }),
  )

  it(
    'stands beside an open dialog with room to its right, and leads to Settings for a refused key',
    guard(async () => {
      await env.fakes.control('POST', '/scripts', { path: '/api/agent/image-generate/generate', status: 401, json: { error: 'Invalid API key' } })
      await page.click('[data-nav="garments"]')
      await page.click('[data-testid="open-generate"]')
      const dialog = page.locator('.backdrop .dialog')
      await dialog.waitFor()
      const free = page.locator('[role="radio"]', { hasText: 'Free text' })
      if (await free.count()) await free.click()
      await page.fill('#gen-prompt', 'a red linen summer dress')
      await page.click('[data-testid="generate-submit"]')
      const toast = page.locator('.toast', { hasText: 'turned the API key down' })
      await toast.waitFor()
      await waitFor(async () => !overlaps(await toast.boundingBox(), await dialog.boundingBox()), { what: 'the notice beside the dialog' })
      await shot(page, 'notices-beside-dialog')
      await page.keyboard.press('Escape')
      await dialog.waitFor({ state: 'detached' })
      await toast.locator('button', { hasText: 'Open Settings' }).click()
      await page.locator('[data-nav="settings"][aria-current="page"]').waitFor()
    }),
  )

  it(
    'rises above the Studio’s summary bar when the window is narrow',
    guard(async () => {
      const narrow = await env.open({ viewport: { width: 900, height: 600 } })
      const p = narrow.page
      await p.locator(`#pick-model-${model.id}`).click()
      await p.locator(`#pick-garment-${garment.id}`).click()
      await p.locator('[data-testid="studio-submit"]').click()
      const toast = p.locator('.toast', { hasText: 'Try-on started' })
      await toast.waitFor()
      assert.ok(!overlaps(await toast.boundingBox(), await p.locator('.submit-bar').boundingBox()), 'the notice covers the summary bar')
      await shot(p, 'notices-studio-narrow')
      // The task list is below the form here: the notice leads to it.
      const panel = p.locator('[data-testid="tasks-panel"]')
      assert.ok((await panel.boundingBox()).y > 600, 'the task list is out of sight')
      await toast.locator('button', { hasText: 'Show progress' }).click()
      await waitFor(async () => {
        const box = await panel.boundingBox()
        return box.y >= 0 && box.y < 600
      }, { what: 'the task list in view' })
      await narrow.context.close()
    }),
  )

  it(
    'lets a success go after about four seconds',
    guard(async () => {
      await page.click('[data-nav="models"]')
      await page.setInputFiles('[data-testid="file-input"]', join(files, 'Noor.jpg'))
      const toast = page.locator('.toast', { hasText: 'Model added' })
      await toast.waitFor()
      const shown = Date.now()
      await page.waitForTimeout(2500)
      assert.ok(await toast.isVisible(), 'the success is still there after 2.5 s')
      await toast.waitFor({ state: 'detached', timeout: 6000 })
      const gone = Date.now() - shown
      assert.ok(gone >= 3000 && gone <= 6000, `the success left after ${gone} ms`)
    }),
  )

  it(
    'keeps a failed try-on until it is dismissed, and shows it in the new language after a switch',
    guard(async () => {
      await env.fakes.control('PUT', '/default_sequence', {
        sequence: [{ generation_status: 'failed', result_url: '', error_message: 'No person found', generation_progress: 0 }],
      })
      await page.click('[data-nav="studio"]')
      await page.locator('[data-testid="studio-submit"]').click()
      const failure = page.locator('.toast[data-tone="error"]')
      await failure.locator('.ttitle', { hasText: 'A try-on failed' }).waitFor({ timeout: 20000 })
      // Longer than any notice used to stay.
      await page.waitForTimeout(13000)
      assert.ok(await failure.isVisible(), 'the failure is still shown after 13 s')
      await assertClearOf('the summary bar', page.locator('.submit-bar'))

      await page.click('[data-nav="settings"]')
      await page.locator('[data-locale="zh-CN"]').click()
      await failure.locator('.ttitle', { hasText: '一个试穿任务失败' }).waitFor()
      await failure.locator('.taction', { hasText: '查看' }).waitFor()
      await shot(page, 'notices-after-language-switch')
      await page.locator('[data-locale="en"]').click()
      await failure.locator('.ttitle', { hasText: 'A try-on failed' }).waitFor()

      // Its action opens the failed record.
      await failure.locator('.taction').click()
      const detail = page.locator('[data-testid="detail"]')
      await detail.waitFor()
      assert.equal(await detail.getAttribute('data-status'), 'failed')
      await detail.locator('text=No person found').first().waitFor()
      // ... and dismisses it.
      await failure.waitFor({ state: 'detached' })
      await page.keyboard.press('Escape')
    }),
  )

  it(
    'keeps notices off the detail view’s picture and actions, and says what is shown after a delete',
    guard(async () => {
      await env.fakes.control('PUT', '/default_sequence', {
        sequence: [{ generation_status: 'completed', result_url: `${env.fakes.origin}/pictures/default.jpg`, error_message: '', generation_progress: 100 }],
      })
      for (let i = 0; i < 2; i++) {
        const r = await env.server.api('POST', '/api/generate', { model_id: model.id, clothing_id: garment.id, style_options: {} })
        await env.server.api('GET', `/api/generate/task/${r.body.data.flux_task_id}`)
      }
      await page.click('[data-nav="gallery"]')
      await page.locator('[data-testid="gallery-grid"] .tile[data-status="done"]').first().click()
      const detail = page.locator('[data-testid="detail"]')
      await detail.waitFor()
      await page.locator('[role="radio"]', { hasText: 'Before / after' }).click()
      await detail.locator('[data-testid="detail-delete"]').click()
      await page.locator('[data-testid="confirm-ok"]').click()
      const toast = page.locator('.toast', { hasText: 'Picture deleted' })
      await toast.waitFor()
      await toast.locator('.tdetail', { hasText: 'Now showing “red-tee on Mei”' }).waitFor()
      await detail.locator('[data-testid="after-delete"]', { hasText: 'was deleted. Now showing “red-tee on Mei”.' }).waitFor()
      await shot(page, 'notices-detail-after-delete')
      await assertClearOf('the picture', detail.locator('.canvas'))
      await assertClearOf('the actions', detail.locator('.info-foot .actions'))
      await page.keyboard.press('Escape')
      assert.deepEqual(errors.map((e) => e.message), [])
    }),
  )
})
