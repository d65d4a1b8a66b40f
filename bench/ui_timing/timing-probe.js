// Loaded beside the real pages by the UI timing bench. The widget says when its view painted (two
// frames after the view is in the document, the second one shown) and how long one command took
// through the bridge; the settings window switches through its pages and says how long each switch
// took to paint the new page. Findings go to the clipboard, where the bench reads them.
const q = window.__QUORVEL__
const scriptStart = performance.now()
const frame = () => new Promise((r) => requestAnimationFrame(() => r()))
const report = (result) => q.invoke('plugin:clipboard-manager|write_text', { text: JSON.stringify(result) })
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

async function until(test, ms = 60000) {
  const end = performance.now() + ms
  while (performance.now() < end) {
    const v = test()
    if (v) return v
    await new Promise((r) => setTimeout(r, 2))
  }
  return null
}

async function widget() {
  await until(() => document.querySelector('.widget-container .status-text'))
  const inDocument = performance.now()
  await frame()
  await frame()
  const painted = performance.now()
  const paints = Object.fromEntries(performance.getEntriesByType('paint').map((p) => [p.name, p.startTime]))
  const t0 = performance.now()
  await q.invoke('get_asr_engine_status', {})
  const invokeMs = performance.now() - t0
  const nav = performance.getEntriesByType('navigation')[0]
  await report({
    probe: 'timing-widget',
    origin: performance.timeOrigin,
    scriptStart,
    inDocument,
    painted,
    firstContentfulPaint: paints['first-contentful-paint'] ?? null,
    responseEnd: nav ? nav.responseEnd : null,
    domContentLoaded: nav ? nav.domContentLoadedEventEnd : null,
    invokeMs,
  })
}

async function settings() {
  await until(() => document.querySelector('.settings-window .nav-item.active'))
  await sleep(1500)
  const order = ['transcribe', 'ai', 'system', 'account', 'stats', 'faq', 'about', 'dictionary']
  const switches = []
  for (let round = 0; round < 3; round++) {
    for (const id of order) {
      const button = document.querySelector(`.nav-item[data-id="${id}"]`)
      const t0 = performance.now()
      button.click()
      await until(() => document.querySelector(`.page-scroll[data-page="${id}"] > *`))
      await frame()
      await frame()
      switches.push({ id, ms: performance.now() - t0 })
      await sleep(300)
    }
  }
  await report({ probe: 'timing-settings', switches })
}

if (q.label === 'widget') widget()
else if (q.label === 'settings') settings()
