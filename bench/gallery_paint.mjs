// A gallery page of 100 cards in headless Chromium, on a seeded library of
// 10000 try-ons: what it transfers and how long until every card's picture is
// painted, today's interface (thumbnails, the cache) against the interface as
// it was before thumbnails, and what a second visit of the same page transfers.
// The two ways are measured in turns, ROUNDS times each, on the same data and
// the same server program. For scale, each round also paints a page with no
// script at all: the same thumbnails in a plain grid of the same size, which
// is as fast as this browser can show them.
//
//   node bench/gallery_paint.mjs [--build DIR] [--rounds N] [--before old|proxy] [--before-rev REV] [--tsv]
//
// --build       build directory with fitloom and bench/seed_db (default: build)
// --before      what "before" is (default: old):
//                 old    the interface of --before-rev, built into a temporary
//                        folder and served by a copy of the same fitloom on the
//                        same data (the API only grew since); its gallery shows
//                        24 cards a page, so the build sets it to 100; no cache
//                 proxy  today's interface with thumbnail addresses turned back
//                        into the pictures' own, and no cache
// --before-rev  the revision of the old interface (default: 5027e5a, the last
//               change of the interface before thumbnails, stars and search)
// --tsv         print the rows of bench/run.sh's table instead of the report
//
// The interface must be built (frontend/dist), and frontend/node_modules be
// there for the old one. playwright-core is taken from tests/e2e/node_modules;
// Chromium from CHROMIUM_PATH or /usr/bin/chromium.
import { execFileSync, spawn } from 'node:child_process'
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { createServer as createHttpServer } from 'node:http'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..')
const require = createRequire(join(repo, 'tests', 'e2e', 'package.json'))
const { chromium } = require('playwright-core')

const args = process.argv.slice(2)
const opt = (name, fallback) => {
  const i = args.indexOf(`--${name}`)
  return i >= 0 ? args[i + 1] : fallback
}
const build = resolve(opt('build', join(repo, 'build')))
const rounds = Number(opt('rounds', process.env.ROUNDS ?? 3))
const tsv = args.includes('--tsv')
const beforeKind = opt('before', 'old')
const beforeRev = opt('before-rev', '5027e5a')
if (!['old', 'proxy'].includes(beforeKind)) throw new Error(`--before ${beforeKind}: old or proxy`)
const CARDS = 100
const TRYONS = 10000
const SETTLE_MS = 500
const log = (...m) => console.error('gallery_paint:', ...m)

function freePort() {
  return new Promise((res, rej) => {
    const s = createServer()
    s.on('error', rej)
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => res(port))
    })
  })
}

async function waitUp(url) {
  for (let i = 0; i < 200; i++) {
    try {
      if ((await fetch(`${url}/api/generate/presets`)).ok) return
    } catch {
      /* not yet */
    }
    await new Promise((r) => setTimeout(r, 50))
  }
  throw new Error('the server did not start')
}

// A photo-like 1024-pixel JPEG, as the studio stores its results.
function samplePicture(dir) {
  const path = join(dir, 'sample.jpg')
  execFileSync('convert', ['-seed', '7', '-size', '768x1024', 'plasma:fractal', '-blur', '0x1', '-quality', '90', path])
  return path
}

// The interface of `rev` built into `dir`, beside a copy of this build's
// fitloom that serves it (the program finds its interface next to the folder
// it runs from). Returns the copy's path.
function oldInterface(rev, dir) {
  mkdirSync(dir, { recursive: true })
  execFileSync('sh', ['-c', 'git -C "$1" archive "$2" frontend | tar -x -C "$3"', 'sh', repo, rev, dir])
  const view = join(dir, 'frontend', 'src', 'views', 'GalleryView.vue')
  const source = readFileSync(view, 'utf8')
  const paged = source.replace(/const PAGE_SIZE = \d+/, `const PAGE_SIZE = ${CARDS}`)
  if (paged === source) throw new Error(`the gallery of ${rev} has no PAGE_SIZE to set`)
  writeFileSync(view, paged)
  symlinkSync(join(repo, 'frontend', 'node_modules'), join(dir, 'frontend', 'node_modules'))
  execFileSync(process.execPath, [join(repo, 'frontend', 'node_modules', 'vite', 'bin', 'vite.js'), 'build', '--logLevel', 'warn'], {
    cwd: join(dir, 'frontend'),
    stdio: ['ignore', 'ignore', 'inherit'],
  })
  symlinkSync(join(repo, 'sql'), join(dir, 'sql'))
  mkdirSync(join(dir, 'bin'))
  const bin = join(dir, 'bin', 'fitloom')
  copyFileSync(join(build, 'fitloom'), bin)
  chmodSync(bin, 0o755)
  return bin
}

// The floor: the first page's thumbnails in a static grid of the gallery's
// size and shape (five columns of 184 pixels, 3:4 frames, a caption under
// each), served from its own origin, with the pictures from the studio's.
function floorPage(list, url) {
  const esc = (x) => String(x).replace(/[&<>"]/g, (c) => `&#${c.charCodeAt(0)};`)
  const tiles = list
    .map((x) => {
      const img = x.status === 'done' && x.result_url ? `<img src="${esc(url + x.result_url)}?w=256" alt="">` : ''
      return `<div class="tile"><div class="thumb">${img}</div><p>${esc(x.model?.name ?? '')}<br><small>${esc(x.created_at)}</small></p></div>`
    })
    .join('')
  return `<!doctype html><meta charset="utf-8"><style>
body{margin:0;font:14px sans-serif}
.grid{display:grid;grid-template-columns:repeat(5,184px);gap:18px;padding:30px 36px 40px 252px}
.tile{border:1px solid #ddd;border-radius:14px;overflow:hidden}
.thumb{position:relative;aspect-ratio:3/4;background:#eee}
.thumb img{position:absolute;inset:0;width:100%;height:100%;object-fit:cover}
p{margin:10px 12px 12px}
</style><div class="grid" data-testid="gallery-grid">${tiles}</div>`
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b)
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2
}

// One visit of the gallery: bytes over the wire (all, and picture bodies),
// picture responses that carried a body, and ms until every card is painted.
async function visit(page, cdp, url) {
  const sizes = new Map()
  const urls = new Map()
  const fromNet = new Set()
  const onResp = (e) => {
    urls.set(e.requestId, e.response.url)
    if (!e.response.fromDiskCache && !e.response.fromServiceWorker && e.response.status !== 304) fromNet.add(e.requestId)
  }
  const onDone = (e) => sizes.set(e.requestId, e.encodedDataLength)
  cdp.on('Network.responseReceived', onResp)
  cdp.on('Network.loadingFinished', onDone)
  const t0 = Date.now()
  await page.goto(url, { waitUntil: 'commit' })
  const painted = page.waitForFunction(
    (cards) => {
      const grid = document.querySelector('[data-testid="gallery-grid"]')
      if (!grid) return false
      const tiles = grid.querySelectorAll('.tile')
      if (tiles.length < cards) return false
      const imgs = [...grid.querySelectorAll('.tile img')]
      if (!imgs.length || !imgs.every((i) => i.complete && i.naturalWidth > 0)) return false
      return new Promise((r) =>
        requestAnimationFrame(() => requestAnimationFrame(() => r({ at: performance.now(), gridAt: window.__gridAt ?? 0, pictures: imgs.length }))),
      )
    },
    CARDS,
    { timeout: Number(process.env.PAINT_TIMEOUT_MS ?? 120000), polling: 'raf' },
  ).catch((e) => ({ jsonValue: () => Promise.reject(e) }))
  const { at, gridAt, pictures } = await (await painted).jsonValue().catch(async (e) => {
    const state = await page.evaluate(() => {
      const imgs = [...document.querySelectorAll('[data-testid="gallery-grid"] .tile img')]
      return { tiles: document.querySelectorAll('.tile').length, imgs: imgs.length, pending: imgs.filter((i) => !(i.complete && i.naturalWidth > 0)).length, height: Math.max(...[...document.querySelectorAll('*')].map((e) => e.scrollHeight)) }
    })
    throw new Error(`${e.message}: ${JSON.stringify(state)}`)
  })
  await page.waitForLoadState('networkidle').catch(() => {})
  cdp.off('Network.responseReceived', onResp)
  cdp.off('Network.loadingFinished', onDone)
  let total = 0
  let pictureBytes = 0
  let pictureBodies = 0
  for (const [id, n] of sizes) {
    total += n
    if (/\/uploads\//.test(urls.get(id) ?? '')) {
      pictureBytes += n
      if (fromNet.has(id) && n > 400) pictureBodies++
    }
  }
  return { ms: at, pictureMs: at - gridAt, wall: Date.now() - t0, total, pictureBytes, pictureBodies, pictures }
}

// `before`: nothing is cached, and with `proxy` the grid's thumbnail
// addresses become the pictures' own. The window is tall enough to show all
// the cards: the old interface loads its pictures lazily, and every one of
// them is to be painted.
async function session(browser, url, before, path = '/gallery') {
  // Each visit starts on a quiet machine: the one before may have left its
  // servers answering its last requests, and its browser process exiting.
  await new Promise((r) => setTimeout(r, SETTLE_MS))
  const context = await browser.newContext({ viewport: { width: 1280, height: 14000 }, deviceScaleFactor: 1 })
  await context.addInitScript((n) => {
    localStorage.setItem('fitloom.gallery.pageSize', JSON.stringify(n))
    // When the grid has all its cards (the pictures may still be coming).
    const watch = () => {
      if (document.querySelectorAll('[data-testid="gallery-grid"] .tile').length >= n) window.__gridAt = performance.now()
      else requestAnimationFrame(watch)
    }
    requestAnimationFrame(watch)
  }, CARDS)
  const page = await context.newPage()
  const cdp = await context.newCDPSession(page)
  await cdp.send('Network.enable')
  if (before) {
    await cdp.send('Network.setCacheDisabled', { cacheDisabled: true })
  }
  if (before && beforeKind === 'proxy') {
    // Thumbnail addresses become the picture's own address.
    await page.route(/\/uploads\/.*\?w=\d+$/, (route) => route.continue({ url: route.request().url().replace(/\?w=\d+$/, '') }))
  }
  const first = await visit(page, cdp, `${url}${path}`)
  const second = await visit(page, cdp, `${url}${path}`)
  await context.close()
  return { first, second }
}

async function main() {
  const work = mkdtempSync(join(tmpdir(), 'fitloom-gallery-bench-'))
  const home = join(work, 'home')
  let server
  let oldServer
  let floorServer
  try {
    log(`seeding ${TRYONS} try-ons`)
    execFileSync(join(build, 'bench', 'seed_db'), [join(home, '.fitloom'), join(repo, 'sql', 'schema.sql'), '500', '500', String(TRYONS)], {
      stdio: ['ignore', 'ignore', 'inherit'],
    })
    const port = await freePort()
    const url = `http://127.0.0.1:${port}`
    server = spawn(join(build, 'fitloom'), ['--no-window', '--port', String(port)], { env: { ...process.env, HOME: home }, stdio: 'ignore' })
    await waitUp(url)
    let beforeUrl = url
    if (beforeKind === 'old') {
      log(`building the interface of ${beforeRev}`)
      const oldBin = oldInterface(beforeRev, join(work, 'old'))
      const oldPort = await freePort()
      beforeUrl = `http://127.0.0.1:${oldPort}`
      oldServer = spawn(oldBin, ['--no-window', '--port', String(oldPort)], { env: { ...process.env, HOME: home }, stdio: 'ignore' })
      await waitUp(beforeUrl)
    }

    // The first page's records get real pictures (the others are never shown).
    const sample = samplePicture(work)
    const gallery = (await (await fetch(`${url}/api/generate/gallery?page=1&page_size=${CARDS}`)).json()).data
    const uploads = join(home, '.fitloom')
    let files = 0
    for (const item of gallery.list) {
      for (const u of [item.result_url, item.model?.image_url, item.clothing?.image_url]) {
        if (!u || !u.startsWith('/uploads/')) continue
        const dest = join(uploads, u)
        mkdirSync(dirname(dest), { recursive: true })
        copyFileSync(sample, dest)
        files++
      }
    }
    const thumbProbe = await fetch(`${url}${gallery.list.find((x) => x.result_url)?.result_url}?w=256`)
    const thumbs = thumbProbe.ok && (thumbProbe.headers.get('content-type') ?? '').includes('jpeg') && Number(thumbProbe.headers.get('content-length') ?? 1e9) < statSync(sample).size
    log(`${files} picture files of ${(statSync(sample).size / 1024).toFixed(0)} kB; thumbnails ${thumbs ? 'served' : 'NOT served by this server'}`)

    const floorHtml = floorPage(gallery.list, url)
    floorServer = createHttpServer((req, res) => {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' })
      res.end(floorHtml)
    })
    await new Promise((r) => floorServer.listen(0, '127.0.0.1', r))
    const floorUrl = `http://127.0.0.1:${floorServer.address().port}`

    const browser = await chromium.launch({
      executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium',
      headless: true,
      args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-dev-shm-usage'],
      chromiumSandbox: process.getuid?.() !== 0,
    })
    // A warm-up visit of each kind, not counted.
    await session(browser, beforeUrl, true)
    await session(browser, url, false)
    await session(browser, floorUrl, false, '/')
    const before = []
    const after = []
    const floor = []
    for (let r = 0; r < rounds; r++) {
      before.push(await session(browser, beforeUrl, true))
      after.push(await session(browser, url, false))
      floor.push(await session(browser, floorUrl, false, '/'))
      log(`round ${r + 1}/${rounds}`)
    }
    await browser.close()

    const m = (runs, visitName, key) => median(runs.map((x) => x[visitName][key]))
    const kb = (n) => `${(n / 1024).toFixed(0)} kB`
    const res = {
      pictures: before[0].first.pictures,
      bytesBefore: m(before, 'first', 'total'),
      bytesAfter: m(after, 'first', 'total'),
      picBytesBefore: m(before, 'first', 'pictureBytes'),
      picBytesAfter: m(after, 'first', 'pictureBytes'),
      msBefore: m(before, 'first', 'ms'),
      msAfter: m(after, 'first', 'ms'),
      picMsBefore: m(before, 'first', 'pictureMs'),
      picMsAfter: m(after, 'first', 'pictureMs'),
      msFloor: m(floor, 'first', 'ms'),
      bodiesBefore: m(before, 'second', 'pictureBodies'),
      bodiesAfter: m(after, 'second', 'pictureBodies'),
      secondBytesAfter: m(after, 'second', 'total'),
    }
    const byteRatio = res.bytesBefore / res.bytesAfter
    const timeRatio = res.msBefore / res.msAfter
    const beforeName = beforeKind === 'old' ? `interface of ${beforeRev}, no cache` : 'full pictures, no cache'
    const rows = [
      ['gallery', `page of ${CARDS} cards (${res.pictures} pictures), bytes transferred`, kb(res.bytesAfter), `${kb(res.bytesBefore)} ${beforeName}`, `${byteRatio.toFixed(1)}x fewer`, '>=8x fewer', byteRatio >= 8 ? 'yes' : 'NO'],
      ['gallery', '  of which picture bytes', kb(res.picBytesAfter), kb(res.picBytesBefore), `${(res.picBytesBefore / res.picBytesAfter).toFixed(1)}x fewer`, '-', '-'],
      ['gallery', `page of ${CARDS} cards, fully painted`, `${res.msAfter.toFixed(0)} ms`, `${res.msBefore.toFixed(0)} ms`, `${timeRatio.toFixed(1)}x faster`, '>=3x faster', timeRatio >= 3 ? 'yes' : 'NO'],
      ['gallery', '  the same thumbnails on a static page, no script (the floor)', `${res.msFloor.toFixed(0)} ms`, `${res.msBefore.toFixed(0)} ms`, `${(res.msBefore / res.msFloor).toFixed(1)}x faster`, '-', '-'],
      ['gallery', '  of which from the grid shown to its pictures painted', `${res.picMsAfter.toFixed(0)} ms`, `${res.picMsBefore.toFixed(0)} ms`, `${(res.picMsBefore / res.picMsAfter).toFixed(1)}x faster`, '-', '-'],
      ['gallery', 'second visit, picture bodies transferred', String(res.bodiesAfter), String(res.bodiesBefore), '-', '0', res.bodiesAfter === 0 ? 'yes' : 'NO'],
      ['gallery', 'second visit, bytes transferred', kb(res.secondBytesAfter), '-', '-', '-', '-'],
    ]
    if (tsv) {
      for (const r of rows) console.log(r.join('\t'))
    } else {
      console.log(`Gallery page of ${CARDS} cards over ${TRYONS} try-ons, median of ${rounds} rounds in turns (after = thumbnails + cache; before = ${beforeName})`)
      console.log(['Case', 'After', 'Before', 'Ratio', 'Target', 'Met'].join(' | '))
      for (const r of rows) console.log(r.slice(1).join(' | '))
      console.log('per round (after / before / floor): ' + after.map((a, i) => `${a.first.ms.toFixed(0)}/${before[i].first.ms.toFixed(0)}/${floor[i].first.ms.toFixed(0)} ms, ${kb(a.first.total)}/${kb(before[i].first.total)}`).join('; '))
    }
  } finally {
    server?.kill('SIGTERM')
    oldServer?.kill('SIGTERM')
    floorServer?.closeAllConnections?.()
    floorServer?.close()
    rmSync(work, { recursive: true, force: true })
  }
}

main().catch((e) => {
  log(e.stack ?? String(e))
  process.exit(1)
})
