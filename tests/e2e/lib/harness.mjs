// Starts the real program in server-only mode with a throw-away home, the fake
// outside services beside it, and a headless Chromium on the interface.
import { spawn, execFileSync } from 'node:child_process'
import { mkdtempSync, rmSync, existsSync, mkdirSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const here = dirname(fileURLToPath(import.meta.url))
export const repoRoot = resolve(here, '..', '..', '..')

function buildDir() {
  return resolve(process.env.FITLOOM_BUILD_DIR ?? join(repoRoot, 'build'))
}

export function binaries() {
  const dir = buildDir()
  const fitloom = process.env.FITLOOM_BIN ?? join(dir, 'fitloom')
  const fakes = process.env.FITLOOM_FAKES_BIN ?? findFakes(dir)
  for (const [what, p] of [
    ['program', fitloom],
    ['fake services', fakes],
  ]) {
    if (!p || !existsSync(p)) throw new Error(`${what} not found at ${p}; build it first (or set FITLOOM_BUILD_DIR)`)
  }
  return { fitloom, fakes }
}

function findFakes(dir) {
  for (const p of [join(dir, 'fake_services'), join(dir, 'tests', 'fake_services'), join(dir, 'tests', 'fakes', 'fake_services')]) {
    if (existsSync(p)) return p
  }
  return join(dir, 'fake_services')
}

export function freePort() {
  return new Promise((res, rej) => {
    const srv = createServer()
    srv.unref()
    srv.on('error', rej)
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address()
      srv.close(() => res(port))
    })
  })
}

async function waitFor(fn, { timeout = 15000, interval = 100, what = 'condition' } = {}) {
  const end = Date.now() + timeout
  let last
  while (Date.now() < end) {
    try {
      const v = await fn()
      if (v) return v
    } catch (e) {
      last = e
    }
    await new Promise((r) => setTimeout(r, interval))
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`)
}

class Child {
  constructor(name, argv, env, logDir) {
    this.name = name
    this.output = ''
    this.proc = spawn(argv[0], argv.slice(1), { env, stdio: ['ignore', 'pipe', 'pipe'] })
    const keep = (d) => {
      this.output += d.toString()
      if (this.output.length > 200000) this.output = this.output.slice(-100000)
    }
    this.proc.stdout.on('data', keep)
    this.proc.stderr.on('data', keep)
    this.exited = new Promise((r) => this.proc.on('exit', (code, signal) => r({ code, signal })))
    this.logDir = logDir
  }

  async stop() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return
    this.proc.kill('SIGTERM')
    const t = setTimeout(() => this.proc.kill('SIGKILL'), 3000)
    await this.exited
    clearTimeout(t)
  }

  saveLog() {
    if (this.logDir) writeFileSync(join(this.logDir, `${this.name}.log`), this.output)
  }
}

// The fake image service, chat gateway and picture host.
export async function startFakes() {
  const { fakes } = binaries()
  const port = await freePort()
  const child = new Child('fake_services', [fakes, '--port', String(port)], process.env)
  const origin = `http://127.0.0.1:${port}`
  await waitFor(async () => (await fetch(`${origin}/_control/health`)).ok, { what: 'the fake services' })
  const control = async (method, path, body, contentType = 'application/json') => {
    const res = await fetch(`${origin}/_control${path}`, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': contentType },
      body: body === undefined ? undefined : typeof body === 'string' || body instanceof Uint8Array ? body : JSON.stringify(body),
    })
    const text = await res.text()
    try {
      return JSON.parse(text)
    } catch {
      return text
    }
  }
  return {
    origin,
    child,
    control,
    requests: (query = '') => control('GET', `/requests${query}`),
    async picture(name) {
      const res = await fetch(`${origin}/pictures/${name}`)
      if (!res.ok) throw new Error(`no picture ${name}`)
      return Buffer.from(await res.arrayBuffer())
    },
    stop: () => child.stop(),
  }
}

// The program in server-only mode on a free port (or the given one, for a
// restart on the same address) with its own home.
export async function startServer({ fakesOrigin, home, env = {}, port } = {}) {
  const { fitloom } = binaries()
  port = port ?? (await freePort())
  const ownHome = !home
  home = home ?? mkdtempSync(join(tmpdir(), 'fitloom-e2e-home-'))
  const childEnv = { ...process.env, HOME: home, LOG_LEVEL: 'INFO', ...env }
  delete childEnv.CORS_ORIGINS
  delete childEnv.WEBVIEW
  delete childEnv.PORT
  if (fakesOrigin) childEnv.PICTOVA_ORIGIN = fakesOrigin
  const child = new Child('fitloom', [fitloom, '--no-window', '--port', String(port)], childEnv)
  const url = `http://127.0.0.1:${port}`
  await waitFor(async () => (await fetch(`${url}/api/generate/presets`)).ok, { what: 'the studio server', timeout: 20000 })
  return {
    url,
    port,
    home,
    child,
    api: async (method, path, body) => {
      const res = await fetch(`${url}${path}`, {
        method,
        headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      })
      return { status: res.status, body: await res.json() }
    },
    async stop() {
      await child.stop()
      if (ownHome) rmSync(home, { recursive: true, force: true })
    },
  }
}

export function chromiumPath() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      const p = execFileSync('which', [name], { encoding: 'utf8' }).trim()
      if (p) return p
    } catch {
      /* next */
    }
  }
  throw new Error('no chromium on PATH (set CHROMIUM_PATH)')
}

export async function launchBrowser() {
  const args = [
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--disable-dev-shm-usage',
  ]
  // Playwright adds --no-sandbox itself; Chromium needs it only as root.
  return chromium.launch({ executablePath: chromiumPath(), headless: true, args, chromiumSandbox: process.getuid?.() !== 0 })
}

// A page on the interface that fails the test on an uncaught script error.
export async function openPage(browser, url, { viewport = { width: 1280, height: 800 }, locale = 'en-US', colorScheme = 'light' } = {}) {
  const context = await browser.newContext({ viewport, locale, colorScheme })
  const page = await context.newPage()
  const errors = []
  page.on('pageerror', (e) => errors.push(e))
  page.on('console', (m) => {
    if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) errors.push(new Error(m.text()))
  })
  page.setDefaultTimeout(15000)
  await page.goto(url)
  return { page, context, errors }
}

export function tempDir(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix))
  mkdirSync(dir, { recursive: true })
  return dir
}

export function artifactsDir() {
  const dir = process.env.FITLOOM_E2E_ARTIFACTS ?? join(tmpdir(), 'fitloom-e2e-artifacts')
  mkdirSync(dir, { recursive: true })
  return dir
}

// Everything a suite starts, stopped in reverse order; logs are kept when a test failed.
export async function environment({ keys = false, viewport, serverEnv } = {}) {
  const fakes = await startFakes()
  const server = await startServer({ fakesOrigin: fakes.origin, env: serverEnv })
  const browser = await launchBrowser()
  const env = { fakes, server, browser, failed: false }
  // Wraps a test so that its failure keeps the logs at teardown.
  env.guard = (fn) => async (...args) => {
    try {
      await fn(...args)
    } catch (e) {
      env.failed = true
      throw e
    }
  }
  // Uploads the fakes' sample picture as a model or garment named `name`.
  env.upload = async (kind, name) => {
    const jpeg = await fakes.picture('default.jpg')
    const form = new FormData()
    form.append(kind === 'models' ? 'files' : 'file', new Blob([jpeg], { type: 'image/jpeg' }), name)
    const res = await fetch(`${env.server.url}/api/${kind}`, { method: 'POST', body: form })
    const body = await res.json()
    if (!body.success) throw new Error(`upload of ${name} failed: ${body.message}`)
    return Array.isArray(body.data) ? body.data[0] : body.data
  }
  if (keys) await saveKeysThroughApi(server, fakes)
  env.open = (opts = {}) => openPage(browser, env.server.url, { viewport, ...opts })
  // Stops the program and starts it again on the same address and home, as a
  // user who closes and reopens it.
  env.restart = async () => {
    const { home, port } = env.server
    await env.server.child.stop()
    const next = await startServer({ fakesOrigin: fakes.origin, env: serverEnv, home, port })
    next.stop = async () => {
      await next.child.stop()
      rmSync(home, { recursive: true, force: true })
    }
    env.server = next
  }
  env.teardown = async (failed = env.failed) => {
    if (failed || env.failed) {
      const dir = artifactsDir()
      env.server.child.logDir = dir
      fakes.child.logDir = dir
      env.server.child.saveLog()
      fakes.child.saveLog()
    }
    await browser.close().catch(() => {})
    await env.server.stop()
    await fakes.stop()
  }
  return env
}

export async function saveKeysThroughApi(server, fakes) {
  const r = await server.api('PUT', '/api/settings', {
    pictova_api_key: 'pv-test-key',
    openrouter_api_key: 'or-test-key',
    openrouter_model: 'vision/test-model',
    openrouter_base_url: `${fakes.origin}/v1`,
  })
  if (r.status !== 200) throw new Error(`saving keys failed: ${JSON.stringify(r.body)}`)
}

// A screenshot of what the user sees at a step of a journey, kept only when
// FITLOOM_E2E_SHOTS names a folder (for looking at the interface by eye).
export async function shot(page, name) {
  const dir = process.env.FITLOOM_E2E_SHOTS
  if (!dir) return
  mkdirSync(dir, { recursive: true })
  await page.waitForTimeout(400) // let transitions settle
  await page.screenshot({ path: join(dir, `${name}.png`) })
}

// Whether two boxes (from locator.boundingBox()) overlap.
export function overlaps(a, b) {
  return !!a && !!b && a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height
}

export { waitFor }
