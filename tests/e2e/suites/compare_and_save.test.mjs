// The before/after divider spans exactly the picture, portrait or landscape;
// saving in server-only mode says why there is no folder picker and offers
// the browser's own download beside the folder field.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { environment, shot, waitFor } from '../lib/harness.mjs'

describe('compare and save', { timeout: 120000 }, () => {
  let env
  let page
  let errors
  let model
  let garment
  const results = {}

  // A JPEG of the given size, drawn in the browser.
  async function picture(width, height) {
    const dataUrl = await page.evaluate(
      ({ width, height }) => {
        const c = document.createElement('canvas')
        c.width = width
        c.height = height
        const g = c.getContext('2d')
        g.fillStyle = '#c98'
        g.fillRect(0, 0, width, height)
        g.fillStyle = '#345'
        g.fillRect(width / 4, height / 4, width / 2, height / 2)
        return c.toDataURL('image/jpeg', 0.9)
      },
      { width, height },
    )
    return Buffer.from(dataUrl.split(',')[1], 'base64')
  }

  async function tryOnWithResult(name, width, height) {
    const put = await env.fakes.control('PUT', `/pictures/${name}.jpg`, await picture(width, height), 'image/jpeg')
    await env.fakes.control('PUT', '/default_sequence', {
      sequence: [{ generation_status: 'completed', result_url: put.url, error_message: '', generation_progress: 100 }],
    })
    const r = await env.server.api('POST', '/api/generate', { model_id: model.id, clothing_id: garment.id, style_options: { pose: 'Walking' } })
    const done = await env.server.api('GET', `/api/generate/task/${r.body.data.flux_task_id}`)
    assert.equal(done.body.data.status, 'done')
    return done.body.data
  }

  before(async () => {
    env = await environment({ keys: true })
    model = await env.upload('models', 'Mei.jpg')
    garment = await env.upload('clothing', 'red-tee.png')
    ;({ page, errors } = await env.open())
    results.portrait = await tryOnWithResult('portrait', 600, 900)
    results.landscape = await tryOnWithResult('landscape', 1000, 500)
  })
  after(async () => env?.teardown())

  // Marks the run as failed (env exists only once the suite has started).
  const guard = (fn) => (...args) => env.guard(fn)(...args)

  async function openCompare(record) {
    await page.click('[data-nav="gallery"]')
    await page.locator(`.tile[data-id="${record.id}"]`).click()
    const detail = page.locator('[data-testid="detail"]')
    await detail.waitFor()
    await page.locator('[role="radio"]', { hasText: 'Before / after' }).click()
    return detail
  }

  for (const [orientation, width, height] of [
    ['portrait', 600, 900],
    ['landscape', 1000, 500],
  ]) {
    it(
      `moves the divider across exactly the ${orientation} picture`,
      guard(async () => {
        const detail = await openCompare(results[orientation])
        const frame = detail.locator('[data-testid="compare-frame"]')
        await waitFor(async () => (await frame.evaluate((el) => el.classList.contains('sized'))), { what: 'the picture to be measured' })
        const box = await frame.boundingBox()
        const stage = await detail.locator('.canvas').boundingBox()
        // The frame has the picture's proportions and fills the stage in one direction.
        assert.ok(Math.abs(box.width / box.height - width / height) < 0.02, `frame ${box.width}x${box.height} for a ${width}x${height} picture`)
        assert.ok(Math.abs(box.width - stage.width) < 2 || Math.abs(box.height - stage.height) < 2, 'the picture fills the stage one way')
        assert.ok(box.x >= stage.x - 1 && box.x + box.width <= stage.x + stage.width + 1)
        await shot(page, `compare-${orientation}`)

        const slider = detail.locator('[role="slider"]')
        const y = box.y + box.height * 0.7
        await page.mouse.move(box.x + 1, y)
        await page.mouse.down()
        assert.ok(Number(await slider.getAttribute('aria-valuenow')) <= 1, 'the picture’s left edge is the start')
        await page.mouse.move(box.x + box.width / 2, y)
        assert.equal(Number(await slider.getAttribute('aria-valuenow')), 50)
        await page.mouse.move(box.x + box.width - 1, y)
        assert.ok(Number(await slider.getAttribute('aria-valuenow')) >= 99, 'the picture’s right edge is the end')
        // Beyond the picture the divider stays at its edge.
        await page.mouse.move(box.x + box.width + 30, y)
        assert.equal(Number(await slider.getAttribute('aria-valuenow')), 100)
        await page.mouse.up()
        const handle = await slider.boundingBox()
        assert.ok(Math.abs(handle.x + handle.width / 2 - (box.x + box.width)) < 2, 'the handle sits on the picture’s right edge')

        await slider.focus()
        await page.keyboard.press('Home')
        const start = await slider.boundingBox()
        assert.ok(Math.abs(start.x + start.width / 2 - box.x) < 2, 'Home puts the handle on the picture’s left edge')
        await page.keyboard.press('Escape')
      }),
    )
  }

  it(
    'explains the missing folder picker and offers the browser’s download',
    guard(async () => {
      await page.click('[data-nav="gallery"]')
      await page.locator(`.tile[data-id="${results.portrait.id}"]`).click()
      await page.locator('[data-testid="detail-save"]').click()
      const why = page.locator('[data-testid="save-why"]')
      await why.waitFor()
      assert.match(await why.textContent(), /only in the studio's desktop window/)
      // The folder field is still there, filled with a suggestion.
      assert.notEqual(await page.inputValue('#save-folder'), '')
      const link = page.locator('[data-testid="save-download"]')
      assert.equal(await link.getAttribute('href'), results.portrait.result_url)
      const filename = await page.inputValue('#save-name')
      await shot(page, 'save-dialog')
      const [download] = await Promise.all([page.waitForEvent('download'), link.click()])
      assert.equal(download.suggestedFilename(), filename)
      assert.ok((await download.path()) !== null)
      await why.waitFor({ state: 'detached' })
      await page.keyboard.press('Escape')
      assert.deepEqual(errors.map((e) => e.message), [])
    }),
  )
})
