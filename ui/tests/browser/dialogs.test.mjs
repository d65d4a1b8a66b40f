// Every dialog of the settings window follows the keyboard: opened from the keyboard, it takes the
// focus; Tab and Shift+Tab stay inside it; Escape closes it and the focus goes back to the control
// that opened it; Enter in a one-line field does what the dialog's main button does. And the media
// page says why its Start button cannot be pressed.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { NATIVE, calls, emit, focusRingProblem, openPage, shotPath, tabWalk, toastShown, waitForListener, withBrowser } from './harness.mjs'

const PROVIDERS = [
  {
    id: 'deepseek', display_name: 'DeepSeek', base_url: 'https://api.deepseek.example/v1', api_key: 'sk-test', is_enabled: true,
    created_at: 1,
    models: [{ id: 'm1', display_name: 'DeepSeek Chat', api_model_name: 'deepseek-chat', is_enabled: true, max_tokens: 4096, default_temperature: null, supports_vision: false, sort_order: 0 }],
  },
]
const BASE = {
  get_recording_hotkey: NATIVE.get_recording_hotkey,
  get_system_settings_snapshot: NATIVE.get_system_settings_snapshot,
  get_hotkey_capabilities: NATIVE.get_hotkey_capabilities,
  get_postprocess_config: NATIVE.get_postprocess_config,
  get_hotwords: NATIVE.get_hotwords,
  list_prompt_templates: NATIVE.list_prompt_templates,
  list_providers: PROVIDERS,
  get_ai_settings: NATIVE.get_ai_settings,
  get_asr_engine_status: { ...NATIVE.get_asr_engine_status, status: 'ready', revision: 1, loadedModel: 'ParaformerChinese' },
  get_supported_media_formats: ['wav', 'mp3'],
  get_usage_stats: NATIVE.get_usage_stats,
  add_provider: null,
  add_model: null,
  'plugin:window|is_visible': true,
  'plugin:window|is_focused': true,
  'plugin:app|version': '1.6.2',
  'plugin:updater|check': { rid: 7, currentVersion: '1.6.2', version: '1.7.0', body: '修复若干问题', date: null, rawJson: {} },
  'plugin:resources|close': null,
}

const session = withBrowser()

async function openSettings(responses = {}) {
  const page = await openPage(session.browser, session.url, {
    label: 'settings',
    responses: { ...BASE, ...responses },
    viewport: { width: 960, height: 680 },
  })
  await page.locator('nav[aria-label="设置导航"]').waitFor()
  return page
}
const nav = async (page, label, id) => {
  await page.locator('nav[aria-label="设置导航"]').getByRole('button', { name: label, exact: true }).click()
  await page.locator(`.page-scroll[data-page="${id}"]:not(.page-fade-enter-active)`).waitFor()
}
const sub = (page, label) => page.locator('.secondary-list').getByRole('button', { name: label, exact: true }).click()

// What the focus is on: inside the open dialog, and which control.
const focusState = (page, dialog) =>
  page.evaluate((sel) => {
    const box = document.querySelector(sel)
    const el = document.activeElement
    return { inside: Boolean(box && box.contains(el)), tag: el?.tagName ?? null, cls: el?.className ?? '' }
  }, dialog)

// Opens the dialog from the keyboard (focus on the opener, Enter), walks it with Tab and
// Shift+Tab, and closes it with Escape.
async function keyboardWalk(page, opener, dialog, name) {
  await page.locator(opener).first().focus()
  const openerId = await page.locator(opener).first().evaluate((el) => {
    el.dataset.opener = 'yes'
    return el.tagName
  })
  await page.keyboard.press('Enter')
  await page.locator(dialog).waitFor()
  await page.waitForFunction((sel) => document.querySelector(sel)?.contains(document.activeElement), dialog)
  await page.screenshot({ path: shotPath(`dialog-${name}.png`) })
  const stops = await page.evaluate((sel) => {
    const box = document.querySelector(sel)
    return [...box.querySelectorAll('button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"])')].filter(
      (el) => !el.disabled && el.getClientRects().length > 0,
    ).length
  }, dialog)
  assert.ok(stops > 0, `${name}: nothing to focus`)
  for (let i = 0; i < stops + 2; i++) {
    await page.keyboard.press('Tab')
    assert.equal((await focusState(page, dialog)).inside, true, `${name}: Tab ${i + 1} left the dialog`)
    // Every stop shows where the keyboard is.
    assert.equal(await focusRingProblem(page), null, `${name}: Tab ${i + 1}`)
  }
  for (let i = 0; i < stops + 2; i++) {
    await page.keyboard.press('Shift+Tab')
    assert.equal((await focusState(page, dialog)).inside, true, `${name}: Shift+Tab ${i + 1} left the dialog`)
  }
  await page.keyboard.press('Escape')
  await page.locator(dialog).waitFor({ state: 'detached' })
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.opener), 'yes', `${name}: focus did not come back`)
  assert.ok(openerId)
  await page.evaluate(() => document.querySelectorAll('[data-opener]').forEach((el) => delete el.dataset.opener))
}

describe('dialogs and the keyboard', () => {
  it('the provider and model dialogs: trapped, closed by Escape, saved by Enter', async () => {
    const page = await openSettings()
    await nav(page, 'AI', 'ai')
    await sub(page, 'AI 供应商')
    await page.locator('.provider-card').first().waitFor()
    await keyboardWalk(page, '.manager-header .add-btn', '.modal-box', 'provider')

    // Enter in a field saves the new provider.
    await page.locator('.manager-header .add-btn').click()
    await page.waitForFunction(() => document.activeElement?.classList.contains('name-input'))
    await page.keyboard.type('本地服务')
    await page.keyboard.press('Tab')
    await page.keyboard.type('http://127.0.0.1:8080/v1')
    await page.keyboard.press('Enter')
    await toastShown(page, '保存成功')
    assert.equal((await calls(page, 'add_provider'))[0].args.provider.base_url, 'http://127.0.0.1:8080/v1')

    await page.locator('.provider-head').first().click()
    await page.locator('.add-model').waitFor()
    await keyboardWalk(page, '.add-model', '.modal-box', 'model')
    await page.locator('.add-model').click()
    await page.locator('.model-display').fill('Chat')
    await page.locator('.model-api-name').fill('chat')
    await page.locator('.model-api-name').press('Enter')
    await toastShown(page, '保存成功')
    assert.equal((await calls(page, 'add_model')).length, 1)
    await page.context().close()
  })

  it('the About page\'s update, changelog and contact dialogs and the FAQ\'s group dialog', async () => {
    const page = await openSettings()
    await nav(page, '关于', 'about')
    await keyboardWalk(page, '.changelog-btn', '.modal-box', 'changelog')
    await keyboardWalk(page, '.contact-btn', '.modal-box', 'contact')
    await keyboardWalk(page, '.update-btn', '.modal-box', 'update')
    await nav(page, '常见问题', 'faq')
    await keyboardWalk(page, '.group-btn', '.group-box', 'feedback-group')
    await page.context().close()
  })

  it('the AI summary dialog of a transcript, and the share preview', async () => {
    const page = await openSettings({
      'plugin:dialog|open': '/home/u/meeting.wav',
      transcribe_media_file: { fullText: '大家好。', segments: [{ startMs: 0, endMs: 900, text: '大家好。' }] },
      ai_summary: '## 纪要',
    })
    await nav(page, '音视频转录', 'transcribe')
    await waitForListener(page, 'transcribe_progress')
    await page.locator('.drop-zone').click()
    await page.locator('.file-name').waitFor()
    await page.locator('.start-btn').click()
    await page.locator('.full-text').waitFor()
    await keyboardWalk(page, '.ai-btn', '.modal-box', 'ai-summary')
    // Enter in the description starts the summary, as the dialog's start button does.
    await page.locator('.ai-btn').click()
    await page.locator('.desc-input').fill('周会')
    await page.locator('.desc-input').press('Enter')
    await page.locator('.summary.markdown h2').waitFor()
    assert.equal((await calls(page, 'ai_summary')).length, 1)

    await nav(page, '统计', 'stats')
    await keyboardWalk(page, '.share-btn', '.modal-box', 'share-preview')
    await page.context().close()
  })
})

// Every control of every window shows where the keyboard is, when Tab reaches it.
describe('focus', () => {
  it('shows on every stop of the widget, each step of the tour and the settings window', async () => {
    const widget = await openPage(session.browser, session.url, {
      responses: {
        get_recording_hotkey: NATIVE.get_recording_hotkey,
        get_usage_stats: NATIVE.get_usage_stats,
        get_asr_engine_status: { ...NATIVE.get_asr_engine_status, status: 'error', revision: 1, errorKey: 'settings.download_failed', errorReason: 'error.download.network' },
        get_recording_session_snapshot: NATIVE.get_recording_session_snapshot,
        get_tray_available: false,
        'plugin:window|is_visible': false,
        'plugin:window|is_focused': false,
      },
    })
    await widget.locator('[data-action="retry"]').waitFor()
    assert.deepEqual(await tabWalk(widget), [], 'widget')
    await widget.context().close()

    const tour = await openPage(session.browser, session.url, {
      label: 'onboarding',
      viewport: { width: 680, height: 480 },
      responses: {
        get_recording_hotkey: NATIVE.get_recording_hotkey,
        get_recording_session_snapshot: NATIVE.get_recording_session_snapshot,
        get_asr_engine_status: NATIVE.get_asr_engine_status,
        get_postprocess_config: NATIVE.get_postprocess_config,
        start_microphone_preview: null,
        stop_microphone_preview: null,
        get_microphone_preview_state: NATIVE.get_microphone_preview_state,
        check_microphone_permission: 'Authorized',
        check_accessibility_permission: true,
        check_automation_permission: true,
        'plugin:window|is_visible': true,
        'plugin:window|is_focused': true,
      },
    })
    await waitForListener(tour, 'transcribe-result')
    for (let step = 1; step <= 5; step++) {
      if (step > 1) await tour.locator(`[data-step-view="${step - 1}"] [data-action="${step === 2 ? 'start' : 'next'}"]`).click()
      await tour.locator(`[data-step-view="${step}"]:not(.step-enter-active)`).waitFor()
      assert.deepEqual(await tabWalk(tour), [], `tour step ${step}`)
    }
    await tour.context().close()

    const settings = await openSettings({
      take_pending_settings_tab: null,
      get_tray_available: false,
      get_autostart_enabled: false,
      list_available_microphones: [],
      get_model_store_dir: '/home/u/.local/share/Quorvel/models',
    })
    assert.deepEqual(await tabWalk(settings), [], 'settings: dictionary')
    await nav(settings, '通用', 'system')
    await settings.locator('[data-row="hotkey"]').waitFor()
    assert.deepEqual(await tabWalk(settings, 120), [], 'settings: general')
    await settings.screenshot({ path: shotPath('focus-settings-general.png') })
    await settings.context().close()
  })
})

describe('media page', () => {
  it('says why Start cannot be pressed: no file yet, the model still loading, or the model failed', async () => {
    const page = await openSettings({
      'plugin:dialog|open': '/home/u/meeting.wav',
      get_asr_engine_status: { ...NATIVE.get_asr_engine_status, status: 'loading', revision: 1 },
    })
    await nav(page, '音视频转录', 'transcribe')
    await waitForListener(page, 'transcribe_progress')
    const hint = () => page.locator('[data-start-hint]').innerText()
    assert.equal((await hint()).trim(), '请先选择或拖入一个文件')
    assert.equal(await page.locator('.start-btn').getAttribute('title'), '请先选择或拖入一个文件')
    await page.locator('.drop-zone').click()
    await page.locator('.file-name').waitFor()
    assert.equal((await hint()).trim(), '语音模型尚未就绪，准备好后即可开始转录')
    await page.screenshot({ path: shotPath('media-start-disabled.png') })
    await emit(page, 'asr-engine-status', {
      ...NATIVE.get_asr_engine_status, status: 'error', revision: 2, errorKey: 'settings.download_failed', error: '模型下载失败，请重试',
    })
    await page.waitForFunction(() => document.querySelector('[data-start-hint]')?.textContent.includes('语音模型不可用'))
    await emit(page, 'asr-engine-status', { ...NATIVE.get_asr_engine_status, status: 'ready', revision: 3 })
    await page.locator('[data-start-hint]').waitFor({ state: 'detached' })
    assert.equal(await page.locator('.start-btn').isDisabled(), false)
    await page.context().close()
  })
})
