// Serves the built pages (ui/dist) on 127.0.0.1 and drives Debian's Chromium through
// playwright-core, with the fake shell bridge injected before each page's own scripts.
import { createServer } from 'node:http'
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, extname, join, normalize, resolve, sep } from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before } from 'node:test'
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

// The page server and the browser for the tests of one file: started before them, stopped after.
// `url` and `browser` are there once the tests run.
export function withBrowser() {
  const session = {}
  let server, chrome
  before(async () => {
    server = await startServer()
    chrome = await launchBrowser()
    session.url = server.url
    session.browser = chrome.browser
  })
  after(async () => {
    await chrome?.close()
    await server?.close()
  })
  return session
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
    // Time stands at `clock` until the test moves it (runFor, fastForward). The installed clock runs
    // until the pause: it starts a minute early, as a loaded machine can spend a second between the two.
    await page.clock.install({ time: clock - 60000 })
    await page.clock.pauseAt(clock)
  }
  await page.addInitScript(
    ({ storage }) => {
      for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v)
    },
    { storage },
  )
  // Every toast the page shows, as it shows it: a toast lives three seconds, which a loaded machine
  // can spend between a click and the test's next look at the page.
  await page.addInitScript(() => {
    window.__toasts = []
    const note = () => {
      const el = document.querySelector('.global-toast')
      const seen = el && { type: el.className, text: el.textContent }
      const last = window.__toasts.at(-1)
      if (seen && (last?.type !== seen.type || last?.text !== seen.text)) window.__toasts.push(seen)
    }
    new MutationObserver(note).observe(document, { childList: true, subtree: true, characterData: true, attributes: true })
  })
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

// Waits until the page has shown a toast holding `text`, however briefly it stayed. The toasts up to
// that one are taken, so waiting for the same text again waits for a new toast.
export function toastShown(page, text) {
  return page.waitForFunction((text) => {
    const at = window.__toasts.findIndex((t) => t.text.includes(text))
    if (at < 0) return false
    window.__toasts.splice(0, at + 1)
    return true
  }, text)
}

// Calls made so far through the fake bridge, optionally of one command.
export function calls(page, cmd) {
  return page.evaluate((cmd) => window.__fake.calls.filter((c) => !cmd || c.cmd === cmd), cmd)
}

// Every control and every text the page shows that the user cannot reach: outside the window
// without a scrolling area to bring it in, cut off by a box that does not scroll, squeezed to
// nothing, or a short word broken over several lines. Empty when the layout holds.
export function layoutProblems(page) {
  return page.evaluate(() => {
    const problems = []
    const vw = window.innerWidth
    const vh = window.innerHeight
    const slack = 1
    const shown = (el) => {
      for (let e = el; e && e !== document.documentElement; e = e.parentElement) {
        const s = getComputedStyle(e)
        if (s.display === 'none' || s.visibility === 'hidden' || Number(s.opacity) === 0) return false
        if (e.getAttribute('aria-hidden') === 'true') return false
      }
      return true
    }
    const ownText = (el) =>
      [...el.childNodes]
        .filter((n) => n.nodeType === Node.TEXT_NODE)
        .map((n) => n.textContent)
        .join('')
        .trim()
    const name = (el) => {
      const cls = typeof el.className === 'string' && el.className ? '.' + el.className.trim().split(/\s+/).join('.') : ''
      return `${el.tagName.toLowerCase()}${cls} "${(ownText(el) || el.getAttribute('title') || el.value || '').slice(0, 30)}"`
    }
    const inside = (r, b) => r.left >= b.left - slack && r.top >= b.top - slack && r.right <= b.right + slack && r.bottom <= b.bottom + slack
    const controls = 'button, input:not([type=hidden]), select, textarea, a[href], [role=button], [tabindex="0"]'
    for (const el of document.body.querySelectorAll('*')) {
      if (el.tagName === 'OPTION') continue // drawn by the select's own menu
      const isControl = el.matches(controls)
      const text = ownText(el)
      if ((!isControl && text === '') || !shown(el) || el.closest('svg')) continue
      let r = el.getBoundingClientRect()
      if (r.width < 1 || r.height < 1) {
        problems.push(`${name(el)}: squeezed to ${Math.round(r.width)}×${Math.round(r.height)}`)
        continue
      }
      // A short word never breaks: its text on several lines means its box is too narrow.
      if (!isControl && text.length <= 6 && !/\s/.test(text)) {
        const range = document.createRange()
        const lines = new Set()
        for (const n of el.childNodes) {
          if (n.nodeType !== Node.TEXT_NODE || !n.textContent.trim()) continue
          range.selectNodeContents(n)
          for (const rect of range.getClientRects()) lines.add(Math.round(rect.top))
        }
        if (lines.size > 1) {
          problems.push(`${name(el)}: a short word over ${lines.size} lines`)
          continue
        }
      }
      // What reports progress or status must be in view, not only within reach of a scroll.
      const live = el.closest('[role=progressbar], [role=status], [aria-live]') !== null
      let ok = true
      for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
        const s = getComputedStyle(a)
        if (s.overflowX === 'visible' && s.overflowY === 'visible') continue
        const box = a.getBoundingClientRect()
        // Inside an area that scrolls up and down the element can be brought into its box:
        // reachable as far as the box itself is. Sideways scrolling of a page is no way to reach
        // a control: it counts as cut off.
        const scrollsY = !live && /auto|scroll/.test(s.overflowY) && a.scrollHeight > a.clientHeight
        const clippedX = r.left < box.left - slack || r.right > box.right + slack
        const clippedY = !scrollsY && (r.top < box.top - slack || r.bottom > box.bottom + slack)
        if (clippedX || clippedY) {
          problems.push(`${name(el)}: cut off by ${name(a)}`)
          ok = false
          break
        }
        if (scrollsY) r = box
      }
      if (ok && !inside(r, { left: 0, top: 0, right: vw, bottom: vh })) problems.push(`${name(el)}: outside the window`)
    }
    return problems
  })
}

// Texts the page shows in a colour that stands out from its background by less than `least` (WCAG's
// contrast ratio; 4.5 for body text). Controls that are disabled and placeholders do not count.
export function lowContrastTexts(page, least = 4.5) {
  return page.evaluate((least) => {
    const rgba = (c) => {
      const m = c.match(/[\d.]+/g)?.map(Number) ?? [0, 0, 0, 0]
      return { r: m[0], g: m[1], b: m[2], a: m.length > 3 ? m[3] : 1 }
    }
    const over = (top, under) => ({
      r: top.r * top.a + under.r * (1 - top.a),
      g: top.g * top.a + under.g * (1 - top.a),
      b: top.b * top.a + under.b * (1 - top.a),
      a: 1,
    })
    const luminance = ({ r, g, b }) => {
      const lin = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4)
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b)
    }
    // The colours behind an element: its own background over its ancestors', white at the root.
    // A gradient counts as each of its colour stops (the text has to stand out from all of them);
    // a picture is not measured (null).
    const backgrounds = (el) => {
      const layers = []
      for (let e = el; e; e = e.parentElement) {
        const s = getComputedStyle(e)
        if (s.backgroundImage !== 'none') {
          if (!s.backgroundImage.startsWith('linear-gradient')) return null
          const stops = s.backgroundImage.match(/rgba?\([^)]*\)/g)?.map(rgba) ?? []
          if (!stops.length) return null
          layers.push(stops)
          if (stops.every((c) => c.a >= 1)) break
          continue
        }
        const c = rgba(s.backgroundColor)
        if (c.a > 0) layers.push([c])
        if (c.a >= 1) break
      }
      let unders = [{ r: 255, g: 255, b: 255, a: 1 }]
      for (const layer of layers.reverse()) unders = layer.flatMap((top) => unders.map((under) => over(top, under)))
      return unders
    }
    const ratio = (a, b) => {
      const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x)
      return (hi + 0.05) / (lo + 0.05)
    }
    const found = []
    for (const el of document.body.querySelectorAll('*')) {
      const text = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join('').trim()
      if (!text || el.closest(':disabled, [aria-disabled="true"], [aria-hidden="true"], svg') || el.offsetParent === null) continue
      const s = getComputedStyle(el)
      if (s.visibility === 'hidden' || Number(s.opacity) < 1) continue
      const bgs = backgrounds(el)
      if (!bgs) continue
      const worst = bgs
        .map((bg) => ({ bg, r: ratio(over(rgba(s.color), bg), bg) }))
        .reduce((a, b) => (b.r < a.r ? b : a))
      if (worst.r < least) found.push(`"${text.slice(0, 24)}" ${s.color} on ${JSON.stringify(worst.bg)}: ${worst.r.toFixed(2)}`)
    }
    return found
  }, least)
}

// Text made `factor` times larger, the way the desktop's text scale (GDK_DPI_SCALE, the font DPI)
// enlarges the web view's fonts while boxes sized in pixels keep their size. 1 restores the page.
// Elements added after the call keep their own size until the next call.
export function setTextZoom(page, factor) {
  return page.evaluate((factor) => {
    for (const el of document.querySelectorAll('[data-text-zoom-was]')) {
      el.style.fontSize = el.dataset.textZoomWas
      delete el.dataset.textZoomWas
    }
    if (factor === 1) return
    const all = [document.documentElement, ...document.querySelectorAll('body, body *')]
    const sizes = all.map((el) => parseFloat(getComputedStyle(el).fontSize))
    all.forEach((el, i) => {
      if (!(sizes[i] > 0)) return
      el.dataset.textZoomWas = el.style.fontSize
      el.style.fontSize = `${sizes[i] * factor}px`
    })
  }, factor)
}

// The viewport of a window of `width` × `height` logical pixels at `zoom` (1.1 for 110 %): the page
// lays out in CSS pixels, `zoom` times fewer.
export const zoomed = ({ width, height }, zoom = 1) => ({ width: Math.floor(width / zoom), height: Math.floor(height / zoom) })

export function emit(page, event, payload) {
  return page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload])
}

export async function waitForListener(page, event) {
  await page.waitForFunction((e) => window.__fake && window.__fake.listening(e) > 0, event)
}

// What is wrong with where the keyboard is: nothing focused, a focused element that is not drawn or
// lies outside the window, one without a ring (outline or shadow), or one whose ring its boxes cut
// away (the middle of the ring outside a box that clips). Null when the focus shows.
export function focusRingProblem(page) {
  return page.evaluate(() => {
    const el = document.activeElement
    if (!el || el === document.body || el === document.documentElement) return 'nothing has the focus'
    const cls = typeof el.className === 'string' && el.className ? '.' + el.className.trim().split(/\s+/).join('.') : ''
    const name = `${el.tagName.toLowerCase()}${cls} "${(el.textContent || el.getAttribute('aria-label') || '').trim().slice(0, 30)}"`
    const r = el.getBoundingClientRect()
    if (r.width < 1 || r.height < 1) return `${name}: focused but not drawn`
    if (r.right <= 0 || r.bottom <= 0 || r.left >= innerWidth || r.top >= innerHeight) return `${name}: focused outside the window`
    const s = getComputedStyle(el)
    const clear = (c) => c === 'transparent' || /rgba\([^)]*,\s*0\)$/.test(c)
    const outline = s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 1 && !clear(s.outlineColor)
    const shadow = s.boxShadow && s.boxShadow !== 'none'
    if (!outline && !shadow) return `${name}: no focus ring`
    if (!outline) return null
    const mid = parseFloat(s.outlineOffset) + parseFloat(s.outlineWidth) / 2
    for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
      const as = getComputedStyle(a)
      if (as.overflowX === 'visible' && as.overflowY === 'visible') continue
      const b = a.getBoundingClientRect()
      if (r.left - mid < b.left || r.top - mid < b.top || r.right + mid > b.right || r.bottom + mid > b.bottom)
        return `${name}: its ring is cut by ${a.tagName.toLowerCase()}.${String(a.className).trim().split(/\s+/).join('.')}`
    }
    return null
  })
}

// Presses Tab until the focus comes back round (at most `limit` times) and collects the focus
// problems on the way.
export async function tabWalk(page, limit = 60) {
  const problems = []
  let first = null
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press('Tab')
    const id = await page.evaluate(() => {
      const el = document.activeElement
      if (!el) return null
      if (!el.dataset.tabWalk) el.dataset.tabWalk = String(Math.random())
      return el.dataset.tabWalk
    })
    if (id && id === first) break
    if (!first) first = id
    const problem = await focusRingProblem(page)
    // Between the last control and the first the focus passes the document itself.
    if (problem && problem !== 'nothing has the focus') problems.push(problem)
  }
  return [...new Set(problems)]
}
