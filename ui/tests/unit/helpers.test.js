// Small pure helpers: the indicator's bars and timer, the widget's download figures, and the
// HTML cleaner every outside text goes through.
import { describe, expect, it } from 'vitest'
import { levelBars, timerText } from '../../src/floating/indicator.js'
import { downloadFraction, megabytes } from '../../src/views/widget/widget-logic.js'
import { hotkeyDisplay, hotkeyFromAnswer } from '../../src/utils/hotkey-display.js'
import { i18n } from '../../src/i18n.js'
import { sanitizeHtml } from '../../src/utils/sanitize.js'
import { windowFromQuery } from '../../src/routing.js'

describe('floating indicator', () => {
  it.each([
    [1, ['9.2', '12.0', '10.6', '8.4'], '1.00'],
    [0.5, ['7.9', '10.1', '9.0', '7.3'], '0.92'],
    [0, ['4.0', '4.0', '4.0', '4.0'], '0.65'],
    [2, ['9.2', '12.0', '10.6', '8.4'], '1.00'],
    [-1, ['4.0', '4.0', '4.0', '4.0'], '0.65'],
    ['loud', ['4.0', '4.0', '4.0', '4.0'], '0.65'],
    [undefined, ['4.0', '4.0', '4.0', '4.0'], '0.65'],
  ])('level %j gives bars %j at opacity %s', (level, heights, opacity) => {
    const bars = levelBars(level)
    expect(bars.map((b) => b.height)).toEqual(heights)
    expect(new Set(bars.map((b) => b.opacity))).toEqual(new Set([opacity]))
  })

  it.each([
    [0, '00:00'],
    [7.9, '00:07'],
    [61, '01:01'],
    [750, '12:30'],
    [3600, '60:00'],
    [6000, '100:00'],
    [-5, '00:00'],
  ])('%s s reads %s', (seconds, text) => expect(timerText(seconds)).toBe(text))
})

describe('widget figures', () => {
  it('shows 12/84 MB and 14 % for 12,582,912 of 88,080,384 bytes', () => {
    expect(`${megabytes(12582912)}/${megabytes(88080384)}`).toBe('12/84')
    expect(Math.round(downloadFraction(12582912, 88080384) * 100)).toBe(14)
    expect(downloadFraction(5, 0)).toBe(0)
    expect(downloadFraction(9, 4)).toBe(1)
  })

  // The native side stores canonical texts; the pages show them in one display form.
  it.each([
    ['alt+ArrowLeft', false, 'Alt+ArrowLeft'],
    ['alt+ArrowLeft', true, 'Option+ArrowLeft'],
    ['shift+control+alt+super+KeyK', false, 'Shift+Ctrl+Alt+Super+K'],
    ['shift+super+Digit1', true, 'Shift+Command+1'],
    ['Alt+ArrowLeft', false, 'Alt+ArrowLeft'],
    ['F2', false, 'F2'],
    ['KeyA', false, 'A'],
    ['Alt', true, '⌥ Option'],
    ['AltLeft', false, '左 Alt'],
    ['AltRight', true, '右 ⌥ Option'],
    ['MouseSide1', false, 'MouseSide1'],
    ['constructor', false, 'constructor'],
    ['a++b', false, 'a++b'],
    [null, false, ''],
  ])('hotkey %s (mac %s) shows as %s', (hotkey, mac, shown) => {
    i18n.global.locale.value = 'zh'
    expect(hotkeyDisplay(hotkey, i18n.global.t, mac)).toBe(shown)
  })

  it('reads the hotkey answer as a text or as {current}', () => {
    expect(hotkeyFromAnswer('alt+ArrowLeft')).toBe('alt+ArrowLeft')
    expect(hotkeyFromAnswer({ current: 'AltRight' })).toBe('AltRight')
    for (const none of ['', '  ', null, {}, { current: 3 }, 7]) expect(hotkeyFromAnswer(none)).toBeNull()
  })
})

describe('windowFromQuery', () => {
  it.each([
    ['?window=onboarding', 'onboarding'],
    ['?window=widget', 'widget'],
    ['?window=main', 'settings'],
    ['', 'settings'],
  ])('%s routes to %s', (search, view) => expect(windowFromQuery({ search })).toBe(view))
  it('routes a page without a location to settings', () => expect(windowFromQuery(null)).toBe('settings'))
})

describe('sanitizeHtml', () => {
  it('drops scripts, handlers and script URLs, and opens links outside', () => {
    const html = sanitizeHtml(
      '<h2>Title</h2><script>alert(1)</script><img src="x" onerror="alert(2)">' +
        '<a href="javascript:alert(3)">bad</a><a href="https://example.org/">ok</a>' +
        '<p style="position:fixed">text</p><iframe src="https://example.org"></iframe>',
    )
    const doc = new DOMParser().parseFromString(html, 'text/html')
    expect(doc.querySelector('script, iframe, [onerror], [style]')).toBeNull()
    expect(doc.querySelector('h2').textContent).toBe('Title')
    const links = [...doc.querySelectorAll('a')]
    expect(links[0].hasAttribute('href')).toBe(false)
    expect(links[1].getAttribute('href')).toBe('https://example.org/')
    expect(links[1].getAttribute('target')).toBe('_blank')
    expect(links[1].getAttribute('rel')).toBe('noopener noreferrer')
    expect(sanitizeHtml(null)).toBe('')
  })

  it('keeps no source that would reach a host; inline images stay', () => {
    const pixel = 'data:image/png;base64,iVBORw0KGgo='
    const html = sanitizeHtml(
      '<img src="https://tracker.example/p.png" alt="a"><img src=" //cdn.example/x.gif">' +
        '<img srcset="https://a.example/1x.png 1x"><img src="/local.png">' +
        `<img src="data:image/svg+xml,<svg/>"><video poster="https://v.example/p.jpg"></video><img src="${pixel}">`,
    )
    const doc = new DOMParser().parseFromString(html, 'text/html')
    const sources = [...doc.querySelectorAll('[src], [srcset], [poster]')].map((n) => n.getAttribute('src'))
    expect(sources).toEqual([pixel])
    expect(doc.querySelector('img').getAttribute('alt')).toBe('a')
  })
})

describe('provider base URL', () => {
  it.each([
    ['https://api.example.com/v1', true],
    ['http://127.0.0.1:8080/v1', true],
    ['  https://api.example.com/v1  ', true],
    ['B', false],
    ['', false],
    ['https://', false],
    ['ftp://llm.example/v1', false],
    ['https://api example.com', false],
    ['javascript:alert(1)', false],
  ])('%j can be posted to: %s', async (url, ok) => {
    const { validBaseUrl } = await import('../../src/views/settings/ai/provider-logic.js')
    expect(validBaseUrl(url)).toBe(ok)
  })
})

describe('replacement trial', () => {
  it('finds the phrase\'s rule and tells a replaced text from any other', async () => {
    const { replacementApplied, trialRule } = await import('../../src/views/onboarding/onboarding-logic.js')
    const config = { replace_map: {}, replace_rules: [['回车', '\n'], ['我的邮箱', ' me@example.com ']] }
    const rule = trialRule(config)
    expect(rule).toEqual({ key: '我的邮箱', value: ' me@example.com ' })
    expect(replacementApplied('写信到 me@example.com。', rule)).toBe(true)
    expect(replacementApplied('我的邮箱', rule)).toBe(false)
    expect(trialRule({ replace_rules: [['我的邮箱', '   ']] })).toBe(null)
    expect(trialRule(null)).toBe(null)
    expect(replacementApplied('anything', null)).toBe(false)
  })
})

describe('manual download', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [2509, '2.5 KB'],
    [238380216, '227.3 MB'],
    [4404019200, '4.1 GB'],
    [-1, ''],
    ['big', ''],
  ])('a file of %j bytes reads %j', async (bytes, label) => {
    const { fileSizeLabel } = await import('../../src/views/settings/models/manual-download.js')
    expect(fileSizeLabel(bytes)).toBe(label)
  })

  it('reads the native list strictly and counts what is missing', async () => {
    const { missingCount, readModelFiles } = await import('../../src/views/settings/models/manual-download.js')
    const models = readModelFiles([
      {
        modelType: 'ParaformerChinese',
        folders: [
          { dirName: 'rec', folder: '/m/rec', source: 's', complete: false, files: [{ path: 'a', size: 1, url: 'u', present: true }, { path: 'b', size: 2, url: 'u', present: false }, 7] },
          { dirName: 'vad', folder: '/m/vad', complete: true, files: [{ path: 'v', size: 3, present: false }] },
          { folder: 'no name' },
        ],
      },
      { folders: [] },
      null,
    ])
    expect(models.map((m) => m.modelType)).toEqual(['ParaformerChinese'])
    expect(models[0].folders.map((f) => f.dirName)).toEqual(['rec', 'vad'])
    expect(models[0].folders[0].files.map((f) => f.path)).toEqual(['a', 'b'])
    // A folder found complete counts whole, whatever its files say.
    expect(missingCount(models[0])).toBe(1)
    expect(readModelFiles({ not: 'a list' })).toEqual([])
  })
})

describe('native hints', () => {
  it.each([
    ['en', '未检测到明显声音，请尝试选择其他麦克风', 'No clear sound detected. Try choosing another microphone'],
    ['en', '启动麦克风预览失败: Connection refused', 'Could not start the microphone check: Connection refused'],
    ['en', '系统没有默认音频输入设备', 'The system has no default audio input device'],
    ['zh', '未检测到明显声音，请尝试选择其他麦克风', '未检测到明显声音，请尝试选择其他麦克风'],
    ['en', 'a text of its own', 'a text of its own'],
  ])('in %s, the preview message %j reads %j', async (language, message, shown) => {
    const { tipText, SOUND_SETTINGS } = await import('../../src/views/onboarding/onboarding-logic.js')
    const { nativeText } = await import('../../src/utils/errorText.js')
    const before = i18n.global.locale.value
    i18n.global.locale.value = language
    try {
      const { t, te } = i18n.global
      expect(tipText({ signal: false, message }, SOUND_SETTINGS.linux, t, te, nativeText)).toBe(shown)
    } finally {
      i18n.global.locale.value = before
    }
  })
})
