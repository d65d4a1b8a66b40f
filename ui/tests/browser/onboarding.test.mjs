// The onboarding window in Chromium with the fake bridge: every step renders, the microphone
// preview runs exactly while the microphone step shows (restarted by force after the sound
// settings), the desktop's checks on Linux, the trials, finishing, and the macOS permission step.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { NATIVE, calls, emit, openPage, shotPath, waitForListener, withBrowser } from './harness.mjs'
import { RETRY_MS } from '../../src/views/onboarding/onboarding-logic.js'

const SOURCE = 'onboarding_windows_mic_check'
const BASE = {
  'plugin:window|is_visible': true,
  'plugin:window|is_focused': true,
  get_recording_hotkey: NATIVE.get_recording_hotkey,
  get_recording_session_snapshot: { sessionId: 2, revision: 5, phase: 'idle', isRecording: false },
  check_microphone_permission: 'Authorized',
  check_accessibility_permission: true,
  check_automation_permission: false,
  start_microphone_preview: { ok: true },
  stop_microphone_preview: { ok: true },
  get_microphone_preview_state: { source: SOURCE, status: 'active', deviceName: 'Built-in Audio Analog Stereo', signalDetected: false, level: 0, message: '' },
  open_microphone_settings: null,
  complete_onboarding: null,
  hide_window: null,
  get_asr_engine_status: { ...NATIVE.get_asr_engine_status, status: 'ready', revision: 1, loadedModel: 'ParaformerChinese' },
  // The dictionary as the first start writes it.
  get_postprocess_config: { replace_map: { 我的邮箱: 'me@example.com' }, replace_rules: [['我的邮箱', 'me@example.com']] },
  set_ui_language: null,
}

const session = withBrowser()

async function openOnboarding(responses = {}, opts = {}) {
  const page = await openPage(session.browser, session.url, {
    label: 'onboarding',
    responses: { ...BASE, ...responses },
    viewport: { width: 680, height: 480 },
    ...opts,
  })
  await waitForListener(page, 'quorvel://focus')
  return page
}

// The step shown and done sliding in.
const stepShown = (page, n) => page.locator(`[data-step-view="${n}"]:not(.step-enter-active)`).waitFor()
async function press(page, action, n) {
  await page.locator(`[data-action="${action}"]`).click()
  await stepShown(page, n)
}
const previewCalls = async (page) =>
  (await calls(page)).filter((c) => /_microphone_preview$/.test(c.cmd)).map((c) => [c.cmd.split('_')[0], c.args.payload])
const waitCalls = (page, cmd, n) => page.waitForFunction(([c, k]) => window.__fake.invoked(c).length >= k, [cmd, n])
const text = async (page, selector) => (await page.locator(selector).innerText()).trim()

describe('onboarding on Linux', () => {
  it('walks through the steps with the preview on the microphone step only', async () => {
    const page = await openOnboarding()
    await stepShown(page, 1)
    await page.screenshot({ path: shotPath('onboarding-1.png') })
    // The root view follows the other windows' language and the focus first; then the view, in
    // its order.
    assert.deepEqual((await calls(page, 'listen')).map((c) => c.args.event), [
      'ui-language-changed', 'quorvel://focus', 'microphone-preview-state', 'microphone-preview-level', 'transcribe-state',
      'transcribe-result', 'asr-engine-status', 'quorvel://focus',
    ])
    assert.equal((await calls(page, 'trigger_accessibility_prompt')).length, 0)
    assert.deepEqual(await previewCalls(page), [])

    await press(page, 'start', 2)
    await page.waitForFunction(() => document.querySelector('[data-device]').textContent === 'Built-in Audio Analog Stereo')
    assert.deepEqual(await previewCalls(page), [['start', { source: SOURCE, forceRestart: false }]])
    // The desktop's checks: microphone and input monitoring pass, pasting does not.
    await page.waitForFunction(() => document.querySelectorAll('[data-check] .badge.ok').length === 2)
    assert.deepEqual(await page.locator('[data-check] .check-title').allInnerTexts(), ['麦克风', '输入监听', '自动粘贴'])
    assert.equal(await text(page, '[data-check="automation"] .badge'), '未就绪')

    // Levels of another preview (the settings window's) are ignored.
    await emit(page, 'microphone-preview-level', { source: 'settings', displayLevel: 0.9, signalDetected: true, deviceName: 'X' })
    assert.equal(await text(page, '[data-preview-status]'), '请对着麦克风说话')
    await emit(page, 'microphone-preview-level', { source: SOURCE, displayLevel: 0.6, rawLevel: 0.7, signalDetected: true, deviceName: 'USB Mic' })
    await emit(page, 'microphone-preview-state', { source: SOURCE, status: 'signal_detected', deviceName: 'USB Mic', signalDetected: true, message: '' })
    assert.equal(await text(page, '[data-tip]'), '已检测到声音，可以继续下一步。')
    assert.equal(await text(page, '[data-preview-status]'), '已检测到声音')
    assert.equal(await page.locator('.level-bar').evaluate((e) => e.style.width), '60%')
    await page.screenshot({ path: shotPath('onboarding-2-linux.png') })

    await press(page, 'next', 3)
    assert.deepEqual((await previewCalls(page)).at(-1), ['stop', { source: SOURCE }])
    // The trials name the configured hotkey.
    assert.equal(await text(page, '.keycap'), 'Alt+ArrowLeft')
    assert.match(await text(page, '[data-trial-status]'), /请按住 Alt\+ArrowLeft 体验语音输入/)
    assert.equal(await page.locator('[data-step-view="3"] [data-action="next"]').isDisabled(), true)
    const result = (sessionId, revision, t) => emit(page, 'transcribe-result', { sessionId, revision, text: t, rawText: t })
    await emit(page, 'transcribe-state', { sessionId: 3, revision: 1, isRecording: true })
    assert.equal(await text(page, '[data-trial-status]'), '正在聆听...')
    await emit(page, 'transcribe-state', { sessionId: 3, revision: 2, isRecording: false })
    await result(3, 3, '  ')
    assert.equal(await page.locator('[data-step-view="3"] [data-action="next"]').isDisabled(), true)
    await result(3, 4, '今天天气不错。')
    assert.equal(await page.locator('[data-trial="voice"]').inputValue(), '今天天气不错。')
    assert.equal(await text(page, '[data-trial-status]'), '识别成功！')
    // An older result of the same session is ignored.
    await result(3, 2, '旧的')
    assert.equal(await page.locator('[data-trial="voice"]').inputValue(), '今天天气不错。')
    await page.screenshot({ path: shotPath('onboarding-3.png') })

    await press(page, 'next', 4)
    assert.equal(await page.locator('[data-trial="replace"]').inputValue(), '')
    await page.waitForFunction(() => window.__fake.invoked('get_postprocess_config').length === 1)
    await page.waitForTimeout(100)
    await page.locator('[data-trial="replace"]').fill('x')
    assert.equal(await page.locator('[data-step-view="4"] [data-action="next"]').isDisabled(), false)
    // Text without the dictionary's replacement claims nothing.
    assert.equal(await text(page, '[data-trial-status]'), '没有触发替换规则：结果中没有“me@example.com”')
    assert.equal(await page.locator('[data-replaced]').count(), 0)
    await page.locator('[data-trial="replace"]').fill('')
    assert.equal(await page.locator('[data-step-view="4"] [data-action="next"]').isDisabled(), false)
    await result(4, 1, 'me@example.com')
    assert.equal(await text(page, '[data-trial-status]'), '体验完成！')
    assert.equal(await page.locator('[data-replaced]').count(), 1)
    await page.screenshot({ path: shotPath('onboarding-4.png') })

    await press(page, 'next', 5)
    await result(5, 1, '不该出现')
    await press(page, 'back', 4)
    // Entering the step again starts the trial afresh.
    assert.equal(await page.locator('[data-trial="replace"]').inputValue(), '')
    assert.equal(await page.locator('[data-step-view="4"] [data-action="next"]').isDisabled(), true)
    await page.locator('[data-trial="replace"]').fill('我的邮箱')
    await press(page, 'next', 5)
    await page.screenshot({ path: shotPath('onboarding-5.png') })
    await page.locator('[data-action="finish"]').click()
    await waitCalls(page, 'complete_onboarding', 1)
    assert.equal((await calls(page, 'hide_window')).length, 0)
    assert.deepEqual(page.problems, [])
    await page.context().close()
  })

  it('lets the trials be passed while the model is not ready and says why they cannot run', async () => {
    const page = await openOnboarding({
      get_asr_engine_status: { ...NATIVE.get_asr_engine_status, status: 'loading', revision: 1 },
      get_postprocess_config: { replace_rules: [['回车', '\n']] },
    })
    await press(page, 'start', 2)
    await press(page, 'next', 3)
    assert.match(await text(page, '[data-step-view="3"] [data-model-notice]'), /语音模型正在准备中/)
    assert.equal(await page.locator('[data-step-view="3"] [data-action="next"]').isDisabled(), false)
    // The download fails: the reason shows; a later ready status removes the note again.
    await emit(page, 'asr-engine-status', {
      ...NATIVE.get_asr_engine_status, status: 'error', revision: 2, errorKey: 'settings.download_failed',
      error: '模型下载失败，请重试', errorReason: 'error.download.network',
    })
    assert.match(await text(page, '[data-model-notice]'), /无法连接模型服务器，请检查网络/)
    await page.screenshot({ path: shotPath('onboarding-3-model-failed.png') })
    await press(page, 'next', 4)
    // A dictionary without the phrase's rule: the trial says so instead of claiming a replacement.
    await page.locator('[data-trial="replace"]').fill('我的邮箱')
    assert.equal(await text(page, '[data-trial-status]'), '替换词典中没有“我的邮箱”的规则，可以在「替换词典」中添加')
    await emit(page, 'asr-engine-status', { ...NATIVE.get_asr_engine_status, status: 'ready', revision: 3 })
    await page.waitForFunction(() => !document.querySelector('[data-model-notice]'))
    await page.context().close()
  })

  it('restarts the preview by force once after the sound settings, and stops it when skipping', async () => {
    const page = await openOnboarding()
    await press(page, 'start', 2)
    await page.locator('[data-action="choose-mic"]').click()
    await waitCalls(page, 'open_microphone_settings', 1)
    await emit(page, 'quorvel://focus', false)
    await emit(page, 'quorvel://focus', true)
    await waitCalls(page, 'start_microphone_preview', 2)
    await emit(page, 'quorvel://focus', true)
    await waitCalls(page, 'start_microphone_preview', 3)
    assert.deepEqual((await calls(page, 'start_microphone_preview')).map((c) => c.args.payload.forceRestart), [false, true, false])

    await page.locator('[data-action="skip"]').click()
    await waitCalls(page, 'complete_onboarding', 1)
    const order = (await calls(page)).map((c) => c.cmd).filter((c) => c === 'stop_microphone_preview' || c === 'complete_onboarding')
    assert.deepEqual(order, ['stop_microphone_preview', 'complete_onboarding'])
    await page.context().close()
  })

  it('shows a failed preview start and a failed sound settings page', async () => {
    const page = await openOnboarding({
      start_microphone_preview: { __error: '麦克风不可用' },
      open_microphone_settings: { __error: 'no settings tool' },
    })
    await press(page, 'start', 2)
    await page.waitForFunction(() => document.querySelector('[data-preview-status]').textContent === '麦克风检测启动失败')
    assert.equal(await text(page, '[data-tip]'), '麦克风检测启动失败，请尝试选择其他麦克风。')
    assert.equal(await page.locator('.tip-box.warn').count(), 1)
    await page.locator('[data-action="choose-mic"]').click()
    await page.waitForFunction(() => document.querySelector('[data-tip]').textContent.trim() === '无法打开系统声音设置，请手动前往系统设置。')
    // The step can still be left.
    await press(page, 'next', 3)
    await page.context().close()
  })

  it('tries a failed preview and failed checks again while the step shows, until the sound server answers', async () => {
    const page = await openOnboarding({
      start_microphone_preview: { __error: '声音服务器在 3000 毫秒内没有应答' },
      check_microphone_permission: 'Denied',
    })
    await press(page, 'start', 2)
    await page.waitForFunction(() => document.querySelector('[data-preview-status]').textContent === '麦克风检测启动失败')
    // The server answers again; the window keeps the focus all along.
    await page.evaluate(() => {
      window.__fake.respond('start_microphone_preview', { ok: true })
      window.__fake.respond('check_microphone_permission', 'Authorized')
    })
    await page.waitForFunction(() => document.querySelector('[data-device]').textContent === 'Built-in Audio Analog Stereo')
    await page.waitForFunction(() => document.querySelector('[data-check="microphone"] .badge.ok'))
    assert.notEqual(await text(page, '[data-preview-status]'), '麦克风检测启动失败')
    const starts = (await calls(page, 'start_microphone_preview')).map((c) => c.args.payload.forceRestart)
    assert.deepEqual([starts[0], ...new Set(starts.slice(1))], [false, true])
    // A running preview is left alone.
    await new Promise((resolve) => setTimeout(resolve, RETRY_MS + 1000))
    assert.equal((await calls(page, 'start_microphone_preview')).length, starts.length)
    await page.context().close()
  })

  it('shows the checks as running until the desktop answers, and takes no second click meanwhile', async () => {
    const page = await openOnboarding()
    // The sound server is slow: the microphone check answers only when the test says so.
    await page.evaluate(() => {
      window.__fake.handle('check_microphone_permission', () => new Promise((resolve) => { window.__answerMic = resolve }))
    })
    await press(page, 'start', 2)
    const recheck = page.locator('[data-action="recheck"]')
    await page.waitForFunction(() => typeof window.__answerMic === 'function')
    assert.equal((await recheck.innerText()).trim(), '检测中...')
    assert.equal(await recheck.isDisabled(), true)
    assert.equal(await page.locator('[data-checks]').getAttribute('aria-busy'), 'true')
    const asked = (await calls(page, 'check_microphone_permission')).length
    await recheck.click({ force: true })
    assert.equal((await calls(page, 'check_microphone_permission')).length, asked)

    await page.evaluate(() => window.__answerMic('Authorized'))
    await page.waitForFunction(() => !document.querySelector('[data-action="recheck"]').disabled)
    assert.equal((await recheck.innerText()).trim(), '检测')
    assert.equal(await page.locator('[data-checks]').getAttribute('aria-busy'), 'false')
    assert.equal(await text(page, '[data-check="microphone"] .badge'), '正常')
    await page.context().close()
  })

  it('hides the window when completing fails, never calling an ungranted window operation', async () => {
    const page = await openOnboarding({ complete_onboarding: { __error: '写入 ui_settings.json 失败' } })
    await page.locator('[data-action="skip"]').click()
    await waitCalls(page, 'hide_window', 1)
    assert.deepEqual((await calls(page, 'hide_window')).map((c) => c.args), [{ label: 'onboarding' }])
    assert.equal((await calls(page)).filter((c) => c.cmd.startsWith('plugin:window|') && !/is_(visible|focused)/.test(c.cmd)).length, 0)
    await page.context().close()
  })
})

describe('onboarding on macOS', () => {
  const mac = () => {
    Object.defineProperty(Navigator.prototype, 'platform', { get: () => 'MacIntel' })
    Object.defineProperty(Navigator.prototype, 'userAgentData', { get: () => ({ platform: 'macOS', brands: [], mobile: false }) })
  }

  it('asks for the three permissions before the next step', async () => {
    const page = await openOnboarding({ check_microphone_permission: 'Restricted', request_microphone_permission: null }, { initScripts: [mac] })
    await waitCalls(page, 'check_automation_permission', 1)
    assert.equal((await calls(page, 'trigger_accessibility_prompt')).length, 1)
    await press(page, 'start', 2)
    assert.equal(await page.locator('[data-permission="microphone"] [data-action="request"]').count(), 1)
    assert.equal(await page.locator('[data-step-view="2"] [data-action="next"]').isDisabled(), true)
    assert.equal(await text(page, '.notice'), '请授权以上权限后继续')
    await page.screenshot({ path: shotPath('onboarding-2-macos.png') })
    assert.deepEqual(await previewCalls(page), [])

    await page.evaluate(() => {
      window.__fake.respond('check_microphone_permission', 'Authorized')
      window.__fake.respond('check_automation_permission', true)
    })
    const before = (await calls(page, 'check_microphone_permission')).length
    await page.locator('[data-action="request"]').click()
    await waitCalls(page, 'request_microphone_permission', 1)
    await waitCalls(page, 'check_microphone_permission', before + 1)
    await page.waitForFunction(() => !document.querySelector('[data-step-view="2"] [data-action="next"]').disabled)
    assert.equal(await text(page, '.notice'), '权限已就绪，可以继续')
    assert.equal(await page.locator('[data-permission="microphone"] [data-action="request"]').count(), 0)
    await press(page, 'next', 3)
    assert.equal(await text(page, '.keycap'), 'Option+ArrowLeft')
    await page.context().close()
  })
})
