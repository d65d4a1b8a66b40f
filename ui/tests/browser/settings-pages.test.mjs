// The settings window's pages in Chromium with the fake bridge: each page renders (screenshots),
// the media page transcribes, exports and summarises (a hostile summary runs nothing), the share
// image has the card's size, the editors save what they should, and the MCP panel polls and
// rolls back a failed start.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { calls, emit, openPage, shotPath, toastShown, waitForListener, withBrowser } from './harness.mjs'

const engine = (status, revision) => ({
  status, error: null, errorKey: null, targetModel: 'ParaformerChinese', loadedModel: null,
  savedModel: 'ParaformerChinese', revision, taskState: { busy: false, revision: 0 },
})
// A dictionary answer as the native side gives it: the file's map and the same rules in order.
const rules = (pairs) => ({ replace_map: Object.fromEntries(pairs), replace_rules: pairs })
// The native side lists a stored key as its mask, never the key.
const KEY_MASK = '••••••••'
const PROVIDERS = [
  {
    id: 'deepseek', display_name: 'DeepSeek', base_url: 'https://api.deepseek.example/v1', api_key: KEY_MASK, is_enabled: true,
    created_at: 1, models: [{ id: 'm1', display_name: 'DeepSeek Chat', api_model_name: 'deepseek-chat', is_enabled: true, max_tokens: 4096, default_temperature: null, supports_vision: false, sort_order: 0 }],
  },
  { id: 'custom-1', display_name: '我的服务', base_url: 'https://llm.example/v1', api_key: '', is_enabled: true, created_at: 2, models: [] },
]
const TEMPLATES = [
  { id: 'prompt_1', name: '润色', content: '请润色', shortcut: 'AltRight', provider_id: 'deepseek', model_id: 'm1', timeout_ms: 5000, is_builtin: true, sort_order: 0, created_at: 1, updated_at: 1 },
  { id: 'prompt_2', name: '纯转录', content: '原样输出', shortcut: null, provider_id: null, model_id: null, timeout_ms: 5000, is_builtin: false, sort_order: 1, created_at: 2, updated_at: 2 },
]
const BASE = {
  get_asr_engine_status: engine('ready', 3),
  get_supported_media_formats: ['wav', 'mp3', 'flac', 'aac', 'm4a', 'ogg', 'mp4', 'mkv', 'webm', 'mov'],
  list_providers: PROVIDERS,
  get_ai_settings: { global: { enabled: false, current_provider: '', current_model: '', current_prompt_id: '', timeout_ms: 60000 }, prompts: [] },
  get_postprocess_config: rules([['因位', '因为'], ['在见', '再见']]),
  get_hotwords: ['TensorFlow', 'PyTorch', 'Kubernetes'],
  get_current_asr_model_type: 'ParaformerChineseContextual',
  list_prompt_templates: TEMPLATES,
  get_hotkey_capabilities: { single_modifiers: ['AltLeft', 'AltRight'] },
  get_mcp_config: { enabled: false, port: 36058 },
  get_mcp_status: { running: false, port: 36058, error: null },
  get_usage_stats: {
    totals: { time_saved_sec: 7500.4, total_chars: 1234567, corrections: 4321 },
    today: { date: '2026-12-17', time_saved_sec: 60, total_chars: 20, corrections: 1 },
  },
  'plugin:app|version': '1.6.2',
  'plugin:updater|check': null,
  save_postprocess_config: null,
  save_hotwords: null,
  save_ai_settings_command: null,
  cancel_media_transcribe: null,
  save_mcp_config: null,
  start_mcp_server: null,
  stop_mcp_server: null,
}

const session = withBrowser()

async function openSettings(responses = {}, opts = {}) {
  const page = await openPage(session.browser, session.url, {
    label: 'settings',
    responses: { ...BASE, ...responses },
    viewport: { width: 960, height: 680 },
    ...opts,
  })
  await page.locator('nav[aria-label="设置导航"]').waitFor()
  return page
}

const nav = (page, label) => page.locator('nav[aria-label="设置导航"]').getByRole('button', { name: label, exact: true }).click()
const sub = (page, label) => page.locator('.secondary-list').getByRole('button', { name: label, exact: true }).click()
const toast = (page) => page.locator('.global-toast').innerText()
async function shoot(page, name) {
  await page.evaluate(() => document.fonts.ready)
  await page.waitForTimeout(350)
  await page.screenshot({ path: shotPath(name) })
}
// The page's script policy also refuses the inline handlers of hostile HTML while it is parsed
// for sanitising (never executed): `allowBlockedHandlers` accepts those reports.
const done = async (page, { allowBlockedHandlers = false } = {}) => {
  const blocked = (p) => allowBlockedHandlers && p.startsWith('Executing inline event handler')
  assert.deepEqual(page.problems.filter((p) => !blocked(p)), [])
  await page.context().close()
}

describe('pages render', () => {
  it('shows every page of this window', async () => {
    const page = await openSettings()
    await page.locator('.rule-row').first().waitFor()
    assert.deepEqual(await page.locator('.wrong-input').evaluateAll((els) => els.map((e) => e.value)), ['因位', '在见'])
    await shoot(page, 'settings-dictionary.png')
    await sub(page, '专有名词')
    await page.locator('.word-input').first().waitFor()
    assert.equal(await page.locator('.hotword-settings .count').innerText(), '3')
    await shoot(page, 'settings-hotwords.png')

    await nav(page, '音视频转录')
    await page.getByText('支持格式: wav, mp3, flac, aac, m4a, ogg, mp4, mkv, webm, mov').waitFor()
    await shoot(page, 'settings-transcribe.png')

    await nav(page, 'AI')
    await page.locator('.template-card').nth(1).waitFor()
    assert.match(await page.locator('.template-card').first().innerText(), /润色[\s\S]*内置[\s\S]*右 Alt[\s\S]*DeepSeek[\s\S]*DeepSeek Chat/)
    await page.locator('.template-card .card-head').first().click()
    await page.locator('.editor-panel').waitFor()
    await shoot(page, 'settings-ai-templates.png')
    await sub(page, 'MCP 服务')
    await page.getByText('已停止').waitFor()
    await shoot(page, 'settings-ai-mcp.png')
    await sub(page, 'AI 供应商')
    await page.locator('.provider-card').nth(1).waitFor()
    await page.locator('.provider-head').first().click()
    await page.locator('.model-line').waitFor()
    await shoot(page, 'settings-ai-providers.png')

    await nav(page, '统计')
    await page.locator('.hero-value', { hasText: '2时5分' }).waitFor()
    assert.equal(await page.locator('.chars-value').innerText(), '1234567')
    assert.equal(await page.locator('.corrections-value').innerText(), '4321')
    await shoot(page, 'settings-stats.png')

    await nav(page, '常见问题')
    await page.getByText('如何更新到最新版本？').waitFor()
    assert.equal(await page.locator('.faq-card').count(), 10)
    // Linux advice, with this program's page names; a failed download has its answer.
    await page.getByText('模型下载失败怎么办？').waitFor()
    assert.equal(await page.getByText('以管理员身份运行').count(), 0)
    assert.match(await page.locator('[data-faq="update"]').innerText(), /“关于”页面/)
    await shoot(page, 'settings-faq.png')

    await nav(page, '关于')
    await page.getByText('Quorvel v1.6.2').waitFor()
    await shoot(page, 'settings-about.png')
    await page.locator('.changelog-btn').click()
    await page.locator('.release').nth(24).waitFor()
    await shoot(page, 'settings-about-changelog.png')
    await done(page)
  })

  it('speaks English, the share texts included', async () => {
    const page = await openPage(session.browser, session.url, {
      label: 'settings',
      responses: BASE,
      viewport: { width: 960, height: 680 },
      locale: 'en-US',
      storage: { 'app-locale': 'en' },
    })
    await page.locator('nav[aria-label="Settings navigation"]').waitFor()
    await page.locator('nav[aria-label="Settings navigation"]').getByRole('button', { name: 'Stats', exact: true }).click()
    await page.locator('.hero-value', { hasText: '2h5m' }).waitFor()
    assert.equal(await page.locator('.share-btn').getAttribute('title'), 'Share Stats')
    await page.locator('nav[aria-label="Settings navigation"]').getByRole('button', { name: 'Transcribe', exact: true }).click()
    await page.getByText('Drag or click to select file').waitFor()
    await done(page)
  })
})

describe('media transcription', () => {
  it('transcribes a chosen file with progress, exports SRT and summarises safely', async () => {
    const page = await openSettings({
      'plugin:dialog|open': '/home/u/录音/meeting.final.m4a',
      'plugin:dialog|save': '/home/u/out/MEETING.SRT',
    })
    await page.evaluate(() => {
      window.__fake.handle('transcribe_media_file', () => new Promise((resolve) => (window.__finish = resolve)))
    })
    const requests = []
    page.on('request', (r) => requests.push(r.url()))
    await nav(page, '音视频转录')
    await waitForListener(page, 'transcribe_progress')
    // The drop zone is a button for the keyboard too.
    await page.locator('.drop-zone').focus()
    await page.keyboard.press('Enter')
    await page.locator('.file-name', { hasText: 'meeting.final.m4a' }).waitFor()
    await page.locator('.start-btn').click()
    await page.getByText('准备中...').waitFor()
    await emit(page, 'transcribe_progress', { currentSegment: 2, totalSegments: 4, percent: 50, currentText: '', stage: '识别中 2/4' })
    await page.getByText('识别中 2/4').waitFor()
    assert.equal(await page.locator('.progress-fill').evaluate((e) => e.style.width), '50%')
    await shoot(page, 'settings-transcribe-progress.png')
    assert.deepEqual((await calls(page, 'transcribe_media_file'))[0].args, { filePath: '/home/u/录音/meeting.final.m4a' })

    await page.evaluate(() =>
      window.__finish({
        fullText: '大家好。今天讨论发布计划。',
        segments: [
          { startMs: 0, endMs: 1500, text: '大家好。' },
          { startMs: 3723004, endMs: 3725000, text: '今天讨论发布计划。' },
        ],
      }),
    )
    await page.locator('.full-text').waitFor()
    assert.equal(await page.locator('.full-text').inputValue(), '大家好。今天讨论发布计划。')

    await page.locator('.export-btn').click()
    await page.waitForFunction(() => window.__fake.invoked('plugin:fs|write_text_file').length === 1)
    const save = (await calls(page, 'plugin:dialog|save'))[0].args.options
    assert.equal(save.defaultPath, 'meeting.final.srt')
    const written = (await calls(page, 'plugin:fs|write_text_file'))[0].args
    assert.equal(written.path, '/home/u/out/MEETING.SRT')
    assert.equal(written.contents, '1\n00:00:00,000 --> 00:00:01,500\n大家好\n\n2\n01:02:03,004 --> 01:02:05,000\n今天讨论发布计划\n')

    // The language model answers with active content; none of it may run.
    const hostile = [
      '## 会议纪要',
      '- 发布计划 **确定**',
      '<script>window.__pwned = "script"</script>',
      '<img src="x" onerror="window.__pwned = \'img\'">',
      '[点我](javascript:window.__pwned=\'link\')',
      '<a href="#" onclick="window.__pwned=\'click\'">链接</a>',
      '<svg><script>window.__pwned="svg"</script></svg>',
      '<iframe srcdoc="<script>parent.__pwned=1</script>"></iframe>',
      // Showing the summary must not contact any host (a tracking pixel tells who read it).
      '<img src="https://images.example/track.png" alt="pixel">',
      '![图](http://127.0.0.1:9/md.png)',
    ].join('\n\n')
    await page.evaluate((answer) => window.__fake.respond('ai_summary', answer), hostile)
    await page.locator('.ai-btn').click()
    await page.locator('.provider-select').waitFor()
    assert.equal(await page.locator('.provider-select').inputValue(), 'deepseek')
    assert.equal(await page.locator('.model-select').inputValue(), 'm1')
    await page.locator('.desc-input').fill('产品发布会')
    await page.locator('.start-ai').click()
    await page.locator('.summary.markdown h2', { hasText: '会议纪要' }).waitFor()
    await page.locator('.summary a', { hasText: '点我' }).click()
    await page.locator('.summary a', { hasText: '链接' }).click()
    await page.waitForTimeout(300)
    assert.equal(await page.evaluate(() => window.__pwned), undefined)
    const html = await page.locator('.summary').innerHTML()
    assert.doesNotMatch(html, /<script|onerror|onclick|javascript:|<iframe|images\.example|127\.0\.0\.1:9/i)
    // Nor may anything else the page shows: the policy refuses other hosts outright.
    const refused = await page.evaluate(
      () =>
        new Promise((resolve) => {
          document.addEventListener('securitypolicyviolation', (e) => resolve(e.violatedDirective), { once: true })
          const img = document.createElement('img')
          img.src = 'https://images.example/direct.png'
          document.body.appendChild(img)
        }),
    )
    assert.equal(refused, 'img-src')
    page.problems = page.problems.filter((p) => !p.includes('images.example/direct.png'))
    const refusedUrl = 'https://images.example/direct.png'
    assert.deepEqual(requests.filter((u) => !u.startsWith(session.url) && u !== refusedUrl), [])
    const summaryCall = (await calls(page, 'ai_summary'))[0].args
    assert.deepEqual(summaryCall, { text: '大家好。今天讨论发布计划。', description: '这是一个关于产品发布会的视频', providerId: 'deepseek', modelId: 'm1' })
    assert.equal((await calls(page, 'save_ai_settings_command')).length, 0)
    await shoot(page, 'settings-transcribe-summary.png')
    await done(page, { allowBlockedHandlers: true })
  })

  it('takes the first dropped file, refuses other formats and shows native errors', async () => {
    const page = await openSettings({
      transcribe_media_file: { __error: { code: 4002, errorKey: 'error.transcribe.no_speech_detected', message: '未检测到语音' } },
    })
    await nav(page, '音视频转录')
    await waitForListener(page, 'quorvel://drag-drop')
    await emit(page, 'quorvel://drag-drop', { type: 'drop', paths: ['/m/clip.OPUS', '/m/b.wav'] })
    await page.getByText('不支持的格式: .opus').waitFor()
    await emit(page, 'quorvel://drag-drop', { type: 'drop', paths: ['/m/a.WAV', '/m/b.wav'] })
    await page.locator('.file-name', { hasText: 'a.WAV' }).waitFor()
    assert.equal(await page.locator('.error-box').count(), 0)
    await page.locator('.start-btn').click()
    await page.locator('.error-box', { hasText: '未检测到语音内容' }).waitFor()
    // A file dragged from the desktop onto the web view arrives as an HTML drop naming it.
    await page.locator('.drop-zone').evaluate((zone) => {
      const data = new DataTransfer()
      data.setData('text/uri-list', 'file:///home/u/%E5%BD%95%E9%9F%B3/talk%201.mp3\r\n')
      zone.dispatchEvent(new DragEvent('dragover', { dataTransfer: data, bubbles: true, cancelable: true }))
      zone.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }))
    })
    await page.locator('.file-name', { hasText: 'talk 1.mp3' }).waitFor()
    assert.equal(await page.locator('.drop-zone').getAttribute('class'), 'drop-zone has-file')
    await page.locator('.start-btn').click()
    await page.waitForFunction(() => window.__fake.invoked('transcribe_media_file').length === 2)
    assert.deepEqual((await calls(page, 'transcribe_media_file'))[1].args, { filePath: '/home/u/录音/talk 1.mp3' })
    await done(page)
  })

  it('keeps start disabled until a ready status that is not older, and a stop ends quietly', async () => {
    const page = await openSettings({ get_asr_engine_status: engine('loading', 5), 'plugin:dialog|open': '/m/a.wav' })
    await page.evaluate(() => {
      window.__fake.handle('transcribe_media_file', () => new Promise((_, reject) => (window.__reject = reject)))
    })
    await nav(page, '音视频转录')
    await waitForListener(page, 'asr-engine-status')
    await page.locator('.drop-zone').click()
    await page.locator('.file-name').waitFor()
    assert.equal(await page.locator('.start-btn').isDisabled(), true)
    await emit(page, 'asr-engine-status', engine('ready', 4))
    await page.waitForTimeout(100)
    assert.equal(await page.locator('.start-btn').isDisabled(), true)
    await emit(page, 'asr-engine-status', engine('ready', 5))
    await page.waitForFunction(() => !document.querySelector('.start-btn').disabled)
    await page.locator('.start-btn').click()
    await page.locator('.stop-btn').click()
    await page.getByText('正在丢弃，请稍候...').waitFor()
    assert.equal((await calls(page, 'cancel_media_transcribe')).length, 1)
    await page.evaluate(() => window.__reject({ code: 0, errorKey: 'error.unknown', message: '转录已取消' }))
    await page.locator('.stop-btn').waitFor({ state: 'detached' })
    assert.equal(await page.locator('.error-box').count(), 0)
    assert.equal(await page.locator('.result-box').count(), 0)
    await done(page)
  })

  it('refuses a bad AI time-out and stores a changed one before the summary', async () => {
    const page = await openSettings({ 'plugin:dialog|open': '/m/a.wav', transcribe_media_file: { fullText: '文本', segments: [] }, ai_summary: '# 摘要' })
    await nav(page, '音视频转录')
    await page.locator('.drop-zone').click()
    await page.locator('.start-btn').click()
    await page.locator('.full-text').waitFor()
    await page.locator('.tab').nth(1).click()
    await page.locator('.advanced-toggle').click()
    await page.locator('.timeout-input').fill('12.5')
    await page.locator('.start-ai').click()
    await toastShown(page, '超时时间需为 1-600 秒的整数')
    assert.equal((await calls(page, 'ai_summary')).length, 0)
    await page.locator('.timeout-input').fill('90')
    await page.locator('.start-ai').click()
    await page.locator('.summary h1', { hasText: '摘要' }).waitFor()
    const saved = (await calls(page, 'save_ai_settings_command'))[0].args.settings
    assert.equal(saved.global.timeout_ms, 90000)
    await done(page)
  })

  it('sends one summary request while it is pending, Enter and clicks included', async () => {
    const page = await openSettings({ 'plugin:dialog|open': '/m/a.wav', transcribe_media_file: { fullText: '文本', segments: [] } })
    await page.evaluate(() => window.__fake.handle('ai_summary', () => new Promise((resolve) => (window.__summarised = resolve))))
    await nav(page, '音视频转录')
    await page.locator('.drop-zone').click()
    await page.locator('.start-btn').click()
    await page.locator('.full-text').waitFor()
    await page.locator('.ai-btn').click()
    await page.locator('.desc-input').fill('周会')
    await page.locator('.desc-input').press('Enter')
    await page.waitForFunction(() => window.__summarised)
    await page.locator('.desc-input').press('Enter')
    await page.locator('.start-ai').click({ force: true })
    assert.equal(await page.locator('.start-ai').isDisabled(), true)
    assert.equal((await calls(page, 'ai_summary')).length, 1)
    await page.evaluate(() => window.__summarised('# 摘要'))
    await page.locator('.summary h1', { hasText: '摘要' }).waitFor()
    assert.equal((await calls(page, 'ai_summary')).length, 1)
    await done(page)
  })
})

describe('statistics', () => {
  it('makes a share image of the card at 1125 × 2040 and copies it', async () => {
    const page = await openSettings()
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: session.url })
    await nav(page, '统计')
    await page.locator('.hero-value', { hasText: '2时5分' }).waitFor()
    assert.equal(await page.locator('.share-card .hero-number').innerText(), '1,234,567')
    await page.locator('.share-btn').click()
    await page.locator('.preview-image').waitFor()
    await page.waitForFunction(() => document.querySelector('.preview-image').naturalWidth > 0)
    const size = await page.locator('.preview-image').evaluate((img) => [img.naturalWidth, img.naturalHeight])
    assert.deepEqual(size, [1125, 2040])
    await shoot(page, 'settings-stats-share.png')
    // The image itself, as the user gets it (drawn out: the page's policy lets no script fetch).
    const png = await page.locator('.preview-image').evaluate((img) => {
      const canvas = document.createElement('canvas')
      canvas.width = img.naturalWidth
      canvas.height = img.naturalHeight
      canvas.getContext('2d').drawImage(img, 0, 0)
      return canvas.toDataURL('image/png').split(',')[1]
    })
    const { writeFileSync } = await import('node:fs')
    writeFileSync(shotPath('share-card.png'), Buffer.from(png, 'base64'))
    await page.locator('.copy-image').click()
    await toastShown(page, '已复制到剪贴板')
    await done(page)
  })
})

describe('dictionary', () => {
  it('saves trimmed, merged rules and reloads; a too-long key shows the native message', async () => {
    const page = await openSettings({ get_postprocess_config: rules([]) })
    await page.locator('.rule-row').waitFor()
    assert.equal(await page.locator('.rule-row').count(), 1)
    await page.locator('.wrong-input').fill(' 因位 ')
    await page.locator('.correct-input').fill('因为')
    await page.locator('.add-btn').click()
    await page.locator('.wrong-input').first().fill('因位')
    await page.locator('.correct-input').first().fill('因为')
    await page.locator('.save-btn').click()
    await toastShown(page, '✓ 保存成功！')
    assert.deepEqual((await calls(page, 'save_postprocess_config'))[0].args, { payload: { replace_rules: [['因位', '因为']] } })
    assert.equal((await calls(page, 'get_postprocess_config')).length, 2)

    await page.evaluate(() =>
      window.__fake.fail('save_postprocess_config', { code: 3001, errorKey: 'error.validation.failed', message: '键过长(最大 32 字符): ' + 'x'.repeat(33) }),
    )
    await page.locator('.save-btn').click()
    await toastShown(page, '键过长(最大 32 字符)')
    await done(page)
  })

  it('round-trips every rule in its place, "__proto__" and integer-like keys included', async () => {
    const stored = [['z', '1'], ['__proto__', 'p'], ['10', 'ten'], ['2', 'two']]
    const page = await openSettings({ get_postprocess_config: rules(stored) })
    // The fake keeps what is saved and answers it, as the native store does.
    await page.evaluate(() =>
      window.__fake.handle('save_postprocess_config', ({ payload }) => {
        const pairs = payload.replace_rules
        window.__fake.respond('get_postprocess_config', { replace_map: Object.fromEntries(pairs), replace_rules: pairs })
        return true
      }),
    )
    const shown = () => page.locator('.wrong-input').evaluateAll((inputs) => inputs.map((i) => i.value))
    await page.locator('.rule-row').nth(3).waitFor()
    assert.deepEqual(await shown(), ['z', '__proto__', '10', '2'])
    await page.locator('.correct-input').nth(2).fill('十')
    await page.locator('.save-btn').click()
    await toastShown(page, '✓ 保存成功！')
    const sent = [['z', '1'], ['__proto__', 'p'], ['10', '十'], ['2', 'two']]
    assert.deepEqual((await calls(page, 'save_postprocess_config'))[0].args, { payload: { replace_rules: sent } })
    await page.waitForFunction(() => window.__fake.invoked('get_postprocess_config').length === 2)
    assert.deepEqual(await shown(), ['z', '__proto__', '10', '2'])
    assert.equal(await page.locator('.correct-input').nth(2).inputValue(), '十')
    await done(page)
  })

  it('keeps a line break typed with Shift+Enter and blocks a 21-character proper noun', async () => {
    const page = await openSettings({ get_postprocess_config: rules([]) })
    await page.locator('.correct-input').waitFor()
    await page.locator('.wrong-input').fill('k')
    await page.locator('.correct-input').click()
    await page.keyboard.type('一')
    await page.keyboard.press('Enter')
    await page.keyboard.press('Shift+Enter')
    await page.keyboard.type('二')
    assert.equal(await page.locator('.correct-input').inputValue(), '一\n二')

    await sub(page, '专有名词')
    await page.locator('.word-input').first().waitFor()
    await page.locator('.word-input').first().fill('abcdefghijklmnopqrstu')
    await page.locator('.hotword-settings .save-btn').click()
    await toastShown(page, '「abcdefghij...」超过 20 字符限制')
    assert.equal((await calls(page, 'save_hotwords')).length, 0)
    await page.locator('.word-input').first().fill(' Kubernetes ')
    await page.locator('.hotword-settings .save-btn').click()
    await toastShown(page, '已保存')
    assert.deepEqual((await calls(page, 'save_hotwords'))[0].args, { hotwords: ['Kubernetes', 'PyTorch'] })
    await done(page)
  })

  // Only the contextual Paraformer applies hotwords: the page names it, and with any other model says the
  // saved words wait for that one (they are still saved).
  it('says which model applies the hotwords', async () => {
    for (const [model, note] of [['ParaformerChineseContextual', false], ['ParaformerChinese', true], ['FunAsrNano', true]]) {
      const page = await openSettings({ get_current_asr_model_type: model })
      await sub(page, '专有名词')
      await page.locator('.word-input').first().waitFor()
      const tips = await page.locator('.hotword-settings .tips').innerText()
      assert.match(tips, /热词只对「Paraformer 中文热词增强」模型生效/, model)
      await page.waitForFunction(() => window.__fake.invoked('get_current_asr_model_type').length > 0)
      await page.waitForTimeout(100)
      const shown = page.locator('.hotword-settings .model-note')
      assert.equal(await shown.count(), note ? 1 : 0, model)
      if (note) assert.match(await shown.innerText(), /当前语音识别模型不使用热词/)
      await page.locator('.hotword-settings .save-btn').click()
      await toastShown(page, '已保存')
      await done(page)
    }
  })
})

describe('prompt templates', () => {
  it('saves a new template and rebinds its card to the stored one', async () => {
    const page = await openSettings()
    await page.evaluate((templates) => {
      window.__fake.respond('validate_prompt_shortcut', true)
      window.__fake.handle('create_prompt_template', ({ req }) => {
        const made = { id: 'prompt_77', ...req, is_builtin: false, sort_order: 2, created_at: 3, updated_at: 3 }
        window.__fake.respond('list_prompt_templates', [...templates, made])
        return made
      })
    }, TEMPLATES)
    await nav(page, 'AI')
    await page.locator('.template-card').nth(1).waitFor()
    await page.locator('.manager-header .add-btn').click()
    await page.locator('.badge.new').waitFor()
    await page.locator('[data-row^="draft:new:"] .name-input').fill('翻译助手')
    await page.locator('[data-row^="draft:new:"] .content-input').fill('翻译成英文')
    await page.locator('[data-row^="draft:new:"] .menu-btn').click()
    await page.locator('.single-key[data-key="AltLeft"]').click()
    await page.locator('[data-row^="draft:new:"] .shortcut-display', { hasText: '左 Alt' }).waitFor()
    await page.locator('[data-row^="draft:new:"] .save-template').click()
    await toastShown(page, '保存成功')
    await page.locator('[data-row="prompt_77"] .editor-panel').waitFor()
    assert.equal(await page.locator('.badge.new').count(), 0)
    assert.equal(await page.locator('[data-row="prompt_77"] .name-input').inputValue(), '翻译助手')
    const req = (await calls(page, 'create_prompt_template'))[0].args.req
    assert.deepEqual(req, { name: '翻译助手', content: '翻译成英文', shortcut: 'AltLeft', provider_id: null, model_id: null, timeout_ms: 5000 })
    await done(page)
  })
})

describe('AI providers', () => {
  it('tests only saved providers with a model, saves only addresses it can post to and a 0 token limit as none', async () => {
    const page = await openSettings({ update_provider: null, add_model: null, add_provider: null })
    await page.evaluate(() => window.__fake.fail('test_api_key', '无效的 API Key'))
    await nav(page, 'AI')
    await sub(page, 'AI 供应商')
    await page.locator('.provider-card').nth(1).waitFor()

    await page.locator('.manager-header .add-btn').click()
    await page.locator('.key-input').fill('sk-new')
    await page.locator('.test-link').click()
    await toastShown(page, '请先添加至少一个模型以进行测试')
    await page.locator('.save-provider').click()
    await toastShown(page, '请填写所有必填项')
    await page.locator('.modal-close').click()

    await page.locator('.edit-provider').first().click()
    await page.locator('.test-link').click()
    await toastShown(page, '测试失败: 无效的 API Key')
    assert.deepEqual((await calls(page, 'test_api_key'))[0].args, { provider: 'deepseek', apiKey: KEY_MASK, model: 'deepseek-chat' })
    assert.match(await page.locator('.test-link').getAttribute('class'), /error/)
    await page.locator('.key-input').fill('sk-other')
    assert.doesNotMatch(await page.locator('.test-link').getAttribute('class'), /error/)
    // An edit that clears the address, or leaves one without a scheme and host, is refused and
    // never reported saved; Enter in a field saves like the button.
    for (const url of ['', 'B', 'ftp://llm.example/v1', 'https://']) {
      await page.locator('.url-input').fill(url)
      await page.locator('.save-provider').click()
      await toastShown(page, '基础URL 需以 http:// 或 https:// 开头，并带有主机名')
    }
    assert.equal((await calls(page, 'update_provider')).length, 0)
    await page.locator('.url-input').fill('https://api.deepseek.com/v2')
    await page.locator('.url-input').press('Enter')
    await toastShown(page, '保存成功')
    const sent = (await calls(page, 'update_provider'))[0].args.provider
    assert.deepEqual({ ...sent, models: sent.models.length }, {
      ...PROVIDERS[0], base_url: 'https://api.deepseek.com/v2', api_key: 'sk-other', models: 1,
    })
    // Saved with the key untouched, the mask goes back: the native side then keeps the stored key.
    await page.locator('.edit-provider').first().click()
    await page.locator('.name-input').fill('DeepSeek 2')
    await page.locator('.save-provider').click()
    await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'update_provider').length === 2)
    assert.equal((await calls(page, 'update_provider'))[1].args.provider.api_key, KEY_MASK)

    await page.locator('.provider-head').nth(1).click()
    await page.locator('.add-model').click()
    await page.locator('.model-display').fill('Qwen Flash')
    await page.locator('.model-api-name').fill('qwen-flash')
    await page.locator('.model-tokens').fill('0')
    await page.locator('.save-model').click()
    await toastShown(page, '保存成功')
    assert.deepEqual((await calls(page, 'add_model'))[0].args, {
      providerId: 'custom-1',
      model: { id: '', display_name: 'Qwen Flash', api_model_name: 'qwen-flash', is_enabled: true, max_tokens: null, default_temperature: null, supports_vision: false, sort_order: 0 },
    })
    await done(page)
  })

  it('sends one add per Save while the command is pending, double clicks included', async () => {
    const page = await openSettings()
    // Each add answers only when the test lets it.
    await page.evaluate(() => {
      window.__answer = []
      for (const cmd of ['add_provider', 'add_model']) {
        window.__fake.handle(cmd, () => new Promise((resolve) => window.__answer.push(resolve)))
      }
    })
    await nav(page, 'AI')
    await sub(page, 'AI 供应商')
    await page.locator('.provider-card').nth(1).waitFor()
    for (const [open, fill, save, cmd] of [
      [() => page.locator('.manager-header .add-btn').click(),
        async () => {
          await page.locator('.name-input').fill('新服务')
          await page.locator('.url-input').fill('https://llm.example/v1')
        }, '.save-provider', 'add_provider'],
      [async () => {
        await page.locator('.provider-head').nth(1).click()
        await page.locator('.add-model').click()
      }, async () => {
        await page.locator('.model-display').fill('Qwen Flash')
        await page.locator('.model-api-name').fill('qwen-flash')
      }, '.save-model', 'add_model'],
    ]) {
      await open()
      await fill()
      await page.locator(save).dblclick()
      await page.locator(save).click({ force: true })
      assert.equal(await page.locator(save).isDisabled(), true, cmd)
      assert.equal((await calls(page, cmd)).length, 1, cmd)
      await page.evaluate(() => window.__answer.shift()(null))
      await page.locator('.modal-box').waitFor({ state: 'detached' })
      assert.equal((await calls(page, cmd)).length, 1, cmd)
    }
    await done(page)
  })
})

describe('about', () => {
  it('checks by hand, shows the notes and installs with progress; Escape closes the dialog', async () => {
    const page = await openSettings({
      'plugin:updater|check': { rid: 7, currentVersion: '1.6.2', version: '1.7.0', body: '修复若干问题\n优化性能', date: null, rawJson: {} },
      'plugin:resources|close': null,
    })
    await page.evaluate(() => {
      window.__fake.handle('plugin:updater|download_and_install', ({ onEvent }) => {
        window.__send = (m) => onEvent.onmessage(m)
        return new Promise((resolve) => (window.__installed = resolve))
      })
    })
    await nav(page, '关于')
    await page.locator('.update-btn').click()
    await page.locator('.dialog-title', { hasText: '发现新版本 1.7.0' }).waitFor()
    assert.equal(await page.locator('.notes').innerText(), '修复若干问题\n优化性能')
    // Closed by the keyboard and asked again: the known update opens the dialog at once, without a
    // new check.
    await page.keyboard.press('Escape')
    await page.locator('.dialog-title').waitFor({ state: 'detached' })
    assert.equal(await page.locator('.update-btn .update-dot').count(), 1)
    await page.locator('.update-btn').click()
    await page.locator('.dialog-title').waitFor()
    assert.equal((await calls(page, 'plugin:updater|check')).length, 1)

    await page.locator('.update-now').click()
    await page.evaluate(() => {
      window.__send({ event: 'Started', data: { contentLength: 200 } })
      window.__send({ event: 'Progress', data: { chunkLength: 50 } })
    })
    await page.getByText('下载中... 25%').waitFor()
    // While updating, a click on the overlay keeps the dialog.
    await page.mouse.click(5, 300)
    await page.waitForTimeout(300)
    assert.equal(await page.locator('.dialog-title').count(), 1)
    await shoot(page, 'settings-about-update.png')
    await page.evaluate(() => {
      window.__send({ event: 'Progress', data: { chunkLength: 150 } })
      window.__send({ event: 'Finished' })
      window.__installed(null)
    })
    await page.waitForFunction(() => window.__fake.invoked('plugin:process|restart').length === 1)
    await done(page)
  })

  it('tells when the version is the latest, shows a failed check, and exports logs under a dated name', async () => {
    const page = await openSettings({ 'plugin:dialog|save': null, export_recent_logs: null })
    await nav(page, '关于')
    await page.locator('.update-btn').click()
    await page.locator('.check-message.success', { hasText: '当前已是最新版本' }).waitFor()

    await page.locator('.export-logs-btn').click()
    await page.waitForFunction(() => window.__fake.invoked('plugin:dialog|save').length === 1)
    const options = (await calls(page, 'plugin:dialog|save'))[0].args.options
    assert.match(options.defaultPath, /^quorvel-log-\d{8}-\d{6}\.log$/)
    assert.deepEqual(options.filters, [{ name: 'Log', extensions: ['log'] }, { name: 'Text', extensions: ['txt'] }])
    await page.waitForFunction(() => !document.querySelector('.export-logs-btn').disabled)
    assert.equal((await calls(page, 'export_recent_logs')).length, 0)
    await page.evaluate(() => window.__fake.respond('plugin:dialog|save', '/tmp/support.log'))
    await page.locator('.export-logs-btn').click()
    await toastShown(page, '日志已导出')
    assert.deepEqual((await calls(page, 'export_recent_logs'))[0].args, { outputPath: '/tmp/support.log' })
    await done(page)
  })
})

describe('template shortcuts', () => {
  it('keeps capturing after a taken combination, Escape leaves the shortcut as it was; a failed check keeps a key selectable', async () => {
    const page = await openSettings()
    await page.evaluate(() => {
      window.__fake.handle('validate_prompt_shortcut', ({ shortcut }) => {
        if (shortcut === 'AltLeft') throw '检查失败'
        return shortcut === 'AltRight'
      })
    })
    await nav(page, 'AI')
    await page.locator('[data-row="prompt_1"] .card-head').click()
    const row = page.locator('[data-row="prompt_1"]')
    await row.locator('.menu-btn').click()
    await row.locator('.single-key[data-key="AltRight"] .check').waitFor()
    // The failed check leaves AltLeft selectable; choosing it checks again and shows the error.
    assert.equal(await row.locator('.single-key[data-key="AltLeft"]').isDisabled(), false)
    await row.locator('.menu-item.custom').click()
    await row.locator('.shortcut-display', { hasText: '请按下新的快捷键...' }).waitFor()
    await page.keyboard.press('Control+KeyK')
    await toastShown(page, '该快捷键不可用或已被占用，请更换')
    assert.equal(await row.locator('.shortcut-display').innerText(), '请按下新的快捷键...')
    await page.keyboard.press('Escape')
    await row.locator('.shortcut-display', { hasText: '右 Alt' }).waitFor()
    await row.locator('.menu-btn').click()
    await row.locator('.single-key[data-key="AltLeft"]').click()
    await toastShown(page, '检查失败')
    assert.equal(await row.locator('.shortcut-display').innerText(), '右 Alt')
    const checked = (await calls(page, 'validate_prompt_shortcut')).map((c) => c.args)
    assert.ok(checked.every((a) => a.excludeId === 'prompt_1'))
    await done(page)
  })
})

// Stops the page's running clock a moment from now. On a slow machine the moment can pass before the
// call arrives (the clock refuses to go back): then ask again.
async function pauseSoon(page) {
  for (;;) {
    const now = await page.evaluate(() => Date.now())
    try {
      await page.clock.pauseAt(now + 50)
      return
    } catch (e) {
      if (!/past/.test(String(e))) throw e
    }
  }
}

describe('MCP panel', () => {
  it('polls the status every 3 s and shows the address while the server runs', async () => {
    const page = await openSettings({}, { clock: new Date('2026-12-17T10:00:00Z').getTime() })
    // Time flows while the pages change (their fades run on it), then stands still.
    await page.clock.resume()
    await nav(page, 'AI')
    await sub(page, 'MCP 服务')
    await page.waitForFunction(() => window.__fake.invoked('get_mcp_status').length >= 1)
    await pauseSoon(page)
    const polls = async () => (await calls(page, 'get_mcp_status')).length
    const first = await polls()
    await page.clock.runFor(3000)
    assert.equal(await polls(), first + 1)
    await page.evaluate(() => window.__fake.respond('get_mcp_status', { running: true, port: 0, error: null }))
    await page.clock.runFor(3000)
    await page.locator('.endpoint', { hasText: 'http://127.0.0.1:36058/message' }).waitFor()
    assert.match(await page.locator('.status-badge').innerText(), /运行中[\s\S]*36058/)
    await page.evaluate(() => window.__fake.respond('get_mcp_status', { running: false, port: 36058, error: null }))
    await page.clock.runFor(3000)
    await page.locator('.endpoint').waitFor({ state: 'detached' })
    // Leaving the panel stops the poll.
    await page.clock.resume()
    await sub(page, 'AI 供应商')
    await page.locator('.provider-card').first().waitFor()
    await pauseSoon(page)
    const left = await polls()
    await page.clock.runFor(9000)
    assert.equal(await polls(), left)
    await done(page)
  })

  it('turns the switch back and restores the stored configuration when the start fails', async () => {
    const page = await openSettings({ start_mcp_server: { __error: '绑定 127.0.0.1:36058 失败。可能端口已被占用。' } })
    await nav(page, 'AI')
    await sub(page, 'MCP 服务')
    await page.waitForFunction(() => window.__fake.invoked('get_mcp_status').length >= 1)
    await page.locator('.mcp-switch').click()
    await toastShown(page, '可能端口已被占用')
    assert.equal(await page.locator('.mcp-switch').getAttribute('aria-checked'), 'false')
    assert.deepEqual((await calls(page, 'save_mcp_config')).map((c) => c.args.enabled), [true, false])
    await page.waitForFunction(() => !document.querySelector('.mcp-switch').disabled)
    await shoot(page, 'settings-ai-mcp-failed.png')

    await page.evaluate(() => {
      window.__fake.respond('start_mcp_server', null)
      window.__fake.respond('get_mcp_status', { running: true, port: 36058, error: null })
    })
    await page.locator('.mcp-switch').click()
    await toastShown(page, 'MCP 服务已启动')
    await page.locator('.endpoint').waitFor()
    assert.equal(await page.locator('.mcp-switch').getAttribute('aria-checked'), 'true')
    await shoot(page, 'settings-ai-mcp-running.png')
    await done(page)
  })
})
