// The main document in Chromium: window routing and the silent update check, and the widget's
// overlay, download progress, error state, notifications, hotkey text and share button.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { NATIVE, calls, emit, openPage, shotPath, waitForListener, withBrowser } from './harness.mjs'

const T0 = new Date('2025-06-01T10:00:00Z').getTime()
// The native side's answers for a fresh install, changed where a test needs another state.
const SNAPSHOT = NATIVE.get_recording_session_snapshot
const engine = (status, revision, extra = {}) => ({ ...NATIVE.get_asr_engine_status, status, revision, ...extra })
const BASE = {
  get_recording_hotkey: NATIVE.get_recording_hotkey,
  get_usage_stats: {
    totals: { time_saved_sec: 6000, total_chars: 2, corrections: 0 },
    today: { date: '2025-06-01', time_saved_sec: 600, total_chars: 1, corrections: 0 },
  },
  get_asr_engine_status: engine('loading', 1),
  selected_model_needs_download: false,
  get_recording_session_snapshot: SNAPSHOT,
  get_floating_ball_enabled: true,
  'plugin:window|is_visible': true,
  'plugin:window|is_focused': false,
  'plugin:updater|check': null,
}

const session = withBrowser()

// The widget document, mounted and subscribed to everything (the last subscription is made).
async function openWidget(responses = {}, opts = {}) {
  const page = await openPage(session.browser, session.url, { responses: { ...BASE, ...responses }, clock: T0, ...opts })
  await waitForListener(page, 'stats-updated')
  return page
}

const text = (page, selector) => page.locator(selector).innerText()
// The paused clock runs no frames, like a hidden window: the overlay must go without them.
const overlayShown = (page) => page.locator('.model-overlay').count().then((n) => n > 0)
// A paused clock also stops the frames a real click waits for: dispatch the click instead.
const click = (page, selector) => page.locator(selector).dispatchEvent('click')

describe('root view', () => {
  it('runs the widget start-up check after 500 ms when visible, even unfocused, and on focus', async () => {
    const page = await openWidget()
    await page.clock.runFor(499)
    assert.equal((await calls(page, 'plugin:updater|check')).length, 0)
    await page.clock.runFor(1)
    await page.waitForFunction(() => window.__fake.invoked('plugin:updater|check').length === 1)
    // Within the minute a focus change reuses the answer.
    await page.evaluate(() => window.__fake.respond('plugin:window|is_focused', true))
    await emit(page, 'quorvel://focus', true)
    await page.clock.runFor(1000)
    assert.equal((await calls(page, 'plugin:updater|check')).length, 1)
    await page.clock.runFor(60000)
    await emit(page, 'quorvel://focus', true)
    await page.waitForFunction(() => window.__fake.invoked('plugin:updater|check').length === 2)
    await page.context().close()
  })

  it('shows the update dot on the settings button', async () => {
    const page = await openWidget({
      'plugin:updater|check': { rid: 1, currentVersion: '1.6.2', version: '1.7.0', body: '', date: null, rawJson: {} },
    })
    await page.clock.runFor(500)
    await page.locator('.update-dot').waitFor()
    await page.context().close()
  })

  it('skips the check in a hidden widget and in the settings window', async () => {
    const hidden = await openWidget({ 'plugin:window|is_visible': false })
    await hidden.clock.runFor(2000)
    await emit(hidden, 'quorvel://focus', true)
    await hidden.clock.runFor(100)
    assert.equal((await calls(hidden, 'plugin:updater|check')).length, 0)
    await hidden.context().close()

    const settings = await openPage(session.browser, session.url, {
      label: 'settings',
      responses: { 'plugin:window|is_visible': true, 'plugin:window|is_focused': true },
      viewport: { width: 600, height: 400 },
      clock: T0,
    })
    await waitForListener(settings, 'quorvel://focus')
    await settings.clock.runFor(2000)
    await emit(settings, 'quorvel://focus', true)
    await settings.clock.runFor(100)
    assert.equal((await calls(settings, 'plugin:updater|check')).length, 0)
    assert.equal(await settings.locator('.settings-window').count(), 1)
    await settings.context().close()
  })

  it('routes by label and by the query outside the shell', async () => {
    const main = await openPage(session.browser, session.url, { label: 'main', viewport: { width: 300, height: 200 } })
    await waitForListener(main, 'quorvel://focus')
    assert.equal(await main.locator('.app-container > *').count(), 0)
    await main.context().close()

    for (const [query, selector] of [
      ['?window=onboarding', '.onboarding-window'],
      ['?window=main', '.settings-window'],
      ['', '.settings-window'],
      ['?window=widget', '.widget-container'],
    ]) {
      const page = await openPage(session.browser, session.url, { path: '/index.html' + query, bridge: false })
      await page.locator(selector).waitFor()
      if (query === '?window=widget') assert.equal(await overlayShown(page), false, 'no overlay outside the shell')
      assert.deepEqual(page.problems, [])
      await page.context().close()
    }
  })

  it('looks the same when the system is in dark mode', async () => {
    const page = await openWidget({ get_asr_engine_status: engine('ready', 1) })
    await page.clock.runFor(1000)
    const light = await page.screenshot()
    await page.emulateMedia({ colorScheme: 'dark' })
    const dark = await page.screenshot()
    assert.ok(light.equals(dark))
    await page.context().close()
  })

  it('cancels the context menu, also in a text field', async () => {
    const page = await openWidget()
    const prevented = await page.evaluate(() => {
      const input = document.body.appendChild(document.createElement('input'))
      const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true })
      input.dispatchEvent(e)
      return e.defaultPrevented
    })
    assert.equal(prevented, true)
    await page.context().close()
  })
})

describe('widget', () => {
  it('lifts the overlay on ready and hides the window 300 ms later, once', async () => {
    const page = await openWidget()
    assert.equal(await overlayShown(page), true)
    assert.equal(await text(page, '.status-text'), '正在加载模型...')
    await page.screenshot({ path: shotPath('widget-loading.png') })

    await emit(page, 'asr-engine-status', engine('ready', 1))
    assert.equal(await overlayShown(page), false)
    assert.equal(await text(page, '.status-text'), '按 Alt+ArrowLeft 或点击开始')
    assert.equal(await text(page, '.saved-line'), '今日已节省: 10 分')
    await page.clock.runFor(299)
    assert.equal((await calls(page, 'hide_window')).length, 0)
    await page.clock.runFor(1)
    assert.deepEqual((await calls(page, 'hide_window')).map((c) => c.args), [{ label: 'widget' }])
    await page.clock.runFor(500)
    await page.screenshot({ path: shotPath('widget-ready.png') })

    // A lower revision changes nothing; a later "ready" with no overlay does not hide again.
    await emit(page, 'asr-engine-status', engine('loading', 0))
    assert.equal(await overlayShown(page), false)
    await emit(page, 'asr-engine-status', engine('ready', 1))
    await page.clock.runFor(1000)
    assert.equal((await calls(page, 'hide_window')).length, 1)
    await emit(page, 'stats-updated', { today_sec: 1530 })
    assert.equal(await text(page, '.saved-line'), '今日已节省: 26 分')
    await page.context().close()
  })

  it('hides at once when the engine is ready at mount', async () => {
    const page = await openWidget({ get_asr_engine_status: engine('ready', 4) })
    assert.equal(await overlayShown(page), false)
    await page.clock.runFor(300)
    assert.equal((await calls(page, 'hide_window')).length, 1)
    assert.equal((await calls(page, 'selected_model_needs_download')).length, 0)
    await page.context().close()
  })

  it('shows download progress in megabytes and percent', async () => {
    const page = await openWidget({ selected_model_needs_download: true })
    await page.locator('.ring-progress').waitFor()
    await emit(page, 'model-download-progress', { modelType: 'ParaformerChinese', downloadedBytes: 12582912, totalBytes: 88080384 })
    assert.equal(await text(page, '.size-hint'), '12/84 MB')
    assert.equal(await text(page, '.ring-percent'), '14%')
    assert.equal(await text(page, '.status-text'), '正在下载模型 14%')
    await page.clock.runFor(1500)
    assert.equal(await text(page, '.overlay-text'), '下载模型中...')
    await page.screenshot({ path: shotPath('widget-downloading.png') })
    // The microphone does nothing under the overlay.
    await click(page, '.mic-button')
    assert.equal((await calls(page, 'toggle_recording')).length, 0)
    await page.context().close()
  })

  it('shows the loading arc, not the ring, for a download that starts after mount', async () => {
    const page = await openWidget({ get_asr_engine_status: engine('ready', 1) })
    await emit(page, 'asr-engine-status', engine('loading', 2))
    await emit(page, 'model-download-progress', { downloadedBytes: 10, totalBytes: 100 })
    assert.equal(await page.locator('.ring-arc').count(), 1)
    assert.equal(await page.locator('.ring-progress').count(), 0)
    assert.equal(await text(page, '.status-text'), '正在加载模型...')
    await page.context().close()
  })

  it('turns to the slow text while loading and maps a late error key like the event', async () => {
    const page = await openWidget()
    await page.evaluate(() => window.__fake.respond('get_asr_engine_status', {
      status: 'loading', error: null, errorKey: null, revision: 1,
    }))
    await page.clock.runFor(20000)
    await page.waitForFunction(() => document.querySelector('.status-text').textContent === '加载时间较长，请耐心等待...')
    await page.evaluate(() => window.__fake.respond('get_asr_engine_status', {
      status: 'error', error: 'model files missing', errorKey: 'settings.model_not_ready', revision: 1,
    }))
    await page.clock.runFor(39999)
    assert.equal(await text(page, '.status-text'), '加载时间较长，请耐心等待...')
    await page.clock.runFor(1)
    await page.waitForFunction(() => document.querySelector('.mic-button.error'))
    assert.equal(await text(page, '.status-text'), '模型文件未就绪，请先下载')
    await page.context().close()
  })

  it('offers the manual download and the model folder in the error state', async () => {
    const page = await openWidget({
      get_asr_engine_status: engine('error', 3, { error: 'Paraformer 加载失败', errorKey: 'error.model.unknown' }),
      show_window: null,
      open_model_store_dir: null,
      request_advanced_settings: null,
    })
    assert.equal(await text(page, '.status-text'), 'Paraformer 加载失败')
    await page.screenshot({ path: shotPath('widget-error.png') })
    await click(page, '.mic-button')
    assert.equal((await calls(page, 'toggle_recording')).length, 0)

    await click(page, '.link-button')
    await page.waitForFunction(() => window.__fake.invoked('plugin:event|emit_to').length === 2)
    // The request is left with the native side first: a settings window built by this click
    // loads its page after both events have gone.
    const order = (await calls(page)).map((c) => c.cmd).filter((c) => ['request_advanced_settings', 'show_window'].includes(c))
    assert.deepEqual(order, ['request_advanced_settings', 'show_window'])
    await page.clock.runFor(119)
    assert.equal((await calls(page, 'plugin:event|emit_to')).length, 2)
    await page.clock.runFor(1)
    await page.waitForFunction(() => window.__fake.invoked('plugin:event|emit_to').length === 3)
    const emits = (await calls(page, 'plugin:event|emit_to')).map((c) => c.args)
    assert.deepEqual((await calls(page, 'show_window')).map((c) => c.args), [{ label: 'settings' }])
    assert.deepEqual(emits[0], { target: 'settings', event: 'switch-settings-tab', payload: 'system' })
    assert.equal(emits[1].event, 'open-system-advanced-settings')
    assert.equal(emits[1].payload.source, 'widget_manual_download')
    assert.equal(emits[1].payload.ts, T0)
    assert.match(emits[1].payload.requestId, /^[0-9a-f-]{36}$/)
    assert.deepEqual(emits[2], emits[1])

    await click(page, '.folder-button')
    await page.waitForFunction(() => window.__fake.invoked('open_model_store_dir').length === 1)
    // A new loading status clears the error.
    await emit(page, 'asr-engine-status', engine('loading', 4))
    assert.equal(await text(page, '.status-text'), '正在加载模型...')
    await page.context().close()
  })

  it('says why the download failed and retries it: what is missing first, then the load', async () => {
    const failed = engine('error', 2, {
      error: '模型下载失败，请重试', errorKey: 'settings.download_failed', errorReason: 'error.download.network',
    })
    const page = await openWidget({
      get_asr_engine_status: failed,
      selected_model_needs_download: true,
      download_model_by_type: { __error: { code: 0, errorKey: 'settings.download_failed', message: '下载失败', details: 'error.download.disk' } },
      set_asr_model_type: null,
    })
    assert.equal(await text(page, '.status-text'), '下载失败')
    assert.equal(await text(page, '[data-reason]'), '无法连接模型服务器，请检查网络')
    assert.equal(await page.locator('.status-line').getAttribute('data-tip'), '下载失败: 无法连接模型服务器，请检查网络')
    await page.screenshot({ path: shotPath('widget-download-failed.png') })

    // Offline still: the retry's download fails, with its own reason; nothing is loaded.
    await click(page, '[data-action="retry"]')
    await page.waitForFunction(() => document.querySelector('[data-reason]')?.textContent.includes('无法写入模型目录'))
    assert.deepEqual((await calls(page, 'download_model_by_type')).map((c) => c.args), [{ modelType: 'ParaformerChinese' }])
    assert.equal((await calls(page, 'set_asr_model_type')).length, 0)

    // The files were laid in the folder by hand: nothing to download, the model loads. The
    // engine's own events carry the load; a late status check sees it ready.
    await page.evaluate(() => {
      window.__fake.respond('selected_model_needs_download', false)
      window.__fake.handle('set_asr_model_type', () => new Promise((resolve) => (window.__loaded = resolve)))
    })
    await click(page, '[data-action="retry"]')
    await page.waitForFunction(() => typeof window.__loaded === 'function')
    assert.equal(await overlayShown(page), true)
    assert.equal((await calls(page, 'download_model_by_type')).length, 1)
    await emit(page, 'asr-engine-status', engine('loading', 3))
    await emit(page, 'asr-engine-status', engine('ready', 4))
    await page.evaluate(() => {
      window.__fake.respond('get_asr_engine_status', { ...window.__fake.native.get_asr_engine_status, status: 'ready', revision: 4 })
      window.__loaded(null)
    })
    await page.waitForFunction(() => document.querySelector('.status-text').textContent === '按 Alt+ArrowLeft 或点击开始')
    assert.deepEqual((await calls(page, 'set_asr_model_type')).map((c) => c.args), [{ modelType: 'ParaformerChinese' }])
    assert.equal(await page.locator('[data-reason]').count(), 0)
    await page.context().close()
  })

  it('stays on screen once ready when no tray host shows the icon', async () => {
    const page = await openWidget({ get_tray_available: false })
    await emit(page, 'asr-engine-status', engine('ready', 2))
    await page.clock.runFor(2000)
    assert.equal(await overlayShown(page), false)
    assert.equal((await calls(page, 'hide_window')).length, 0)
    await page.context().close()
  })

  // Without a tray host a hidden panel could not come back: its close sends it to the taskbar, until
  // a tray host appears; and the other way round when the host goes.
  it('closes to the taskbar while no tray host shows the icon, and follows the host coming and going', async () => {
    const page = await openWidget({ get_tray_available: false, minimize_window: null, hide_window: null })
    await page.waitForFunction(() => window.__fake.invoked('get_tray_available').length === 1)
    await click(page, '.titlebar-button.close')
    await page.waitForFunction(() => window.__fake.invoked('minimize_window').length === 1)
    await emit(page, 'tray-availability-changed', { available: true })
    await click(page, '.titlebar-button.close')
    await page.waitForFunction(() => window.__fake.invoked('hide_window').length === 1)
    await emit(page, 'tray-availability-changed', { available: false })
    await emit(page, 'asr-engine-status', engine('ready', 2))
    await page.clock.runFor(2000)
    assert.equal((await calls(page, 'hide_window')).length, 1, 'no hiding itself once ready without a tray host')
    assert.deepEqual((await calls(page, 'minimize_window')).map((c) => c.args), [{ label: 'widget' }])
    await page.context().close()
  })

  it('posts one microphone notification per session', async () => {
    const page = await openWidget({ get_asr_engine_status: engine('ready', 1), show_recording_notification: null })
    const request = (sessionId, revision, kind = 'device_error') =>
      emit(page, 'recording-notification-request', { sessionId, revision, kind })
    await request(7, 1)
    await request(7, 2)
    await request(8, 3, 'no_signal')
    await page.clock.runFor(10)
    assert.deepEqual((await calls(page, 'show_recording_notification')).map((c) => c.args), [
      { title: 'Quorvel', body: '麦克风不可用，请检查设备' },
    ])
    // A failed post may be retried by the next request of that session.
    await page.evaluate(() => window.__fake.fail('show_recording_notification', 'no daemon'))
    await request(9, 4)
    await page.clock.runFor(10)
    await page.evaluate(() => window.__fake.respond('show_recording_notification', null))
    await request(9, 5)
    await page.clock.runFor(10)
    assert.equal((await calls(page, 'show_recording_notification')).length, 3)
    await page.context().close()
  })

  it('notifies at mount for a live microphone failure only without the floating indicator', async () => {
    const failing = (expiresAtMs) => ({
      ...SNAPSHOT, sessionId: 4, revision: 9,
      feedback: { kind: 'device_error', deviceName: 'USB', expiresAtMs, revision: 9 },
    })
    for (const [snapshot, floating, posts] of [
      [failing(T0 + 2000), false, 1],
      [failing(T0 - 1), false, 0],
      [failing(T0 + 2000), true, 0],
    ]) {
      const page = await openWidget({
        get_recording_session_snapshot: snapshot,
        get_floating_ball_enabled: floating,
        show_recording_notification: null,
      })
      await page.clock.runFor(10)
      assert.equal((await calls(page, 'show_recording_notification')).length, posts, JSON.stringify([snapshot, floating]))
      await page.context().close()
    }
  })

  it('follows the hotkey and the recording state, and toggles from the button', async () => {
    const page = await openWidget({ get_asr_engine_status: engine('ready', 1), toggle_recording: null }, { locale: 'en-US' })
    assert.equal(await text(page, '.status-text'), 'Press Alt+ArrowLeft or Click')
    await emit(page, 'recording-hotkey-updated', 'AltRight')
    assert.equal(await text(page, '.status-text'), 'Press Right Alt or Click')
    await emit(page, 'recording-hotkey-updated', '')
    await emit(page, 'global-shortcut-pressed', 'shift+control+KeyK')
    assert.equal(await text(page, '.status-text'), 'Press Shift+Ctrl+K or Click')

    await click(page, '.mic-button')
    assert.equal((await calls(page, 'toggle_recording')).length, 1)
    await emit(page, 'transcribe-state', { ...SNAPSHOT, sessionId: 3, revision: 10, isRecording: true })
    assert.equal(await text(page, '.status-text'), 'Listening (Shift+Ctrl+K)')
    assert.equal(await page.locator('.mic-button.recording').count(), 1)
    await page.screenshot({ path: shotPath('widget-recording-en.png') })
    // An older payload, also one advanced past by a result, does not turn it off.
    await emit(page, 'transcribe-result', { sessionId: 3, revision: 12, text: 'x', rawText: 'x' })
    await emit(page, 'transcribe-state', { ...SNAPSHOT, sessionId: 3, revision: 11, isRecording: false })
    assert.equal(await page.locator('.mic-button.recording').count(), 1)
    await emit(page, 'transcribe-state', { ...SNAPSHOT, sessionId: 3, revision: 13, isRecording: false })
    assert.equal(await page.locator('.mic-button.recording').count(), 0)
    await page.context().close()
  })

  it('copies the share text and shows the check mark for 2 s from the first copy', async () => {
    const page = await openWidget({ get_asr_engine_status: engine('ready', 1) })
    await click(page, '.action-button.share')
    await page.waitForFunction(() => document.querySelector('.share .fa-check'))
    const copied = (await calls(page, 'plugin:clipboard-manager|write_text'))[0].args.text
    assert.match(copied, /^🎙️.*Quorvel/)
    assert.match(copied, /\n\n✨/)
    await page.clock.runFor(1500)
    await click(page, '.action-button.share')
    await page.clock.runFor(500)
    assert.equal(await page.locator('.share .fa-share-alt').count(), 1)
    await page.clock.runFor(2000)
    assert.equal(await page.locator('.share .fa-share-alt').count(), 1)
    await click(page, '.action-button.settings')
    assert.deepEqual((await calls(page, 'show_window')).map((c) => c.args), [{ label: 'settings' }])
    assert.deepEqual(page.problems, [])
    await page.context().close()
  })
})
