// Serves the built pages (ui/dist) on 127.0.0.1 and drives Debian's Chromium through
// playwright-core, with the fake shell bridge injected before each page's own scripts.
import { createServer } from 'node:http'
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, extname, join, normalize, resolve, sep } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'
import { nativeAnswers } from '../support/native-answers.js'

const here = dirname(fileURLToPath(import.meta.url))
export const UI_DIR = resolve(here, '../..')
export const DIST_DIR = join(UI_DIR, 'dist')
const FAKE_BRIDGE = join(UI_DIR, 'tests/support/fake-bridge.js')

// What the native read-only commands answer for a fresh install: the base of every fixture.
export const NATIVE = nativeAnswers()

export const SHOTS_DIR = process.env.QUORVEL_UI_SHOTS || join(tmpdir(), 'quorvel-ui-shots')

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
}

// The policy the shell serves its pages with, read from the shell's source: the pages must run
// without inline scripts or eval, and reach no other host.
const CSP = /kAppContentSecurityPolicy =\s*"([^"]+)"/.exec(
  readFileSync(resolve(UI_DIR, '../src/platform/shell/assets.h'), 'utf8'),
)[1]

export async function startServer(root = DIST_DIR) {
  statSync(join(root, 'index.html')) // a clear error when the front end was not built
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname)
    const file = normalize(join(root, path === '/' ? 'index.html' : path))
    if (!file.startsWith(root + sep)) {
      res.writeHead(403).end()
      return
    }
    let body
    try {
      body = readFileSync(file)
    } catch {
      res.writeHead(404).end()
      return
    }
    res.writeHead(200, {
      'content-type': TYPES[extname(file)] || 'application/octet-stream',
      'content-security-policy': CSP,
      'cache-control': 'no-store',
    })
    res.end(body)
  })
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok))
  const { port } = server.address()
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise((ok) => server.close(ok)) }
}

const FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]

// Playwright gives the browser a fresh --user-data-dir of its own under TMPDIR; a private TMPDIR
// keeps it apart from other runs and is removed afterwards.
export async function launchBrowser() {
  const profileRoot = mkdtempSync(join(tmpdir(), 'quorvel-chromium-'))
  const browser = await chromium.launch({
    executablePath: process.env.QUORVEL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    chromiumSandbox: false,
    args: FLAGS,
    env: { ...process.env, TMPDIR: profileRoot },
  })
  return {
    browser,
    close: async () => {
      await browser.close()
      rmSync(profileRoot, { recursive: true, force: true })
    },
  }
}

// A new page in a fresh context (own storage) with the fake bridge for the window `label`.
// Page errors and console errors are collected in `page.problems`.
export async function openPage(browser, baseUrl, opts = {}) {
  const {
    path = '/index.html',
    label = 'widget',
    responses = {},
    locale = 'zh-CN',
    storage = {},
    viewport = { width: 175, height: 235 },
    clock,
    bridge = true,
    initScripts = [],
  } = opts
  const context = await browser.newContext({ locale, viewport, deviceScaleFactor: 2 })
  const page = await context.newPage()
  page.problems = []
  page.on('pageerror', (e) => page.problems.push(`pageerror: ${e.message}`))
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy|Refused to/.test(m.text())) page.problems.push(m.text())
  })
  if (clock !== undefined) {
    // Time stands at `clock` until the test moves it (runFor, fastForward).
    await page.clock.install({ time: clock - 1000 })
    await page.clock.pauseAt(clock)
  }
  await page.addInitScript(
    ({ storage }) => {
      for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v)
    },
    { storage },
  )
  // Run before the page's own scripts, for example to stand in for another platform.
  for (const script of initScripts) await page.addInitScript(script)
  if (bridge) {
    await page.addInitScript((config) => {
      window.__FAKE_BRIDGE_CONFIG__ = config
    }, { label, responses, native: NATIVE })
    await page.addInitScript({ content: readFileSync(FAKE_BRIDGE, 'utf8') })
  }
  await page.goto(baseUrl + path)
  if (bridge) {
    const misfits = await page.evaluate(() => window.__fake.shapeErrors)
    if (misfits.length) throw new Error(misfits.join('\n'))
  }
  return page
}

export function shotPath(name) {
  mkdirSync(SHOTS_DIR, { recursive: true })
  return join(SHOTS_DIR, name)
}

// Calls made so far through the fake bridge, optionally of one command.
export function calls(page, cmd) {
  return page.evaluate((cmd) => window.__fake.calls.filter((c) => !cmd || c.cmd === cmd), cmd)
}

export function emit(page, event, payload) {
  return page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload])
}

export async function waitForListener(page, event) {
  await page.waitForFunction((e) => window.__fake && window.__fake.listening(e) > 0, event)
}
