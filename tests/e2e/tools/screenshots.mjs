// Fills a throw-away studio with sample pictures and records, then takes a
// screenshot of every view at the window's default and minimum sizes, in both
// themes and both languages. For looking at the design, not a test.
//
//   node tools/screenshots.mjs [output-dir]      (inside scripts/with-keyring.sh)
import { mkdirSync, writeFileSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { environment, waitFor } from '../lib/harness.mjs'

const bareRun = process.argv.includes('--bare')
const out = resolve(process.argv.filter((a) => !a.startsWith('--'))[2] ?? '/tmp/fitloom-shots')
mkdirSync(out, { recursive: true })

if (bareRun) {
  await shootBare()
  process.exit(0)
}

const env = await environment({ keys: true })
const { server, fakes } = env

// ---- sample pictures, drawn in the browser -------------------------------

const painter = await env.open()
async function paint(kind, hue, variant) {
  const dataUrl = await painter.page.evaluate(
    ({ kind, hue, variant }) => {
      const c = document.createElement('canvas')
      c.width = 600
      c.height = 800
      const g = c.getContext('2d')
      const bg = g.createLinearGradient(0, 0, 0, 800)
      bg.addColorStop(0, `hsl(${(hue + 30) % 360} 25% 90%)`)
      bg.addColorStop(1, `hsl(${(hue + 30) % 360} 20% 78%)`)
      g.fillStyle = bg
      g.fillRect(0, 0, 600, 800)
      const skin = ['#f1d3bd', '#d9a98a', '#a9714f', '#6e4330'][variant % 4]
      const figure = (dress) => {
        // floor shadow
        g.fillStyle = 'rgba(0,0,0,0.08)'
        g.beginPath()
        g.ellipse(300, 760, 130, 18, 0, 0, Math.PI * 2)
        g.fill()
        // legs
        g.fillStyle = skin
        g.fillRect(262, 560, 26, 190)
        g.fillRect(312, 560, 26, 190)
        // body
        g.fillStyle = dress ?? `hsl(${hue} 10% 94%)`
        g.beginPath()
        g.moveTo(245, 210)
        g.quadraticCurveTo(300, 195, 355, 210)
        g.lineTo(372, 380)
        g.lineTo(dress ? 410 : 360, dress ? 600 : 570)
        g.lineTo(dress ? 190 : 240, dress ? 600 : 570)
        g.lineTo(228, 380)
        g.closePath()
        g.fill()
        // arms
        g.strokeStyle = skin
        g.lineWidth = 22
        g.lineCap = 'round'
        g.beginPath()
        g.moveTo(240, 225)
        g.quadraticCurveTo(205, 330, 215, 440)
        g.moveTo(360, 225)
        g.quadraticCurveTo(395, 330, 385, 440)
        g.stroke()
        // neck and head
        g.fillStyle = skin
        g.fillRect(286, 160, 28, 50)
        g.beginPath()
        g.ellipse(300, 125, 46, 56, 0, 0, Math.PI * 2)
        g.fill()
        // hair
        g.fillStyle = ['#2a1d17', '#c49a5a', '#4a2a1a', '#111'][variant % 4]
        g.beginPath()
        g.ellipse(300, 105, 52, 44, 0, Math.PI, 0)
        g.fill()
        if (variant % 2 === 0) g.fillRect(248, 100, 18, 120), g.fillRect(334, 100, 18, 120)
      }
      if (kind === 'model') figure(null)
      else if (kind === 'result') figure(`hsl(${hue} 45% 45%)`)
      else {
        // garment flat lay
        g.fillStyle = `hsl(${hue} 45% 45%)`
        g.beginPath()
        if (variant % 2 === 0) {
          g.moveTo(240, 140)
          g.lineTo(360, 140)
          g.lineTo(380, 330)
          g.lineTo(470, 680)
          g.lineTo(130, 680)
          g.lineTo(220, 330)
        } else {
          g.moveTo(200, 170)
          g.lineTo(260, 140)
          g.quadraticCurveTo(300, 175, 340, 140)
          g.lineTo(400, 170)
          g.lineTo(470, 290)
          g.lineTo(410, 320)
          g.lineTo(400, 280)
          g.lineTo(400, 620)
          g.lineTo(200, 620)
          g.lineTo(200, 280)
          g.lineTo(190, 320)
          g.lineTo(130, 290)
        }
        g.closePath()
        g.fill()
        g.strokeStyle = 'rgba(255,255,255,0.25)'
        g.lineWidth = 3
        g.stroke()
      }
      return c.toDataURL('image/jpeg', 0.9)
    },
    { kind, hue, variant },
  )
  return Buffer.from(dataUrl.split(',')[1], 'base64')
}

async function upload(kind, name, bytes) {
  const form = new FormData()
  form.append(kind === 'models' ? 'files' : 'file', new Blob([bytes], { type: 'image/jpeg' }), `${name}.jpg`)
  form.append('name', name)
  const res = await fetch(`${server.url}/api/${kind}`, { method: 'POST', body: form })
  const body = await res.json()
  if (!body.success) throw new Error(body.message)
  return Array.isArray(body.data) ? body.data[0] : body.data
}

const models = []
for (const [i, name] of ['Anna', 'Mei', 'Zara', 'Lucía'].entries()) models.push(await upload('models', name, await paint('model', 20 + i * 70, i)))
const garments = []
const garmentNames = ['Silk slip dress', 'Linen shirt', 'Wool coat', 'Summer dress', 'Cotton tee']
const hues = [350, 200, 30, 140, 260]
for (const [i, name] of garmentNames.entries()) garments.push(await upload('clothing', name, await paint('garment', hues[i], i)))

// Results of the image service: one picture per try-on task, in order.
const results = []
for (let i = 0; i < 6; i++) {
  const bytes = await paint('result', hues[i % 5], i % 4)
  const put = await fakes.control('PUT', `/pictures/result${i}.jpg`, bytes, 'image/jpeg')
  results.push(put.url)
}
const done = (url) => [
  { generation_status: 'generating', result_url: '', error_message: '', generation_progress: 40 },
  { generation_status: 'completed', result_url: url, error_message: '', generation_progress: 100 },
]
for (let i = 1; i <= 6; i++) await fakes.control('PUT', `/tasks/edit-${i}`, { sequence: done(results[i - 1]) })
await fakes.control('PUT', '/tasks/edit-7', {
  sequence: [{ generation_status: 'failed', result_url: '', error_message: 'The garment could not be found in the picture', generation_progress: 0 }],
})
await fakes.control('PUT', '/tasks/edit-8', {
  sequence: [{ generation_status: 'generating', result_url: '', error_message: '', generation_progress: 62 }],
})

const styleSets = [
  { photography: 'Editorial', lighting: 'Golden Hour', pose: 'Walking' },
  { photography: 'Studio Clean', framing: 'Full Body' },
  { photography: 'Street Style', environment: 'Urban Street', tone: 'Film Grain' },
  { photography: 'Lookbook', lighting: 'Natural Daylight' },
  { environment: 'Beach', season: 'Summer Sunny' },
  { photography: 'Vogue Cover', expression: 'Confident' },
  { photography: 'Runway' },
  { environment: 'Rooftop', lighting: 'Backlit' },
]
const tasks = []
for (let i = 0; i < 8; i++) {
  const r = await server.api('POST', '/api/generate', {
    model_id: models[i % 4].id,
    clothing_id: garments[i % 5].id,
    style_options: styleSets[i],
    composition_prompt: i === 0 ? 'rooftop terrace at golden hour, warm rim light, relaxed stride towards the camera' : '',
  })
  if (!r.body.success) throw new Error(r.body.message)
  tasks.push(r.body.data)
}
for (const t of tasks.slice(0, 7)) {
  await waitFor(async () => {
    const r = await server.api('GET', `/api/generate/task/${t.flux_task_id}`)
    return r.body.data.status === 'done' || r.body.data.status === 'failed'
  }, { what: `task ${t.flux_task_id}` })
}

// A model still being generated, to show its progress.
await fakes.control('PUT', '/default_sequence', {
  sequence: [{ generation_status: 'generating', result_url: '', error_message: '', generation_progress: 45 }],
})
await server.api('POST', '/api/models', { selections: { hair: 'Bun', age_group: 'Adult (30s)' }, name: 'Generated Eva' })

for (const p of [
  { name: 'Golden rooftop', environment: 'rooftop terrace above the city at sunset', expression: 'relaxed half smile', lighting: 'warm backlight with soft rim light', photography: '85 mm portrait lens, shallow depth of field', pose: 'mid-stride towards the camera' },
  { name: 'Clean catalogue', environment: 'seamless light grey studio backdrop', expression: 'neutral, calm', lighting: 'large softbox from the front left', photography: 'full-length e-commerce framing, eye level', pose: 'standing straight, arms relaxed' },
  { name: 'Paris morning', environment: 'narrow cobbled street with cafés', expression: 'candid laugh', lighting: 'low morning sun, long shadows', photography: '35 mm street photography, slight motion', pose: 'looking back over the shoulder' },
]) {
  await server.api('POST', '/api/composition/presets', p)
}

const referencePhoto = join(out, '.reference.jpg')
writeFileSync(referencePhoto, await paint('result', 30, 1))
await painter.context.close()

// ---- screenshots ----------------------------------------------------------

async function shoot(name, { viewport, colorScheme = 'light', locale = 'en' }, act) {
  await server.api('PUT', '/api/settings', { locale })
  const { page, context, errors } = await env.open({ viewport, colorScheme, locale: locale === 'zh-CN' ? 'zh-CN' : 'en-US' })
  await page.waitForLoadState('networkidle')
  await act(page)
  await page.mouse.move(1, 1)
  await page.waitForTimeout(700)
  const file = join(out, `${name}.png`)
  await page.screenshot({ path: file })
  if (errors.length) console.error(name, errors.map((e) => e.message))
  await context.close()
  console.log(file)
}

const big = { width: 1280, height: 800 }
const small = { width: 900, height: 600 }
const go = (view) => async (page) => {
  await page.click(`[data-nav="${view}"]`)
  await page.waitForLoadState('networkidle')
}
const studio = async (page) => {
  await page.locator(`#pick-model-${models[1].id}`).click()
  await page.locator(`#pick-garment-${garments[0].id}`).click()
  await page.locator('[data-category="photography"][data-option="Editorial"]').click()
  await page.locator('[data-tab="lighting"]').click()
  await page.locator('[data-category="lighting"][data-option="Golden Hour"]').click()
  await page.fill('#composition-prompt', 'rooftop terrace at golden hour, warm rim light')
  await page.mouse.move(0, 0)
  await page.evaluate(() => document.querySelector('#main')?.scrollTo({ top: 0, behavior: 'instant' }))
}
const detail = (compare) => async (page) => {
  await go('gallery')(page)
  await page.locator('[data-testid="gallery-grid"] .tile[data-status="done"]').first().click()
  await page.locator('[data-testid="detail"] img').first().waitFor()
  if (compare) await page.locator('[role="radio"]', { hasText: /Before|前后/ }).click()
}

const views = [
  ['studio', studio],
  [
    'studio-lower',
    async (page) => {
      await studio(page)
      await page.evaluate(() => document.querySelector('#main')?.scrollTo({ top: 10000, behavior: 'instant' }))
    },
  ],
  ['models', go('models')],
  ['garments', go('garments')],
  ['gallery', go('gallery')],
  ['detail', detail(false)],
  ['compare', detail(true)],
  ['compositions', go('compositions')],
  ['settings', go('settings')],
  [
    'generate-dialog',
    async (page) => {
      await go('models')(page)
      await page.click('[data-testid="open-generate"]')
      await page.locator('[data-category="hair"][data-option="Bun"]').click()
    },
  ],
  [
    'analyze-dialog',
    async (page) => {
      await fakes.control('POST', '/scripts', {
        path: '/v1/chat/completions',
        reply: JSON.stringify({
          environment: 'rooftop terrace above the city at dusk',
          expression: 'relaxed, confident half smile',
          lighting: 'warm low sun from behind, soft fill from the left',
          photography: '85 mm portrait lens, shallow depth of field, eye level',
          pose: 'mid-stride towards the camera, one hand in the pocket',
        }),
      })
      await page.click('button:has-text("Analyse a reference photo"), button:has-text("分析参考照片")')
      await page.setInputFiles('[data-testid="analyze-file"]', referencePhoto)
      await page.click('[data-testid="analyze-fields"]')
      await page.locator('#analyze-pose').waitFor()
    },
  ],
  [
    'preset-editor',
    async (page) => {
      await go('compositions')(page)
      await page.locator('article.preset button', { hasText: /Edit|编辑/ }).first().click()
    },
  ],
]

for (const [name, act] of views) {
  await shoot(`${name}-1280`, { viewport: big }, act)
  await shoot(`${name}-900`, { viewport: small }, act)
}
for (const [name, act] of views.slice(0, 9)) await shoot(`${name}-1280-dark`, { viewport: big, colorScheme: 'dark' }, act)
for (const [name, act] of views.slice(0, 9)) await shoot(`${name}-1280-zh`, { viewport: big, locale: 'zh-CN' }, act)

await env.teardown(false)

// The configuration notice and the empty views: a fresh server without keys.
// Run it in a credential store of its own (with --bare).
async function shootBare() {
  const bare = await environment()
  const big = { width: 1280, height: 800 }
  const { page, context } = await bare.open({ viewport: big })
  await page.click('[data-nav="studio"]')
  await page.waitForTimeout(500)
  await page.screenshot({ path: join(out, 'empty-studio-1280.png') })
  await page.click('[data-nav="gallery"]')
  await page.waitForTimeout(500)
  await page.screenshot({ path: join(out, 'empty-gallery-1280.png') })
  await page.click('[data-nav="models"]')
  await page.click('[data-testid="open-generate"]')
  await page.locator('[data-category="hair"][data-option="Bun"]').click()
  await page.click('[data-testid="generate-submit"]')
  await page.locator('[data-testid="config-banner"]').waitFor()
  await page.keyboard.press('Escape')
  await page.mouse.move(0, 0)
  await page.waitForTimeout(500)
  await page.screenshot({ path: join(out, 'config-required-1280.png') })
  await page.setViewportSize({ width: 900, height: 600 })
  await page.waitForTimeout(300)
  await page.screenshot({ path: join(out, 'config-required-900.png') })
  await context.close()
  await bare.teardown(false)
  console.log(join(out, 'config-required-1280.png'))
}
