// What the Studio remembers: the chosen model and garment, the styles and the
// composition survive a reload and a restart of the program, and the Tasks
// panel keeps the finished and failed try-ons until the user clears them.
// A failed try-on that was retried points to its retry, and back.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { environment, shot, waitFor } from '../lib/harness.mjs'

describe('the Studio remembers', { timeout: 150000 }, () => {
  let env
  let page
  let errors
  let model
  let garment

  before(async () => {
    env = await environment({ keys: true })
    await env.upload('models', 'Kim.jpg')
    model = await env.upload('models', 'Mei.jpg')
    garment = await env.upload('clothing', 'red-tee.png')
    await env.upload('clothing', 'Blazer.jpg')
    ;({ page, errors } = await env.open())
  })
  after(async () => env?.teardown())

  // Marks the run as failed (env exists only once the suite has started).
  const guard = (fn) => (...args) => env.guard(fn)(...args)

  async function assertChoices() {
    await page.locator(`#pick-model-${model.id}[aria-selected="true"]`).waitFor()
    await page.locator(`#pick-garment-${garment.id}[aria-selected="true"]`).waitFor()
    assert.equal(await page.locator('[role="option"][aria-selected="true"]').count(), 2)
    await page.locator('[data-tab="photography"]', { hasText: 'Editorial' }).waitFor()
    await page.locator('[data-tab="lighting"]', { hasText: 'Golden Hour' }).waitFor()
    assert.equal(await page.inputValue('#composition-prompt'), 'rooftop at dusk, slow walk')
    await page.locator('.submit-bar', { hasText: '1 try-on' }).waitFor()
  }

  it(
    'keeps the choices across a reload and a restart',
    guard(async () => {
      await page.locator(`#pick-model-${model.id}`).click()
      await page.locator(`#pick-garment-${garment.id}`).click()
      await page.locator('[data-category="photography"][data-option="Editorial"]').click()
      await page.locator('[data-tab="lighting"]').click()
      await page.locator('[data-category="lighting"][data-option="Golden Hour"]').click()
      await page.fill('#composition-prompt', 'rooftop at dusk, slow walk')

      await page.reload()
      await assertChoices()

      await env.restart()
      await page.goto(env.server.url)
      await assertChoices()
      await shot(page, 'remembered-after-restart')
    }),
  )

  it(
    'forgets a remembered choice whose record was deleted meanwhile',
    guard(async () => {
      const other = await env.upload('clothing', 'Scarf.jpg')
      await page.reload()
      await page.locator(`#pick-garment-${other.id}`).click()
      await page.locator(`#pick-garment-${other.id}[aria-selected="true"]`).waitFor()
      await env.server.api('DELETE', `/api/clothing/${other.id}`)
      await page.reload()
      await page.locator(`#pick-model-${model.id}[aria-selected="true"]`).waitFor()
      await page.locator('.submit-bar', { hasText: 'Choose a garment' }).waitFor()
      assert.equal(await page.locator(`#pick-garment-${other.id}`).count(), 0)
      await page.locator(`#pick-garment-${garment.id}`).click()
    }),
  )

  it(
    'keeps finished and failed tasks in the panel across a reload and a restart, until cleared',
    guard(async () => {
      await env.fakes.control('PUT', '/tasks/edit-1', {
        sequence: [{ generation_status: 'completed', result_url: `${env.fakes.origin}/pictures/default.jpg`, error_message: '', generation_progress: 100 }],
      })
      await env.fakes.control('PUT', '/tasks/edit-2', {
        sequence: [{ generation_status: 'failed', result_url: '', error_message: 'No person found', generation_progress: 0 }],
      })
      await page.locator('[data-testid="studio-submit"]').click()
      await page.locator('[data-testid="task-list"] .task[data-status="done"]').waitFor({ timeout: 20000 })
      await page.locator('[data-testid="studio-submit"]').click()
      await page.locator('[data-testid="task-list"] .task[data-status="failed"]').waitFor({ timeout: 20000 })
      const tasks = page.locator('[data-testid="task-list"] .task')
      assert.equal(await tasks.count(), 2)

      await page.reload()
      await waitFor(async () => (await tasks.count()) === 2, { what: 'two remembered tasks' })
      await env.restart()
      await page.goto(env.server.url)
      await waitFor(async () => (await tasks.count()) === 2, { what: 'two tasks after a restart' })
      assert.deepEqual(await tasks.evaluateAll((els) => els.map((e) => e.dataset.status)), ['failed', 'done'])
      await page.locator('[data-testid="task-list"] .task', { hasText: 'No person found' }).waitFor()
      await shot(page, 'remembered-tasks')

      // A task deleted elsewhere leaves the panel at the next start.
      const gallery = (await env.server.api('GET', '/api/generate/gallery')).body.data.list
      const done = gallery.find((g) => g.status === 'done')
      await env.server.api('DELETE', `/api/generate/gallery/${done.id}`)
      await page.reload()
      await waitFor(async () => (await tasks.count()) === 1, { what: 'the deleted task to leave' })

      await page.locator('[data-testid="tasks-clear"]').click()
      await page.locator('[data-testid="task-list"]').waitFor({ state: 'detached' })
      await page.reload()
      await page.locator('.tasks .none').waitFor()
      assert.equal(await tasks.count(), 0)
    }),
  )

  it(
    'ties a retried failure to its retry, across a reload',
    guard(async () => {
      await env.fakes.control('PUT', '/default_sequence', {
        sequence: [{ generation_status: 'failed', result_url: '', error_message: 'No person found', generation_progress: 0 }],
      })
      const r = await env.server.api('POST', '/api/generate', { model_id: model.id, clothing_id: garment.id, style_options: {} })
      await env.server.api('GET', `/api/generate/task/${r.body.data.flux_task_id}`)
      await env.fakes.control('PUT', '/default_sequence', {
        sequence: [{ generation_status: 'completed', result_url: `${env.fakes.origin}/pictures/default.jpg`, error_message: '', generation_progress: 100 }],
      })
      await page.click('[data-nav="gallery"]')
      await page.locator(`.tile[data-id="${r.body.data.id}"]`).click()
      const detail = page.locator('[data-testid="detail"]')
      await detail.locator('[data-testid="detail-retry"]').click()
      await waitFor(async () => (await detail.getAttribute('data-status')) === 'done', { timeout: 20000, what: 'the retry' })
      const retryId = Number(await detail.getAttribute('data-id'))
      assert.notEqual(retryId, r.body.data.id)
      await detail.locator('[data-testid="retry-of"]', { hasText: `Retry of the failed try-on #${r.body.data.id}` }).waitFor()
      await detail.locator('[data-testid="retry-of"] button').click()
      assert.equal(Number(await detail.getAttribute('data-id')), r.body.data.id)
      await detail.locator('[data-testid="retried-as"]', { hasText: `Retried as try-on #${retryId}` }).waitFor()
      await shot(page, 'retried-as')

      await page.reload()
      await page.click('[data-nav="gallery"]')
      await page.locator(`.tile[data-id="${r.body.data.id}"]`).click()
      await detail.locator('[data-testid="retried-as"]', { hasText: `#${retryId}` }).waitFor()
      await detail.locator('[data-testid="retried-as"] button').click()
      assert.equal(Number(await detail.getAttribute('data-id')), retryId)
      await page.keyboard.press('Escape')
      assert.deepEqual(errors.map((e) => e.message), [])
    }),
  )
})
