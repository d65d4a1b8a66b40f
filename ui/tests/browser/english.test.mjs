// One language at a time: with English chosen, every state of the widget, the tour, every page,
// sub-page and dialog of the settings window, and the toasts of known native failures show no
// Chinese but the user's own data (the dictionary, templates, provider names, file names).
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { NATIVE, emit, lowContrastTexts, openPage, shotPath, toastShown, waitForListener, withBrowser } from './harness.mjs'

const session = withBrowser()
const english = { locale: 'en-US', storage: { 'app-locale': 'en' } }
const engine = (status, revision, extra = {}) => ({ ...NATIVE.get_asr_engine_status, status, revision, ...extra })
// The user's dictionary, as the first start writes it (Chinese: the user's data).
const DICTIONARY = { replace_map: { 我的邮箱: 'me@example.com' }, replace_rules: [['我的邮箱', 'me@example.com']] }

// Every string of the fixtures: what the pages show of them is the user's data.
function dataStrings(...values) {
  const out = new Set()
  const walk = (v) => {
    if (typeof v === 'string') {
      if (/[\u4e00-\u9fff]/.test(v)) out.add(v)
    } else if (Array.isArray(v)) v.forEach(walk)
    else if (v && typeof v === 'object') Object.entries(v).forEach(([k, x]) => (walk(k), walk(x)))
  }
  values.forEach(walk)
  return [...out].sort((a, b) => b.length - a.length)
}

// Texts the page shows (text, titles, placeholders, labels, pictures' texts) that hold Chinese once
// the user's data is taken out of them. The language chooser names Chinese in Chinese.
function chineseShown(page, data) {
  return page.evaluate((data) => {
    const CHINESE = /[\u3000-\u303f\u4e00-\u9fff\uff00-\uffef]/
    const OWN_NAMES = new Set(['简体中文', 'Select display language / 选择显示语言'])
    const shown = (el) => {
      for (let e = el; e && e !== document.documentElement; e = e.parentElement) {
        const s = getComputedStyle(e)
        if (s.display === 'none' || s.visibility === 'hidden') return false
      }
      return true
    }
    const texts = []
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT)
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const p = n.parentElement
      if (p && !p.closest('script, style') && shown(p) && n.textContent.trim()) texts.push(n.textContent.trim())
    }
    for (const el of document.body.querySelectorAll('[title], [data-tip], [placeholder], [aria-label], img[alt]')) {
      if (!shown(el)) continue
      for (const a of ['title', 'data-tip', 'placeholder', 'aria-label', 'alt']) if (el.getAttribute(a)) texts.push(el.getAttribute(a))
    }
    return [...new Set(texts)].filter((t) => {
      if (OWN_NAMES.has(t)) return false
      let rest = t
      for (const d of data) rest = rest.split(d).join('')
      return CHINESE.test(rest)
    })
  }, data)
}

// English only, and every text in a colour that stands out from its background (4.5:1).
async function english_only(page, data, where) {
  assert.deepEqual(await chineseShown(page, data), [], where)
  assert.deepEqual(await lowContrastTexts(page), [], `contrast: ${where}`)
}

describe('English', () => {
  it('the widget in each of its states', async () => {
    const T0 = new Date('2025-06-01T10:00:00Z').getTime()
    const page = await openPage(session.browser, session.url, {
      ...english,
      clock: T0,
      responses: {
        get_recording_hotkey: NATIVE.get_recording_hotkey,
        get_usage_stats: NATIVE.get_usage_stats,
        get_asr_engine_status: engine('loading', 1),
        selected_model_needs_download: true,
        get_recording_session_snapshot: NATIVE.get_recording_session_snapshot,
        get_floating_ball_enabled: true,
        'plugin:window|is_visible': false,
        'plugin:window|is_focused': false,
      },
    })
    await waitForListener(page, 'stats-updated')
    await emit(page, 'model-download-progress', { modelType: 'ParaformerChinese', downloadedBytes: 10, totalBytes: 100 })
    await english_only(page, [], 'downloading')
    await emit(page, 'asr-engine-status', engine('error', 2, {
      errorKey: 'settings.download_failed', error: '模型下载失败，请重试', errorReason: 'error.download.network',
    }))
    await english_only(page, [], 'download failed')
    await page.screenshot({ path: shotPath('english-widget-download-failed.png') })
    await emit(page, 'asr-engine-status', engine('error', 3, { errorKey: 'settings.model_load_failed', error: '模型加载失败，请重试' }))
    await english_only(page, [], 'load failed')
    await emit(page, 'asr-engine-status', engine('loading', 4))
    await english_only(page, [], 'loading')
    await emit(page, 'asr-engine-status', engine('ready', 5))
    await english_only(page, [], 'ready')
    await emit(page, 'transcribe-state', { ...NATIVE.get_recording_session_snapshot, sessionId: 1, revision: 1, isRecording: true })
    await english_only(page, [], 'recording')
    await page.context().close()
  })

  it('the tour, step by step, before the model is ready', async () => {
    const page = await openPage(session.browser, session.url, {
      ...english,
      label: 'onboarding',
      viewport: { width: 680, height: 480 },
      responses: {
        get_recording_hotkey: NATIVE.get_recording_hotkey,
        get_recording_session_snapshot: NATIVE.get_recording_session_snapshot,
        get_asr_engine_status: engine('error', 1, { errorKey: 'settings.download_failed', errorReason: 'error.download.server' }),
        get_postprocess_config: DICTIONARY,
        start_microphone_preview: null,
        stop_microphone_preview: null,
        get_microphone_preview_state: { ...NATIVE.get_microphone_preview_state, status: 'no_signal', deviceName: 'Built-in Audio' },
        check_microphone_permission: 'Authorized',
        check_accessibility_permission: true,
        check_automation_permission: false,
        'plugin:window|is_visible': true,
        'plugin:window|is_focused': true,
      },
    })
    const data = dataStrings(DICTIONARY)
    await waitForListener(page, 'asr-engine-status')
    for (let step = 1; step <= 5; step++) {
      if (step > 1) await page.locator(`[data-step-view="${step - 1}"] [data-action="${step === 2 ? 'start' : 'next'}"]`).click()
      await page.locator(`[data-step-view="${step}"]:not(.step-enter-active)`).waitFor()
      if (step === 2) await page.locator('[data-check] .badge').first().waitFor()
      if (step === 4) {
        // The phrase to say is the catalogue's in the page's language, not the default dictionary's.
        await page.waitForFunction(() => document.querySelector('.read-text.accent')?.textContent === '“my email”')
        await page.locator('[data-trial="replace"]').fill('hello')
      }
      await english_only(page, data, `step ${step}`)
      if (step === 3) await page.screenshot({ path: shotPath('english-tour-without-model.png') })
    }
    await page.context().close()
  })

  it('every page, sub-page and dialog of the settings window, and a native failure\'s toast', async () => {
    const transcript = { fullText: '大家好。', segments: [{ startMs: 0, endMs: 900, text: '大家好。' }] }
    const responses = {
      get_recording_hotkey: NATIVE.get_recording_hotkey,
      take_pending_settings_tab: null,
      get_system_settings_snapshot: NATIVE.get_system_settings_snapshot,
      get_hotkey_capabilities: NATIVE.get_hotkey_capabilities,
      get_autostart_enabled: NATIVE.get_autostart_enabled,
      list_available_microphones: [{ name: 'Built-in Audio Analog Stereo', isDefault: true }],
      get_model_store_dir: '/home/someone/.local/share/Quorvel/models',
      get_postprocess_config: DICTIONARY,
      get_hotwords: NATIVE.get_hotwords,
      get_current_asr_model_type: 'ParaformerChinese',
      get_available_asr_models: NATIVE.get_available_asr_models,
      get_gguf_acceleration: NATIVE.get_gguf_acceleration,
      get_gguf_gpu_devices: NATIVE.get_gguf_gpu_devices,
      get_asr_language: NATIVE.get_asr_language,
      get_asr_engine_status: engine('error', 1, { errorKey: 'settings.download_failed', errorReason: 'error.download.network' }),
      list_prompt_templates: NATIVE.list_prompt_templates,
      list_providers: NATIVE.list_providers,
      get_ai_settings: NATIVE.get_ai_settings,
      get_mcp_config: NATIVE.get_mcp_config,
      get_mcp_status: NATIVE.get_mcp_status,
      get_usage_stats: NATIVE.get_usage_stats,
      get_supported_media_formats: NATIVE.get_supported_media_formats,
      get_cached_user_command: null,
      validate_prompt_shortcut: true,
      test_api_key: { __error: '网络连接失败' },
      transcribe_media_file: transcript,
      'plugin:dialog|open': '/home/u/周会.wav',
      'plugin:window|is_visible': true,
      'plugin:window|is_focused': true,
      'plugin:app|version': '1.6.2',
      'plugin:updater|check': { rid: 7, currentVersion: '1.6.2', version: '1.7.0', body: 'Fixes', date: null, rawJson: {} },
      'plugin:resources|close': null,
    }
    const page = await openPage(session.browser, session.url, { ...english, label: 'settings', responses, viewport: { width: 1080, height: 780 } })
    const data = dataStrings(responses, transcript, '周会.wav')
    const navTo = async (label, id) => {
      await page.locator('nav[aria-label="Settings navigation"]').getByRole('button', { name: label, exact: true }).click()
      await page.locator(`.page-scroll[data-page="${id}"]:not(.page-fade-enter-active)`).waitFor()
      await page.waitForTimeout(200)
    }
    const sub = async (label) => {
      await page.locator('.secondary-list').getByRole('button', { name: label, exact: true }).click()
      await page.waitForTimeout(200)
    }
    const dialog = async (open, where) => {
      await open()
      await page.locator('.modal-box, .group-box').waitFor()
      await page.waitForTimeout(250)
      await english_only(page, data, where)
      await page.keyboard.press('Escape')
      await page.locator('.modal-box, .group-box').waitFor({ state: 'detached' })
    }
    await page.locator('nav[aria-label="Settings navigation"]').waitFor()

    await english_only(page, data, 'dictionary')
    await sub('Hotwords')
    await english_only(page, data, 'hotwords')

    await navTo('Transcribe', 'transcribe')
    await waitForListener(page, 'transcribe_progress')
    await english_only(page, data, 'transcribe')
    await page.locator('.drop-zone').click()
    await page.locator('.file-name').waitFor()
    await english_only(page, data, 'transcribe, model failed')
    await emit(page, 'asr-engine-status', engine('ready', 2))
    await page.locator('.start-btn:not(:disabled)').click()
    await page.locator('.full-text').waitFor()
    await english_only(page, data, 'transcript')
    await dialog(() => page.locator('.ai-btn').click(), 'AI summary dialog')

    await navTo('AI', 'ai')
    await english_only(page, data, 'templates')
    await page.locator('.template-card .card-head').first().click()
    await page.locator('.editor-panel').waitFor()
    await english_only(page, data, 'template editor')
    await sub('MCP Service')
    await english_only(page, data, 'MCP')
    await sub('AI Providers')
    await page.locator('.provider-card').first().waitFor()
    await english_only(page, data, 'providers')
    await dialog(() => page.locator('.manager-header .add-btn').click(), 'provider dialog')
    await page.locator('.provider-head').first().click()
    await page.locator('.add-model').first().waitFor()
    await dialog(() => page.locator('.add-model').first().click(), 'model dialog')
    // A native failure in its plain Chinese text, in the page's language.
    await page.locator('.edit-provider').first().click()
    await page.locator('.key-input').fill('sk-x')
    await page.locator('.test-link').click()
    await toastShown(page, 'Test failed: Network connection failed')
    await page.keyboard.press('Escape')

    await navTo('General', 'system')
    await page.locator('[data-row="hotkey"]').waitFor()
    await english_only(page, data, 'general')
    await page.locator('[data-row="modelManagement"]').click()
    await page.locator('.advanced-settings .cards > *').nth(5).waitFor()
    await english_only(page, data, 'model management')
    await page.screenshot({ path: shotPath('english-model-management.png') })

    await navTo('Account', 'account')
    await english_only(page, data, 'account')
    await navTo('Stats', 'stats')
    await english_only(page, data, 'stats')
    await navTo('FAQ', 'faq')
    await english_only(page, data, 'FAQ')
    await dialog(() => page.locator('.group-btn').click(), 'feedback group')
    await navTo('About', 'about')
    await english_only(page, data, 'about')
    await dialog(() => page.locator('.changelog-btn').click(), 'changelog')
    await dialog(() => page.locator('.contact-btn').click(), 'contact')
    await dialog(() => page.locator('.update-btn').click(), 'update')
    assert.deepEqual(page.problems, [])
    await page.context().close()
  })
})
