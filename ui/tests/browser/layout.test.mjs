// Layouts at the sizes the shell gives each window — its minimum and its default, each also at
// 110 % zoom: every control and text of each page state stays inside the window or a scrolling
// area. Screenshots of the cramped states land in QUORVEL_UI_SHOTS.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { NATIVE, emit, layoutProblems, lowContrastTexts, openPage, setTextZoom, shotPath, waitForListener, zoomed, withBrowser } from './harness.mjs'

// The shell's sizes (shell/quorvel.conf.json, src/window/window_specs.cpp).
const WIDGET = [{ width: 150, height: 150 }, { width: 175, height: 235 }]
const ONBOARDING = [{ width: 680, height: 480 }]
const SETTINGS = [{ width: 820, height: 560 }, { width: 1080, height: 780 }]

const T0 = new Date('2025-06-01T10:00:00Z').getTime()
const engine = (status, revision, extra = {}) => ({ ...NATIVE.get_asr_engine_status, status, revision, ...extra })
const LONG_PROVIDER = 'Azure OpenAI Service (China East 2, enterprise subscription)'

const session = withBrowser()

// Checks the page at each size, at 100 %, at 110 % and 125 % zoom and with 110 % and 125 % text
// (the desktop's text scale: fonts grow, pixel sizes stay); `shots` names the screenshots per size
// index. `inView` lists what must be in view at once, not only within reach of a scroll.
async function holds(page, state, sizes, shots = [], inView = []) {
  for (const [i, size] of sizes.entries()) {
    for (const [zoom, text] of [
      [1, 1],
      [1.1, 1],
      [1, 1.1],
      [1.25, 1],
      [1, 1.25],
    ]) {
      await page.setViewportSize(zoomed(size, zoom)) // measuring lays the page out anew
      // The settings sidebar folds or unfolds with the width.
      if (await page.locator('.primary-sidebar').count()) await page.waitForTimeout(250)
      await setTextZoom(page, text)
      const pct = (f) => `${Math.round(f * 100)} %`
      const where = `${state} at ${size.width}×${size.height}${zoom === 1 ? '' : ` ${pct(zoom)}`}${text === 1 ? '' : ` ${pct(text)} text`}`
      try {
        assert.deepEqual(await layoutProblems(page), [], where)
        assert.deepEqual(await outOfView(page, inView), [], `in view: ${where}`)
        if (zoom === 1 && text === 1) assert.deepEqual(await lowContrastTexts(page), [], `contrast: ${where}`)
        if (shots[i] && (zoom === 1 || zoom === 1.25) && (text === 1 || zoom === 1)) {
          const tag = zoom === 1.25 ? '-zoom125' : text === 1.1 ? '-text110' : text === 1.25 ? '-text125' : ''
          await page.screenshot({ path: shotPath(shots[i].replace(/\.png$/, `${tag}.png`)) })
        }
      } finally {
        await setTextZoom(page, 1)
      }
    }
  }
}

// Those of `selectors` whose first match is not wholly inside the window as it stands.
function outOfView(page, selectors) {
  return page.evaluate((selectors) => {
    const out = []
    for (const sel of selectors) {
      const el = document.querySelector(sel)
      const r = el?.getBoundingClientRect()
      if (!r || r.width < 1 || r.height < 1 || r.left < -1 || r.top < -1 || r.right > innerWidth + 1 || r.bottom > innerHeight + 1)
        out.push(sel)
    }
    return out
  }, selectors)
}

describe('widget', () => {
  it('keeps its status line, actions and overlay in every state', async () => {
    const page = await openPage(session.browser, session.url, {
      responses: {
        get_recording_hotkey: NATIVE.get_recording_hotkey,
        get_usage_stats: NATIVE.get_usage_stats,
        get_asr_engine_status: engine('ready', 1),
        get_recording_session_snapshot: NATIVE.get_recording_session_snapshot,
        get_floating_ball_enabled: NATIVE.get_floating_ball_enabled,
        hide_window: null,
        'plugin:window|is_visible': false,
        'plugin:window|is_focused': false,
      },
      viewport: WIDGET[0],
      clock: T0,
    })
    await waitForListener(page, 'stats-updated')
    await page.clock.runFor(1000)
    await holds(page, 'ready', WIDGET, ['layout-widget-150.png', 'layout-widget-default.png'], ['.status-line', '.mic-button'])
    assert.match(await page.locator('.status-text').innerText(), /Alt\+ArrowLeft/)
    await emit(page, 'transcribe-state', { ...NATIVE.get_recording_session_snapshot, sessionId: 1, revision: 1, isRecording: true })
    await holds(page, 'recording', WIDGET, ['layout-widget-150-recording.png'])
    await emit(page, 'asr-engine-status', engine('error', 2, { error: '模型文件缺失，请重新下载后再试' }))
    await page.clock.runFor(500)
    await holds(page, 'error', WIDGET, ['layout-widget-150-error.png'], ['.status-line', '[data-action="retry"]'])
    // A failed download: its reason and the retry beside the manual download.
    await emit(page, 'asr-engine-status', engine('error', 3, {
      errorKey: 'settings.download_failed', error: '模型下载失败，请重试', errorReason: 'error.download.disk',
    }))
    await page.clock.runFor(500)
    // The state, why it failed and the way out stay in view at the smallest size and the largest text.
    await holds(page, 'download failed', WIDGET, ['layout-widget-150-download-failed.png', 'layout-widget-download-failed.png'], [
      '.status-line',
      '[data-reason]',
      '[data-action="retry"]',
    ])
    await emit(page, 'asr-engine-status', engine('loading', 4))
    await page.clock.runFor(500)
    await holds(page, 'loading', WIDGET)
    await page.context().close()
  })
})

describe('onboarding', () => {
  it('fits every step, the microphone step of Linux included', async () => {
    const page = await openPage(session.browser, session.url, {
      label: 'onboarding',
      responses: {
        get_recording_hotkey: NATIVE.get_recording_hotkey,
        get_recording_session_snapshot: NATIVE.get_recording_session_snapshot,
        start_microphone_preview: null,
        stop_microphone_preview: null,
        get_microphone_preview_state: { ...NATIVE.get_microphone_preview_state, status: 'no_signal', deviceName: 'Built-in Audio Analog Stereo' },
        check_microphone_permission: 'Authorized',
        check_accessibility_permission: true,
        check_automation_permission: false,
        'plugin:window|is_visible': true,
        'plugin:window|is_focused': true,
      },
      viewport: ONBOARDING[0],
    })
    await waitForListener(page, 'transcribe-result')
    for (let step = 1; step <= 5; step++) {
      if (step > 1) await page.locator(`[data-step-view="${step - 1}"] [data-action="${step === 2 ? 'start' : 'next'}"]`).click()
      await page.locator(`[data-step-view="${step}"]`).waitFor()
      await page.waitForTimeout(350) // the step's slide
      if (step === 2) await page.locator('[data-check] .badge').first().waitFor()
      if (step === 3 || step === 4) {
        await page.locator(`[data-step-view="${step}"] textarea`).fill('今天天气不错')
      }
      // Each step's buttons stay in view; a step taller than the window scrolls under them.
      const buttons = step === 1 ? '[data-action="start"]' : `[data-step-view="${step}"] .buttons`
      await holds(page, `step ${step}`, ONBOARDING, [`layout-onboarding-step${step}.png`], [buttons, '[data-action="skip"]'])
    }
    await page.context().close()
  })
})

describe('settings window', () => {
  const BASE = {
    get_recording_hotkey: NATIVE.get_recording_hotkey,
    take_pending_settings_tab: NATIVE.take_pending_settings_tab,
    get_system_settings_snapshot: NATIVE.get_system_settings_snapshot,
    get_hotkey_capabilities: NATIVE.get_hotkey_capabilities,
    get_autostart_enabled: NATIVE.get_autostart_enabled,
    list_available_microphones: [{ name: 'Built-in Audio Analog Stereo', isDefault: true }],
    get_model_store_dir: '/home/someone/.local/share/Quorvel/models',
    get_postprocess_config: NATIVE.get_postprocess_config,
    get_hotwords: NATIVE.get_hotwords,
    get_current_asr_model_type: 'ParaformerChinese',
    get_asr_engine_status: engine('ready', 1),
    list_prompt_templates: NATIVE.list_prompt_templates,
    list_providers: NATIVE.list_providers.map((p, i) => (i === 0 ? { ...p, display_name: LONG_PROVIDER } : p)),
    validate_prompt_shortcut: true,
    get_usage_stats: NATIVE.get_usage_stats,
    'plugin:window|is_visible': true,
    'plugin:window|is_focused': true,
    'plugin:app|version': '1.6.2',
    'plugin:updater|check': null,
  }
  async function openSettings(responses = {}) {
    const page = await openPage(session.browser, session.url, {
      label: 'settings',
      responses: { ...BASE, ...responses },
      viewport: SETTINGS[0],
    })
    await page.locator('nav[aria-label="设置导航"]').waitFor()
    return page
  }
  const nav = (page, label) => page.locator('nav[aria-label="设置导航"]').getByRole('button', { name: label, exact: true }).click()

  it('keeps the template editor selects and its test link in reach with a long provider name', async () => {
    const page = await openSettings()
    await nav(page, 'AI')
    await page.locator('.page-scroll[data-page="ai"]:not(.page-fade-enter-active)').waitFor()
    await page.locator('.template-card[data-row] .template-name', { hasText: /^翻译$/ }).click()
    await page.locator('.provider-select').selectOption({ label: LONG_PROVIDER })
    await page.locator('.model-select').selectOption({ index: 1 })
    await page.locator('.test-link').waitFor()
    await page.waitForTimeout(350)
    await page.locator('.model-line').scrollIntoViewIfNeeded()
    await holds(page, 'template editor', SETTINGS, ['layout-templates-820.png', 'layout-templates-1080.png'])
    await page.context().close()
  })

  it('shows the download progress of an update with long release notes', async () => {
    const notes = Array.from({ length: 60 }, (_, i) => `- 第 ${i + 1} 项：修复了在某些情况下识别结果没有写入剪贴板的问题`).join('\n')
    const page = await openSettings({
      'plugin:updater|check': { rid: 7, currentVersion: '1.6.2', version: '1.7.0', body: notes, date: null, rawJson: {} },
      'plugin:resources|close': null,
    })
    await page.evaluate(() => {
      window.__fake.handle('plugin:updater|download_and_install', ({ onEvent }) => {
        onEvent.onmessage({ event: 'Started', data: { contentLength: 200 } })
        onEvent.onmessage({ event: 'Progress', data: { chunkLength: 50 } })
        return new Promise(() => {})
      })
    })
    await nav(page, '关于')
    await page.locator('.page-scroll[data-page="about"]:not(.page-fade-enter-active)').waitFor()
    await page.locator('.update-btn').click()
    await page.locator('.update-now').click()
    await page.getByText('下载中... 25%').waitFor()
    await holds(page, 'update dialog', SETTINGS, ['layout-update-820.png'])
    await page.context().close()
  })

  it('shows long dictionary values whole at the smallest size', async () => {
    const long = [
      ['我的地址', '北京市海淀区中关村南大街五号院科技大厦十二层一二零三室'],
      ['签名', 'Best regards, Alexandra Konstantinopoulou-Wrightington, Senior Infrastructure Engineer'],
      ['回车', '\n'],
    ]
    const page = await openSettings({ get_postprocess_config: { replace_map: Object.fromEntries(long), replace_rules: long } })
    await page.locator('.rule-row').nth(2).waitFor()
    await holds(page, 'dictionary', SETTINGS, ['layout-dictionary-820.png'])
    // A value never ends cut inside the box where the user cannot see it: its box grows to hold it.
    const hidden = await page.locator('.rule-row textarea, .rule-row input').evaluateAll((els) =>
      els.filter((e) => e.scrollHeight > e.clientHeight + 1 || e.scrollWidth > e.clientWidth + 1).map((e) => e.value.slice(0, 20)),
    )
    assert.deepEqual(hidden, [])
    await page.context().close()
  })

  it('keeps the offline badge whole beside a long e-mail address, and the system page in reach', async () => {
    const user = { email: 'a.very.long.mailbox.name.for.testing@subdomain.example-company.com', userId: 'u1', isLoggedIn: true, isOffline: true }
    const page = await openSettings({ get_cached_user_command: user, get_current_user_command: user })
    await nav(page, '我的')
    await page.locator('.page-scroll[data-page="account"]:not(.page-fade-enter-active)').waitFor()
    await page.locator('[data-offline]').waitFor()
    await holds(page, 'account card', SETTINGS, ['layout-account-820.png'])
    await nav(page, '通用')
    await page.locator('.page-scroll[data-page="system"]:not(.page-fade-enter-active)').waitFor()
    await page.locator('[data-row="hotkey"]').waitFor()
    await holds(page, 'system page', SETTINGS)
    await page.context().close()
  })
})
