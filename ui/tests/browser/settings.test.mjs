// The settings window in Chromium with the fake bridge: the frame and its steering events, the
// system settings page (hotkey capture, microphone, model store), model management (choose,
// download with progress, delete, acceleration) and the account page (sign in with a code).
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { NATIVE, calls, emit, openPage, shotPath, waitForListener, withBrowser } from './harness.mjs'

const T0 = new Date('2025-06-01T10:00:00Z').getTime()
const pref = (over = {}) => ({
  hold_to_record: false, floating_ball_enabled: true, convert_chinese_number: true, filter_filler_words: false,
  output_traditional_chinese: false, punctuation_mode: 'remove_trailing', force_clipboard_input: true,
  keep_output_in_clipboard: false, selected_microphone_name: 'USB Headset', mute_on_recording: false,
  keep_microphone_alive: false, save_dataset: false, ...over,
})
const engine = (status, revision, extra = {}) => ({
  status, error: null, errorKey: null, targetModel: null, loadedModel: 'ParaformerChinese', savedModel: 'ParaformerChinese',
  revision, taskState: { busy: false, revision }, ...extra,
})
const model = (modelType, isDownloaded, downloadSize = 0, languages = []) => ({
  modelType, displayName: modelType, isDownloaded, downloadSize, languages,
})
const MODELS = [
  model('ParaformerChinese', true),
  model('ParaformerEnglish', false, 250000000),
  model('ParaformerChineseContextual', false, 300000000),
  model('SenseVoiceSmall', true, 0, ['zh', 'en', 'yue', 'ja', 'ko']),
  model('FunAsrNano', false, 1600000000),
  model('Qwen3Asr1_7B', false, 4404019200, ['zh', 'en']),
]
const BASE = {
  'plugin:window|is_visible': true,
  'plugin:window|is_focused': true,
  get_system_settings_snapshot: { snapshot_version: 3, preference: pref(), effective: {} },
  get_hotkey_capabilities: { single_modifiers: ['AltLeft', 'AltRight'] },
  get_recording_hotkey: NATIVE.get_recording_hotkey,
  take_pending_settings_tab: NATIVE.take_pending_settings_tab,
  get_autostart_enabled: false,
  list_available_microphones: [{ name: 'Built-in Audio', isDefault: true }],
  get_model_store_dir: '/home/u/.local/share/Quorvel/models',
  get_available_asr_models: MODELS,
  selected_model_needs_download: false,
  get_gguf_acceleration: 'auto',
  get_gguf_gpu_devices: [],
  get_asr_engine_status: engine('ready', 1),
  get_asr_language: 'auto',
  get_cached_user_command: { __error: '无本地缓存' },
  get_current_user_command: { __error: '未检测到本地登录态' },
  // What the other pages read when they open.
  get_postprocess_config: NATIVE.get_postprocess_config,
  get_hotwords: [],
  get_current_asr_model_type: 'ParaformerChinese',
  get_supported_media_formats: ['wav', 'mp3'],
  list_prompt_templates: [],
  list_providers: [],
  get_ai_settings: { global: { enabled: false, current_provider: '', current_model: '', current_prompt_id: '', timeout_ms: 60000 }, prompts: [] },
  get_mcp_config: { enabled: false, port: 36058 },
  get_mcp_status: { running: false, port: 36058, error: null },
  get_usage_stats: { totals: { time_saved_sec: 0, total_chars: 0, corrections: 0 }, today: { date: '2025-06-01', time_saved_sec: 0, total_chars: 0, corrections: 0 } },
  'plugin:app|version': '1.6.2',
  'plugin:updater|check': null,
}

const session = withBrowser()

async function openSettings(responses = {}, opts = {}) {
  const page = await openPage(session.browser, session.url, {
    label: 'settings',
    responses: { ...BASE, ...responses },
    viewport: { width: 1080, height: 780 },
    ...opts,
  })
  page.warnings = []
  page.on('console', (m) => {
    if (m.type() === 'warning') page.warnings.push(m.text())
  })
  await waitForListener(page, 'open-system-advanced-settings')
  return page
}

// The page of `id` shown and done fading in.
const pageShown = (page, id) =>
  page.locator(`.page-scroll[data-page="${id}"]:not(.page-fade-enter-active):not(.page-fade-leave-active)`).waitFor()
async function goTo(page, id) {
  await page.locator(`.nav-item[data-id="${id}"]`).click()
  await pageShown(page, id)
}
const activeSecondary = (page) => page.locator('.secondary-item.active').getAttribute('data-id')
const text = (page, selector) => page.locator(selector).innerText()
// Text with runs of white space as one blank (flex items break innerText into lines).
const words = async (page, selector) => (await page.locator(selector).textContent()).replace(/\s+/g, ' ').trim()
const waitCalls = (page, cmd, n) => page.waitForFunction(([c, k]) => window.__fake.invoked(c).length >= k, [cmd, n])
async function openSystem(responses, opts) {
  const page = await openSettings(responses, opts)
  await goTo(page, 'system')
  await page.waitForFunction(() => window.__fake.listening('settings-state-updated') === 1)
  return page
}
async function openModels(responses) {
  const page = await openSystem(responses)
  await page.locator('[data-row="modelManagement"]').click()
  await page.locator('.model-card').first().waitFor()
  await page.waitForFunction(() => window.__fake.listening('model-download-progress') === 1)
  return page
}

describe('settings frame', () => {
  it('renders the sidebar and follows the tab events', async () => {
    const page = await openSettings()
    await pageShown(page, 'dictionary')
    assert.deepEqual(await page.locator('.nav-item').allInnerTexts(), ['词典', '音视频转录', 'AI', '通用', '我的', '统计', '常见问题', '关于'])
    await page.screenshot({ path: shotPath('settings-frame.png') })

    await emit(page, 'switch-settings-tab', 'hotword')
    await page.waitForFunction(() => document.querySelector('.secondary-item.active')?.dataset.id === 'proper_nouns')
    await emit(page, 'switch-settings-tab', 'dictionary')
    await page.waitForFunction(() => document.querySelector('.secondary-item.active')?.dataset.id === 'replace_dictionary')
    // A sidebar visit keeps the sub-page the user chose.
    await page.locator('.secondary-item[data-id="proper_nouns"]').click()
    await goTo(page, 'stats')
    await goTo(page, 'dictionary')
    assert.equal(await activeSecondary(page), 'proper_nouns')

    await emit(page, 'switch-settings-tab', 'about')
    await pageShown(page, 'about')
    for (const payload of ['mcp', 7]) {
      await emit(page, 'switch-settings-tab', payload)
      await pageShown(page, 'dictionary')
      assert.equal(await activeSecondary(page), 'replace_dictionary')
      await emit(page, 'switch-settings-tab', 'ai')
      await pageShown(page, 'ai')
    }
    assert.equal(page.warnings.filter((w) => w.startsWith('[Settings] 未知 switch-settings-tab payload')).length, 2)
    await emit(page, 'switch-settings-tab', 'account')
    await pageShown(page, 'account')
    assert.deepEqual(page.problems, [])
    await page.context().close()
  })

  it('opens on the tab the tray asked for before the page listened, once', async () => {
    // Both tab events went out while the page was loading; the native side kept the tab.
    const page = await openSettings({ take_pending_settings_tab: 'system' })
    await pageShown(page, 'system')
    assert.equal((await calls(page, 'take_pending_settings_tab')).length, 1)
    // Asked after subscribing, so a later event cannot fall between the two.
    const order = (await calls(page)).map((c) => c.cmd === 'listen' ? c.args.event : c.cmd)
    assert.ok(order.indexOf('switch-settings-tab') < order.indexOf('take_pending_settings_tab'), order.join())
    await page.context().close()
  })

  it('closes by its own command and falls back to hiding when minimising fails', async () => {
    const page = await openSettings({ minimize_window: { __error: 'no window manager' }, hide_window: null, close_settings_window: null })
    await page.locator('.titlebar-button.minimize').click()
    await waitCalls(page, 'hide_window', 1)
    assert.deepEqual((await calls(page, 'hide_window')).map((c) => c.args), [{ label: 'settings' }])
    await page.locator('.titlebar-button.close').click()
    await waitCalls(page, 'close_settings_window', 1)
    // The window plug-in's own minimise and close are not granted to the pages.
    assert.deepEqual((await calls(page)).filter((c) => /^plugin:window\|(minimize|close)/.test(c.cmd)), [])
    await page.context().close()
  })

  it('collapses the sidebar to icons with the labels as tooltips', async () => {
    const page = await openSettings()
    await page.locator('.collapse-button').click()
    await page.waitForFunction(() => document.querySelector('.primary-sidebar').getBoundingClientRect().width === 56)
    assert.equal(await page.locator('.nav-label').count(), 0)
    assert.equal(await page.locator('.nav-item[data-id="system"]').getAttribute('title'), '通用')
    assert.equal(await page.locator('.collapse-button').getAttribute('title'), '设置')
    await page.screenshot({ path: shotPath('settings-collapsed.png') })
    await page.locator('.collapse-button').click()
    await page.waitForFunction(() => document.querySelector('.primary-sidebar').getBoundingClientRect().width === 200)
    assert.equal(await page.locator('.nav-item[data-id="system"]').getAttribute('title'), null)
    await page.context().close()
  })

  it('offers the tray\'s guide, restart and quit while no tray host shows them', async () => {
    const page = await openSettings({ get_tray_available: false, show_window: null })
    await page.locator('[data-app-actions]').waitFor()
    assert.deepEqual(await page.locator('[data-app-action]').allInnerTexts(), ['使用引导', '重启', '退出'])
    await page.locator('[data-app-action="guide"]').click()
    await waitCalls(page, 'show_window', 1)
    assert.deepEqual((await calls(page, 'show_window')).at(-1).args, { label: 'onboarding' })
    await page.locator('[data-app-action="quit"]').click()
    await waitCalls(page, 'plugin:process|exit', 1)
    // A tray host that appears offers them itself.
    await emit(page, 'tray-availability-changed', { available: true })
    await page.locator('[data-app-actions]').waitFor({ state: 'detached' })
    await page.context().close()
  })

  it('opens model management once per advanced request id', async () => {
    const page = await openSettings({}, { clock: T0 })
    const request = (requestId, over = {}) =>
      emit(page, 'open-system-advanced-settings', { source: 'widget_manual_download', requestId, ts: T0, ...over })
    for (const bad of [{ source: 'tray' }, { requestId: '' }, { ts: 'now' }]) await request('r0', bad)
    await page.clock.runFor(1000)
    assert.equal(await page.locator('.page-scroll[data-page="system"]').count(), 0)

    await request('r1')
    await page.clock.runFor(500)
    await page.locator('.advanced-settings').waitFor()
    assert.equal(await text(page, '.global-toast.info'), '请点击模型卡片中的“下载”按钮进行手动下载')
    await page.clock.runFor(3000)
    assert.equal(await page.locator('.global-toast').count(), 0)
    // The widget's second send of the same request changes nothing.
    await request('r1')
    await page.clock.runFor(500)
    assert.equal(await page.locator('.global-toast').count(), 0)
    await page.locator('[data-action="back"]').dispatchEvent('click')
    await page.clock.runFor(100)
    await request('r1')
    await page.clock.runFor(500)
    assert.equal(await page.locator('.advanced-settings').count(), 0)
    await request('r2')
    await page.clock.runFor(500)
    await page.locator('.advanced-settings').waitFor()
    assert.equal(await page.locator('.global-toast.info').count(), 1)
    await page.context().close()
  })

  it('keeps the transcription page alive across page switches', async () => {
    const page = await openSettings()
    await goTo(page, 'transcribe')
    await page.evaluate(() => {
      document.querySelector('.kept-page > *').dataset.marker = 'first'
    })
    await goTo(page, 'system')
    assert.equal(await page.locator('.kept-page').isVisible(), false)
    await page.locator('.nav-item[data-id="transcribe"]').click()
    await page.locator('.kept-page').waitFor({ state: 'visible' })
    assert.equal(await page.locator('.kept-page > *').getAttribute('data-marker'), 'first')
    assert.equal(await page.locator('[data-page="transcribe"]').count(), 1)
    await page.context().close()
  })
})

describe('system settings page', () => {
  it('renders the settings from the snapshot and a missing microphone', async () => {
    const page = await openSystem()
    await page.waitForFunction(() => document.querySelector('[data-row="storePath"]').textContent.includes('/models'))
    assert.equal(await page.locator('[data-row="floatingBall"]').getAttribute('aria-checked'), 'true')
    assert.equal(await page.locator('[data-row="microphone"]').inputValue(), 'USB Headset')
    assert.deepEqual(await page.locator('[data-row="microphone"] option').allInnerTexts(), [
      '系统默认', 'Built-in Audio（当前系统默认）', 'USB Headset（当前未检测到）',
    ])
    assert.equal(await text(page, '[data-row="hotkey"]'), 'Alt+ArrowLeft')
    await page.screenshot({ path: shotPath('settings-system.png'), fullPage: true })
    // A stale snapshot is ignored, a newer one applied.
    await emit(page, 'settings-state-updated', { snapshot_version: 2, preference: pref({ floating_ball_enabled: false }) })
    assert.equal(await page.locator('[data-row="floatingBall"]').getAttribute('aria-checked'), 'true')
    await emit(page, 'settings-state-updated', { snapshot_version: 4, preference: pref({ floating_ball_enabled: false }) })
    assert.equal(await page.locator('[data-row="floatingBall"]').getAttribute('aria-checked'), 'false')
    assert.deepEqual(page.problems, [])
    await page.context().close()
  })

  it('changes the hotkey by capture and by the single-key options', async () => {
    const page = await openSystem()
    await page.locator('[data-row="hotkey-choice"]').selectOption('custom')
    await page.locator('.hotkey-display.capturing').waitFor()
    assert.equal(await text(page, '[data-row="hotkey"]'), '请按下新的快捷键...')
    assert.equal(await page.locator('[data-row="hotkey-choice"]').isDisabled(), true)
    await page.screenshot({ path: shotPath('settings-hotkey-capture.png') })

    await page.keyboard.press('Shift')
    await page.locator('[data-row="hotkey-error"]').waitFor()
    assert.equal(await text(page, '[data-row="hotkey-error"]'), '暂不支持将 Shift 作为单独快捷键')

    // The native side refuses the first shortcut: the capture stays open for another try.
    await page.evaluate(() => window.__fake.fail('set_recording_hotkey', '快捷键已被提示词模板使用'))
    await page.keyboard.press('Control+Shift+K')
    await page.waitForFunction(() => document.querySelector('[data-row="hotkey-error"]')?.textContent === '快捷键已被提示词模板使用')
    assert.equal(await page.locator('.hotkey-display.capturing').count(), 1)
    await page.evaluate(() => window.__fake.respond('set_recording_hotkey', null))
    await page.keyboard.press('Control+Digit1')
    await page.locator('.hotkey-display:not(.capturing)').waitFor()
    assert.equal(await text(page, '[data-row="hotkey"]'), 'Ctrl+1')
    assert.equal(await page.locator('[data-row="hotkey-error"]').count(), 0)

    // The lone left Alt, which the native side serves.
    await page.locator('[data-row="hotkey-choice"]').selectOption('custom')
    await page.locator('.hotkey-display.capturing').waitFor()
    await page.keyboard.press('Alt')
    await page.locator('.hotkey-display:not(.capturing)').waitFor()
    assert.equal(await text(page, '[data-row="hotkey"]'), '左 Alt')

    await page.locator('[data-row="hotkey-choice"]').selectOption('AltRight')
    await page.waitForFunction(() => document.querySelector('[data-row="hotkey"]').textContent.trim() === '右 Alt')
    assert.equal(await page.locator('[data-row="hotkey-choice"]').inputValue(), '')
    assert.deepEqual((await calls(page, 'set_recording_hotkey')).map((c) => c.args.payload.hotkey), [
      'shift+control+KeyK', 'control+Digit1', 'AltLeft', 'AltRight',
    ])
    await page.context().close()
  })

  it('moves the model store to a chosen folder', async () => {
    const page = await openSystem({ 'plugin:dialog|open': null })
    await page.locator('[data-row="moveStore"]').click()
    await waitCalls(page, 'plugin:dialog|open', 1)
    assert.deepEqual((await calls(page, 'plugin:dialog|open'))[0].args, {
      options: { directory: true, multiple: false, defaultPath: '/home/u/.local/share/Quorvel/models' },
    })
    assert.equal((await calls(page, 'set_model_store_dir')).length, 0)

    await page.evaluate(() => {
      window.__fake.respond('plugin:dialog|open', '/data/models')
      window.__fake.handle('set_model_store_dir', () => new Promise((r) => (window.__finishMove = r)))
    })
    await page.locator('[data-row="moveStore"]').click()
    await page.waitForFunction(() => document.querySelector('[data-row="moveStore"]').textContent.includes('迁移中'))
    assert.equal(await page.locator('[data-row="moveStore"]').isDisabled(), true)
    await page.evaluate(() => window.__finishMove({ path: '/data/models/', migratedModelCount: 1, restartRequired: true }))
    await page.waitForFunction(() => document.querySelector('[data-row="storePath"]').textContent === '/data/models/')
    assert.equal(await text(page, '.global-toast.success'), '模型位置已更新，重启后对当前识别引擎完全生效')
    assert.equal(await text(page, '[data-row="moveStore"]'), '更改')
    assert.deepEqual((await calls(page, 'set_model_store_dir')).map((c) => c.args), [{ path: '/data/models' }])

    await page.evaluate(() => window.__fake.fail('set_model_store_dir', '新模型保存位置不能位于旧模型目录内部'))
    await page.locator('[data-row="moveStore"]').click()
    await page.waitForFunction(() => document.querySelector('.global-toast.error')?.textContent === '新模型保存位置不能位于旧模型目录内部')
    await page.context().close()
  })

  it('switches the interface language and remembers it', async () => {
    const page = await openSystem()
    await page.locator('[data-row="language"]').selectOption('en')
    await page.waitForFunction(() => document.querySelector('.nav-item[data-id="system"]').textContent.trim() === 'General')
    assert.equal(await page.evaluate(() => localStorage.getItem('app-locale')), 'en')
    await page.screenshot({ path: shotPath('settings-system-en.png') })
    await page.context().close()
  })
})

describe('model management', () => {
  it('chooses a downloaded model and follows the switch', async () => {
    const page = await openModels()
    await page.screenshot({ path: shotPath('settings-models.png'), fullPage: true })
    assert.equal(await page.locator('.model-card.selected').getAttribute('data-model'), 'ParaformerChinese')
    // Cards that cannot be chosen and the selected card send nothing.
    const card = (type) => page.locator(`.model-card[data-model="${type}"] .card-choose`)
    await card('ParaformerEnglish').click({ force: true })
    await card('ParaformerChinese').click()
    assert.equal((await calls(page, 'set_asr_model_type')).length, 0)

    await page.evaluate(() => {
      window.__fake.handle('set_asr_model_type', () => new Promise((r) => (window.__finishSwitch = r)))
      window.__fake.respond('get_asr_language', 'yue')
    })
    await card('SenseVoiceSmall').click()
    await emit(page, 'asr-engine-status', engine('loading', 2, { targetModel: 'SenseVoiceSmall', loadedModel: null, savedModel: 'SenseVoiceSmall' }))
    await page.locator('.model-card[data-model="SenseVoiceSmall"] .badge.loading').waitFor()
    assert.equal(await page.locator('.model-card.choosable').count(), 0)
    // An older status changes nothing.
    await emit(page, 'asr-engine-status', engine('ready', 1))
    assert.equal(await page.locator('.badge.loading').count(), 1)

    const ready = engine('ready', 3, { loadedModel: 'SenseVoiceSmall', savedModel: 'SenseVoiceSmall' })
    await page.evaluate((s) => window.__fake.respond('get_asr_engine_status', s), ready)
    await emit(page, 'asr-engine-status', ready)
    await page.evaluate(() => window.__finishSwitch(null))
    await page.waitForFunction(() => document.querySelector('.model-card.selected')?.dataset.model === 'SenseVoiceSmall')
    await page.waitForFunction(() => document.querySelector('[data-select="language"]')?.value === 'yue')
    assert.deepEqual((await calls(page, 'set_asr_model_type')).map((c) => c.args), [{ modelType: 'SenseVoiceSmall' }])
    assert.deepEqual((await calls(page, 'get_asr_language')).map((c) => c.args), [{ modelType: 'SenseVoiceSmall' }])
    assert.equal(await text(page, '[data-current]'), 'SenseVoice-Small')

    // A refused switch shows the engine's reason.
    await page.evaluate(() => window.__fake.fail('set_asr_model_type', {
      code: 3105, errorKey: 'settings.model_switch_busy', message: '正在录音或转写',
    }))
    await card('ParaformerChinese').click()
    await page.waitForFunction(() => document.querySelector('.global-toast.error')?.textContent === '正在录音或转写，请结束后再切换')
    // While the gate is busy no card can be chosen.
    await emit(page, 'asr-task-busy', { busy: true, revision: 10 })
    assert.equal(await page.locator('.model-card.choosable').count(), 0)
    await emit(page, 'asr-task-busy', { busy: false, revision: 10 })
    assert.equal(await page.locator('.model-card.choosable').count(), 2)
    await page.context().close()
  })

  // A download by hand: the native side's list of each model's folders and files (the fixture is
  // its answer for a fresh install), the folder opened by its catalogue name, and the FAQ's way here.
  it('lists each model folder and file with its source and size for a download by hand', async () => {
    const page = await openModels({ get_model_files: NATIVE.get_model_files, open_model_folder: null })
    const first = NATIVE.get_model_files[0]
    const folder = first.folders[0]
    await page.locator('[data-manual-model]').first().waitFor()
    assert.equal(await page.locator('[data-manual-model]').count(), NATIVE.get_model_files.length)
    const model = page.locator(`[data-manual-model="${first.modelType}"]`)
    assert.match(await words(page, `[data-manual-model="${first.modelType}"] summary`), /^Paraformer 中文\s*缺少 \d+$/)
    await model.locator('summary').click()
    const box = model.locator(`[data-folder="${folder.dirName}"]`)
    assert.equal(await box.locator('[data-folder-path]').textContent(), folder.folder)
    assert.equal(await box.locator('[data-file]').count(), folder.files.length)
    const big = folder.files.reduce((a, f) => (f.size > a.size ? f : a))
    const row = box.locator(`[data-file="${big.path}"]`)
    assert.equal(await row.locator('.file-size').textContent(), `${(big.size / 1048576).toFixed(1)} MB`)
    assert.equal(await row.locator('.file-url').textContent(), big.url)
    assert.equal((await row.locator('.state').textContent()).trim(), '缺少')
    await page.screenshot({ path: shotPath('settings-models-manual.png'), fullPage: true })
    await box.locator('[data-action="open-folder"]').click()
    await waitCalls(page, 'open_model_folder', 1)
    assert.deepEqual((await calls(page, 'open_model_folder'))[0].args, { dirName: folder.dirName })

    // The FAQ's offline answer leads here, the way the widget's "Manual Download" does.
    await page.locator('[data-action="back"]').click()
    await goTo(page, 'faq')
    await page.locator('[data-faq="download"] [data-action="open-models"]').click()
    await waitCalls(page, 'plugin:event|emit_to', 1)
    const [sent] = await calls(page, 'plugin:event|emit_to')
    assert.equal(sent.args.target, 'settings')
    assert.equal(sent.args.event, 'open-system-advanced-settings')
    await emit(page, sent.args.event, sent.args.payload)
    await page.locator('.advanced-settings [data-manual]').waitFor()
    await page.context().close()
  })

  it('downloads with progress held below 100 % until done, also across reopening the view', async () => {
    const page = await openModels()
    await page.evaluate(() => window.__fake.handle('download_model_by_type', () => new Promise((r) => (window.__finishDownload = r))))
    const qwen = '.model-card[data-model="Qwen3Asr1_7B"] [data-action="download"]'
    assert.equal(await words(page, qwen), '下载 4.1 GB')
    await page.locator(qwen).click()
    await page.waitForFunction((s) => document.querySelector(s).textContent.includes('下载中... 0%'), qwen)
    assert.equal(await text(page, '.global-toast.info'), '开始下载模型...')
    assert.equal(await page.locator('[data-action="download"]:not([disabled])').count(), 0)

    const progress = (modelType, downloadedBytes, totalBytes) =>
      emit(page, 'model-download-progress', { modelType, downloadedBytes, totalBytes })
    await progress('Qwen3Asr1_7B', 2202009600, 4404019200)
    await page.waitForFunction((s) => document.querySelector(s).textContent.includes('50%'), qwen)
    await progress('FunAsrNano', 10, 10)
    assert.match(await words(page, qwen), /50%$/)
    await progress('Qwen3Asr1_7B', 4404019200, 4404019200)
    await page.waitForFunction((s) => document.querySelector(s).textContent.includes('99%'), qwen)
    await page.screenshot({ path: shotPath('settings-models-download.png') })

    // Closing and reopening the view keeps the download and its percent.
    await page.locator('[data-action="back"]').click()
    await page.locator('[data-row="modelManagement"]').click()
    await page.waitForFunction(() => window.__fake.listening('model-download-progress') === 1)
    assert.equal(await words(page, qwen), '下载中... 99%')
    assert.equal(await page.locator('[data-action="download"]:not([disabled])').count(), 0)

    await page.evaluate((m) => {
      window.__fake.respond('get_available_asr_models', m.map((x) => (x.modelType === 'Qwen3Asr1_7B' ? { ...x, isDownloaded: true, downloadSize: 0 } : x)))
      window.__finishDownload(null)
    }, MODELS)
    await page.waitForFunction(() => document.querySelector('.global-toast.success')?.textContent === '模型下载完成')
    await page.locator('.model-card[data-model="Qwen3Asr1_7B"] [data-action="delete"]').waitFor()

    await page.evaluate(() => window.__fake.fail('download_model_by_type', { code: 3201, errorKey: 'settings.download_failed', message: 'x' }))
    await page.locator('.model-card[data-model="FunAsrNano"] [data-action="download"]').click()
    await page.waitForFunction(() => document.querySelector('.global-toast.error')?.textContent === '下载失败')
    assert.equal(await page.locator('[data-action="download"]:not([disabled])').count(), 3)
    await page.context().close()
  })

  it('deletes a model and sets the acceleration of a GPU model', async () => {
    const page = await openModels({
      get_asr_engine_status: engine('ready', 1, { loadedModel: 'FunAsrNano', savedModel: 'FunAsrNano' }),
      get_available_asr_models: MODELS.map((m) => (m.modelType === 'FunAsrNano' ? { ...m, isDownloaded: true } : m)),
      get_gguf_gpu_devices: [{ id: 'vulkan0', name: 'Radeon 780M', totalVramMb: 8192 }],
      get_gguf_acceleration: 'gpu:cuda1',
      set_gguf_acceleration: null,
      delete_asr_model: null,
    })
    const accel = page.locator('[data-select="acceleration"]')
    await accel.waitFor()
    assert.equal(await accel.inputValue(), 'auto')
    assert.deepEqual(await accel.locator('option').allInnerTexts(), ['自动', 'Radeon 780M (8.0 GB)', 'CPU'])
    await accel.selectOption('gpu:vulkan0')
    await waitCalls(page, 'set_gguf_acceleration', 1)
    assert.deepEqual((await calls(page, 'set_gguf_acceleration'))[0].args, { value: 'gpu:vulkan0' })
    await page.evaluate(() => window.__fake.fail('set_gguf_acceleration', { code: 3001, errorKey: 'error.validation.failed', message: '参数无效' }))
    await accel.selectOption('cpu')
    await page.waitForFunction(() => document.querySelector('.global-toast.error')?.textContent === '参数无效')
    assert.equal(await accel.inputValue(), 'gpu:vulkan0')
    assert.equal(await page.locator('.no-gpu').count(), 0)

    // The current model has no delete button; another downloaded one has.
    assert.equal(await page.locator('.model-card[data-model="FunAsrNano"] .action').count(), 0)
    const del = page.locator('.model-card[data-model="SenseVoiceSmall"] [data-action="delete"]')
    assert.equal(await del.getAttribute('aria-label'), '删除模型 SenseVoice-Small')
    await del.click()
    await page.waitForFunction(() => document.querySelector('.global-toast.success')?.textContent === '模型已删除')
    assert.deepEqual((await calls(page, 'delete_asr_model')).map((c) => c.args), [{ modelType: 'SenseVoiceSmall' }])
    await page.evaluate(() => window.__fake.fail('delete_asr_model', { code: 3301, errorKey: 'settings.model_busy_recording', message: 'x' }))
    await del.click()
    await page.waitForFunction(() => document.querySelector('.global-toast.error')?.textContent === '正在录音，请结束后再试')
    await page.context().close()
  })

  // The loaded model's files deleted under it: it keeps running, and the view says so and offers its download.
  it('marks a current model whose files are gone', async () => {
    const page = await openModels({
      get_available_asr_models: MODELS.map((m) => (m.modelType === 'ParaformerChinese' ? { ...m, isDownloaded: false, downloadSize: 240000000 } : m)),
      selected_model_needs_download: true,
    })
    const notice = page.locator('[data-notice="missing-files"]')
    await notice.waitFor()
    assert.match(await notice.innerText(), /当前模型的文件已不在模型目录中/)
    const current = page.locator('.model-card[data-model="ParaformerChinese"]')
    assert.equal(await current.locator('.badge.selected').count(), 1)
    assert.equal(await words(page, '.model-card[data-model="ParaformerChinese"] [data-action="download"]'), '下载 229 MB')
    await page.screenshot({ path: shotPath('settings-models-files-missing.png') })
    await page.context().close()
  })
})

describe('account page', () => {
  it('signs in with an e-mail code and signs out', async () => {
    const page = await openSettings(
      {
        send_email_code_command: null,
        email_login_command: { email: 'new@example.com', userId: 'u7', isLoggedIn: true, isOffline: false },
        logout_command: null,
      },
      { clock: T0, storage: { 'account-recent-emails': JSON.stringify(['old@example.com', 'other@example.org']) } },
    )
    await emit(page, 'switch-settings-tab', 'account')
    await page.clock.runFor(500)
    await page.locator('.login-card').waitFor()
    await page.clock.runFor(10)
    await page.screenshot({ path: shotPath('settings-account.png') })

    // Suggestions: the arrow keys move through them and Enter takes one without submitting.
    await page.locator('#account-email').focus()
    await page.locator('#account-email-suggestions').waitFor()
    await page.keyboard.press('ArrowUp')
    assert.equal(await page.locator('#account-email').getAttribute('aria-activedescendant'), 'account-email-suggestion-1')
    await page.keyboard.press('ArrowDown')
    await page.keyboard.press('Enter')
    assert.equal(await page.locator('#account-email').inputValue(), 'old@example.com')
    assert.equal(await page.locator('#account-email-suggestions').isVisible(), false)
    assert.equal((await calls(page, 'email_login_command')).length, 0)

    await page.locator('#account-email').fill('new@example.com')
    await page.locator('[data-action="send-code"]').dispatchEvent('click')
    await page.clock.runFor(10)
    assert.equal(await text(page, '[data-action="send-code"]'), '60秒后重试')
    await page.clock.runFor(30000)
    assert.equal(await text(page, '[data-action="send-code"]'), '30秒后重试')
    await page.locator('#account-code').fill('a1b2c3')
    await page.locator('#account-code').press('Enter')
    await page.clock.runFor(10)
    await page.locator('[data-state="signed-in"]').waitFor()
    assert.equal(await text(page, '.user-email'), 'new@example.com')
    assert.equal(await text(page, '.global-toast.success'), '登录成功！')
    assert.deepEqual((await calls(page, 'email_login_command')).map((c) => c.args), [{ email: 'new@example.com', code: 'a1b2c3' }])
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('account-recent-emails'))), [
      'new@example.com', 'old@example.com', 'other@example.org',
    ])
    await page.screenshot({ path: shotPath('settings-account-signed-in.png') })

    await page.locator('[data-action="logout"]').dispatchEvent('click')
    await page.clock.runFor(10)
    await page.locator('.login-card').waitFor()
    assert.equal(await text(page, '.global-toast.success'), '已退出登录')
    // The countdown of the page goes on after signing in and out.
    assert.equal(await text(page, '[data-action="send-code"]'), '30秒后重试')
    assert.deepEqual(page.problems, [])
    await page.context().close()
  })
})
