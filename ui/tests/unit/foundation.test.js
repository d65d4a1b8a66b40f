// Foundation shared by every view: session filter, error text of a failed command, language
// choice, recording feedback texts, the toast line and event subscriptions.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, defineComponent, h, nextTick } from 'vue'
import { acceptSessionRevision, createSessionRevisionFilter } from '../../src/shared/session-filter.js'
import {
  activeMessageTable,
  recordingFeedbackText,
  recordingNotificationContent,
} from '../../src/shared/recording-feedback.js'
import { zh, en } from '../../src/shared/messages/index.js'
import { i18n, initialLocale, setLocale } from '../../src/i18n.js'
import { handleCommandError, isErrorCode, isErrorKey } from '../../src/composables/useCommandError.js'
import { toastState, showToast, hideToast } from '../../src/composables/useToast.js'
import { useShellEvent } from '../../src/composables/useShellEvent.js'

function browserLanguage(lang) {
  vi.spyOn(navigator, 'language', 'get').mockReturnValue(lang)
}

beforeEach(() => localStorage.clear())

describe('acceptSessionRevision', () => {
  it('accepts only payloads that do not go back, in order', () => {
    const f = createSessionRevisionFilter()
    expect(acceptSessionRevision(f, { sessionId: 3, revision: 41 })).toBe(true)
    const steps = [
      [{ sessionId: 3, revision: 40 }, false],
      [{ sessionId: 3, revision: 41 }, true],
      [{ sessionId: 4, revision: 2 }, true],
      [{ sessionId: 3, revision: 99 }, false],
      [{ sessionId: '5', revision: '7' }, true],
      [{ sessionId: null, revision: 50 }, false],
      [{ revision: 50 }, false],
      [{ sessionId: 6, revision: 'x' }, false],
      [{ sessionId: 6 }, false],
      [{ sessionId: '', revision: 1 }, false],
      [null, false],
    ]
    for (const [payload, accepted] of steps) expect(acceptSessionRevision(f, payload), JSON.stringify(payload)).toBe(accepted)
    expect(f).toEqual({ sessionId: 5, revision: 7 })
  })

  it('takes a newer session whatever its revision', () => {
    const f = createSessionRevisionFilter()
    acceptSessionRevision(f, { sessionId: 1, revision: 500 })
    expect(acceptSessionRevision(f, { sessionId: 2, revision: 0 })).toBe(true)
  })
})

describe('handleCommandError', () => {
  afterEach(() => {
    i18n.global.locale.value = 'zh'
  })

  const cases = [
    // [error, Chinese text, English text]
    [{ code: 0, errorKey: 'error.unknown', message: '随便什么' }, '操作失败，请重试', 'Operation failed, please retry'],
    [{ code: 3001, errorKey: 'error.validation.failed', message: '键过长' }, '键过长', '键过长'],
    [{ code: 5014, errorKey: 'error.file.write_failed', message: '写入文件失败!' }, '写入文件失败', 'Failed to write file'],
    [{ code: 9, errorKey: 'error.nothing.here', message: '' }, '操作失败，请重试', 'Operation failed, please retry'],
    ['error.file.not_found', '文件不存在', 'File not found'],
    ['error.no.entry', 'error.no.entry', 'error.no.entry'],
    ['模型不可用，请先选择模型', '模型不可用，请先选择模型', 'The speech model is not available. Choose a model first'],
    ['模型不可用: 标点引擎加载失败: 内存不足', '模型不可用: 标点引擎加载失败: 内存不足', 'The speech model is not available: 标点引擎加载失败: 内存不足'],
    // Native plain texts the catalogue knows, the exact ones and those with a detail.
    ['网络连接失败', '网络连接失败', 'Network connection failed'],
    ['请求失败: HTTP 502', '请求失败: HTTP 502', 'Request failed: HTTP 502'],
    ['API调用失败: 网络连接失败', 'API调用失败: 网络连接失败', 'The API call failed: Network connection failed'],
    [{ code: 3001, errorKey: 'error.validation.failed', message: '请选择可用的识别语言' }, '请选择可用的识别语言', 'Choose an available recognition language'],
    ['网络连接失败了', '网络连接失败了', '网络连接失败了'],
    [{ message: 'has a message but no key' }, '操作失败，请重试', 'Operation failed, please retry'],
    [null, '操作失败，请重试', 'Operation failed, please retry'],
    [undefined, '操作失败，请重试', 'Operation failed, please retry'],
    ['', '操作失败，请重试', 'Operation failed, please retry'],
    [42, '操作失败，请重试', 'Operation failed, please retry'],
  ]

  it.each(cases)('%j shows %s / %s', (error, zhText, enText) => {
    i18n.global.locale.value = 'zh'
    expect(handleCommandError(error)).toBe(zhText)
    i18n.global.locale.value = 'en'
    expect(handleCommandError(error)).toBe(enText)
  })

  it('keeps the details of a memory limit out of the text', () => {
    const debug = vi.spyOn(console, 'debug').mockImplementation(() => {})
    const text = handleCommandError({ code: 1, errorKey: 'error.transcribe.resource_limit', message: 'x', details: 'rss=9GB' })
    expect(text).toBe(zh.errors.transcribe.resource_limit)
    expect(debug).toHaveBeenCalledWith('rss=9GB')
  })

  it('tells codes and keys apart', () => {
    expect(isErrorCode({ code: 0, errorKey: 'error.unknown' }, 0)).toBe(false)
    expect(isErrorCode({ code: 1102 }, 1102)).toBe(true)
    expect(isErrorCode({ code: 1102 }, 1101)).toBe(false)
    expect(isErrorCode('1102', 1102)).toBe(false)
    expect(isErrorKey({ errorKey: 'error.auth.code_wrong' }, 'error.auth.code_wrong')).toBe(true)
    expect(isErrorKey('error.auth.code_wrong', 'error.auth.code_wrong')).toBe(true)
    expect(isErrorKey({ message: 'error.auth.code_wrong' }, 'error.auth.code_wrong')).toBe(false)
    expect(isErrorKey(null, 'error.unknown')).toBe(false)
  })
})

describe('one language across windows', () => {
  it('tells the native side the language and follows a choice made in another window', async () => {
    const { followLanguageOfOtherWindows } = await import('../../src/i18n.js')
    const calls = []
    let handler = null
    window.__QUORVEL__ = {
      label: 'widget',
      invoke: (cmd, args) => (calls.push([cmd, args]), Promise.resolve(null)),
      listen: (event, h) => ((handler = event === 'ui-language-changed' ? h : handler), Promise.resolve(() => {})),
    }
    try {
      setLocale('zh')
      await followLanguageOfOtherWindows()
      expect(calls.at(-1)).toEqual(['set_ui_language', { language: 'zh' }])
      handler({ payload: { language: 'en' } })
      expect(i18n.global.locale.value).toBe('en')
      expect(localStorage.getItem('app-locale')).toBe('en')
      handler({ payload: { language: 'fr' } })
      expect(i18n.global.locale.value).toBe('en')
      await setLocale('zh')
      expect(calls.at(-1)).toEqual(['set_ui_language', { language: 'zh' }])
    } finally {
      delete window.__QUORVEL__
      setLocale('zh')
    }
  })
})

describe('language', () => {
  it.each([
    ['fr', 'zh-TW', 'zh'],
    ['fr', 'de-DE', 'en'],
    [null, 'zh-CN', 'zh'],
    [null, 'en-US', 'en'],
    ['en', 'zh-CN', 'en'],
    ['zh', 'en-GB', 'zh'],
    ['ZH', 'de-DE', 'en'],
  ])('stored %s with browser %s starts in %s', (stored, browser, locale) => {
    if (stored !== null) localStorage.setItem('app-locale', stored)
    browserLanguage(browser)
    expect(initialLocale()).toBe(locale)
    expect(activeMessageTable()).toBe(locale === 'zh' ? zh : en)
  })

  it('reads the stored language at every feedback text', () => {
    browserLanguage('zh-CN')
    expect(recordingFeedbackText('no_signal')).toBe('未检测到声音')
    setLocale('en')
    expect(recordingFeedbackText('no_signal')).toBe('No sound detected')
    expect(i18n.global.locale.value).toBe('en')
    setLocale('fr')
    expect(localStorage.getItem('app-locale')).toBe('en')
    setLocale('zh')
  })

  it('tells the document its language', async () => {
    setLocale('en')
    await nextTick()
    expect(document.documentElement.lang).toBe('en')
    setLocale('zh')
    await nextTick()
    expect(document.documentElement.lang).toBe('zh-CN')
  })
})

describe('recording feedback', () => {
  it.each([
    ['device_changed', '', '当前麦克风：未知设备'],
    ['device_changed', 'USB Mic', '当前麦克风：USB Mic'],
    ['device_changed', 'Mic $& {device}', '当前麦克风：Mic $& {device}'],
    ['device_error', '', '麦克风不可用'],
    ['no_speech', '', '未识别到语音'],
    ['recognition_failed', '', '未识别到语音'],
    ['processing_failed', '', '识别失败，请重试'],
    ['partly_recognised', '', '部分录音未能识别'],
    ['success', '', ''],
    ['toString', '', ''],
    [undefined, '', ''],
  ])('%s (%s) reads %s', (kind, device, text) => {
    localStorage.setItem('app-locale', 'zh')
    expect(recordingFeedbackText(kind, device)).toBe(text)
  })

  it('gives notification content for a device error only', () => {
    localStorage.setItem('app-locale', 'en')
    expect(recordingNotificationContent('device_error')).toEqual({
      title: 'Quorvel',
      body: 'Microphone unavailable. Check your device.',
    })
    expect(recordingNotificationContent('no_signal')).toBeNull()
  })
})

describe('toast', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('shows one toast at a time and restarts its time', () => {
    showToast('first', 'error')
    vi.advanceTimersByTime(2000)
    showToast('second')
    expect(toastState).toMatchObject({ visible: true, message: 'second', type: 'info' })
    vi.advanceTimersByTime(2999)
    expect(toastState.visible).toBe(true)
    vi.advanceTimersByTime(1)
    expect(toastState.visible).toBe(false)
    showToast('third', 'success', 500)
    hideToast()
    expect(toastState.visible).toBe(false)
  })
})

describe('useShellEvent', () => {
  let pending
  beforeEach(() => {
    pending = []
    window.__QUORVEL__ = {
      label: 'widget',
      listen: (event) =>
        new Promise((resolve) => {
          const release = vi.fn()
          pending.push({ event, resolve: () => resolve(release), release })
        }),
    }
  })
  afterEach(() => {
    delete window.__QUORVEL__
  })

  function mountWith(setup) {
    const el = document.createElement('div')
    const app = createApp(defineComponent({ setup, render: () => h('div') }))
    app.mount(el)
    return app
  }

  it('releases a subscription that completes after its view went away', async () => {
    const app = mountWith(() => {
      useShellEvent('transcribe-state', () => {})
    })
    await nextTick()
    expect(pending.map((p) => p.event)).toEqual(['transcribe-state'])
    app.unmount()
    pending[0].resolve()
    await nextTick()
    await Promise.resolve()
    expect(pending[0].release).toHaveBeenCalledTimes(1)
  })

  it('keeps a subscription while the view lives and releases it once', async () => {
    let stop
    const app = mountWith(() => {
      stop = useShellEvent('stats-updated', () => {}, { immediate: true })
    })
    expect(pending).toHaveLength(1)
    pending[0].resolve()
    await Promise.resolve()
    await Promise.resolve()
    expect(pending[0].release).not.toHaveBeenCalled()
    stop()
    app.unmount()
    expect(pending[0].release).toHaveBeenCalledTimes(1)
  })
})
