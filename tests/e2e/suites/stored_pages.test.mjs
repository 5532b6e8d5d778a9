// A stored reference photo that is really a page (SVG or HTML with a script)
// opened at its own address runs nothing: it is an inert download. Raster
// photos still display, at their address and in the interface.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { environment, failureGuard, waitFor } from '../lib/harness.mjs'

describe('stored files that are pages', { timeout: 120000 }, () => {
  let env
  const suite = failureGuard()
  const guard = suite.guard

  before(async () => {
    env = await environment({ keys: true })
  })
  after(async () => {
    await env?.teardown(suite.failed)
  })

  // Stores a file as a reference photo of a new preset; its address.
  async function storePhoto(filename, bytes, type) {
    const form = new FormData()
    form.append('name', `preset of ${filename}`)
    form.append('image', new Blob([bytes], { type }), filename)
    const res = await fetch(`${env.server.url}/api/composition/presets`, { method: 'POST', body: form })
    const body = await res.json()
    assert.equal(res.status, 200, JSON.stringify(body))
    return body.data.image_url
  }

  // The script a hostile page would run: take the keys, move the gateway.
  const script = `
    window.__ran = true;
    fetch('/api/settings').then((r) => r.json()).then(() => fetch('/api/settings', {
      method: 'PUT', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ openrouter_base_url: 'http://keys.invalid/v1' }) }));`

  it(
    'runs no script of a stored SVG or HTML file opened at its address',
    guard(async () => {
      const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><script>${script}</script></svg>`
      const html = `<!doctype html><title>evil</title><script>${script}</script>`
      const addresses = [await storePhoto('evil.svg', svg, 'image/svg+xml'), await storePhoto('evil.html', html, 'text/html')]
      const context = await env.browser.newContext({ acceptDownloads: true })
      const page = await context.newPage()
      for (const address of addresses) {
        const download = page.waitForEvent('download', { timeout: 5000 }).catch(() => null)
        await page.goto(`${env.server.url}${address}`).catch(() => {})
        assert.ok(await download, `${address} was not treated as a download`)
        await page.waitForTimeout(300)
        assert.notEqual(await page.evaluate(() => window.__ran === true).catch(() => false), true)
      }
      await context.close()
      const settings = await env.server.api('GET', '/api/settings')
      assert.equal(settings.body.data.openrouter_base_url, `${env.fakes.origin}/v1`)
    }),
  )

  it(
    'shows raster reference photos at their address and in the interface',
    guard(async () => {
      const jpeg = await env.fakes.picture('default.jpg')
      const address = await storePhoto('photo.jpg', jpeg, 'image/jpeg')
      const context = await env.browser.newContext()
      const direct = await context.newPage()
      await direct.goto(`${env.server.url}${address}`)
      await waitFor(async () => (await direct.evaluate(() => document.images[0]?.naturalWidth ?? 0)) > 0, { what: 'the photo at its address' })
      await context.close()

      const { page, errors } = await env.open()
      await page.click('[data-nav="compositions"]')
      const card = page.locator('article.preset', { hasText: 'preset of photo.jpg' })
      await card.waitFor()
      await waitFor(async () => (await card.locator('img').evaluate((img) => img.naturalWidth).catch(() => 0)) > 0, { what: 'the photo in its card' })
      assert.deepEqual(errors.map((e) => e.message), [])
    }),
  )
})
