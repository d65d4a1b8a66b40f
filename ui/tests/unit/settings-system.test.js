// The settings window's routes and the system settings page: snapshot versions, per-row
// rollback, the microphone list and the hotkey texts.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { buildNavItems, resolvePrimary, resolveTabRoute, validateAdvancedRequest } from '../../src/views/settings/navigation.js'
import {
  applySnapshot,
  captureErrorText,
  initialPreferences,
  microphoneOptions,
} from '../../src/views/settings/system/system-settings-logic.js'
import { createSnapshotTracker } from '../../src/composables/useNativeValues.js'
import SystemSettings from '../../src/views/settings/system/SystemSettings.vue'
import { i18n } from '../../src/i18n.js'
import { toastState, hideToast } from '../../src/composables/useToast.js'
import { choose, installFakeBridge, mountView, settle } from './mount.js'

const t = (key, params) => i18n.global.t(key, params)
beforeEach(() => {
  i18n.global.locale.value = 'zh'
})

describe('tab routes', () => {
  it.each([
    ['dictionary', { primary: 'dictionary', secondary: { dictionary: 'replace_dictionary' } }],
    ['hotword', { primary: 'dictionary', secondary: { dictionary: 'proper_nouns' } }],
    ['ai', { primary: 'ai', secondary: { ai: 'prompt_management' } }],
    ['transcribe', { primary: 'transcribe' }],
    ['system', { primary: 'system' }],
    ['account', { primary: 'account' }],
    ['stats', { primary: 'stats' }],
    ['faq', { primary: 'faq' }],
    ['about', { primary: 'about' }],
  ])('%s', (name, route) => {
    expect(resolveTabRoute(name)).toEqual(route)
  })

  it.each([['mcp'], [''], [42], [null], [{ tab: 'system' }]])('falls back to the dictionary for %j with a warning', (payload) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    expect(resolveTabRoute(payload)).toEqual({ primary: 'dictionary', secondary: { dictionary: 'replace_dictionary' } })
    expect(warn).toHaveBeenCalledWith('[Settings] 未知 switch-settings-tab payload，回退默认页:', payload)
  })

  it('lists the pages in order, with the update dot on About only', () => {
    const items = buildNavItems(t, true)
    expect(items.map((i) => [i.id, i.icon])).toEqual([
      ['dictionary', 'fa-book'], ['transcribe', 'fa-file-audio'], ['ai', 'fa-robot'], ['system', 'fa-sliders'],
      ['account', 'fa-user'], ['stats', 'fa-chart-column'], ['faq', 'fa-circle-question'], ['about', 'fa-circle-info'],
    ])
    expect(items.filter((i) => i.badgeDot).map((i) => i.id)).toEqual(['about'])
    expect(buildNavItems(t, false).some((i) => i.badgeDot)).toBe(false)
  })

  it('selects the first entry for an unknown page and nothing for an empty id', () => {
    expect(resolvePrimary('about')).toBe('about')
    expect(resolvePrimary('nope')).toBe('dictionary')
    expect(resolvePrimary('')).toBeNull()
  })

  it('accepts only well-formed open-advanced requests', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const good = { source: 'widget_manual_download', requestId: 'r1', ts: 1 }
    expect(validateAdvancedRequest(good)).toBe('r1')
    for (const bad of [null, 'r1', [good], { ...good, source: 'tray' }, { ...good, requestId: '' }, { ...good, requestId: 7 }, { ...good, ts: '1' }]) {
      expect(validateAdvancedRequest(bad), JSON.stringify(bad)).toBeNull()
    }
    expect(warn.mock.calls.map((c) => c[0])).toEqual([
      '[Settings] open-system-advanced-settings payload 非法:',
      '[Settings] open-system-advanced-settings payload 非法:',
      '[Settings] open-system-advanced-settings payload 非法:',
      ...Array(4).fill('[Settings] open-system-advanced-settings payload 字段非法:'),
    ])
  })
})

const pref = (over = {}) => ({
  hold_to_record: false, floating_ball_enabled: false, convert_chinese_number: true, filter_filler_words: false,
  output_traditional_chinese: false, punctuation_mode: 'remove_trailing', force_clipboard_input: true,
  keep_output_in_clipboard: false, selected_microphone_name: null, mute_on_recording: false,
  keep_microphone_alive: false, save_dataset: false, ...over,
})

describe('applySnapshot', () => {
  it('applies only newer versions; version 0 always, without moving the last version', () => {
    const prefs = initialPreferences()
    const tracker = createSnapshotTracker()
    const steps = [
      [{ snapshot_version: 5, preference: pref({ hold_to_record: true }) }, true, true, 5],
      [{ snapshot_version: 4, preference: pref({ hold_to_record: false }) }, false, true, 5],
      [{ snapshot_version: 5, preference: pref({ hold_to_record: false }) }, false, true, 5],
      [{ snapshot_version: 0, preference: pref({ hold_to_record: false }) }, true, false, 5],
      [{ preference: pref({ hold_to_record: true }) }, true, true, 5],
      [{ snapshot_version: 6 }, true, true, 6],
      [null, false, true, 6],
      ['x', false, true, 6],
    ]
    for (const [payload, applied, hold, version] of steps) {
      expect(applySnapshot(prefs, tracker, payload), JSON.stringify(payload)).toBe(applied)
      expect(prefs.holdToTalk).toBe(hold)
      expect(tracker.lastVersion).toBe(version)
    }
  })

  it('falls back for an empty punctuation mode and a missing microphone', () => {
    const prefs = initialPreferences()
    applySnapshot(prefs, createSnapshotTracker(), { snapshot_version: 1, preference: pref({ punctuation_mode: '', selected_microphone_name: '' }) })
    expect(prefs).toMatchObject({ punctuationMode: 'remove_trailing', microphone: '__system_default__', smartNumber: true })
  })
})

describe('page texts', () => {
  it('lists the system default, the devices and a chosen device that is missing', () => {
    const devices = [{ name: 'Built-in', isDefault: true }, { name: 'USB', isDefault: false }]
    expect(microphoneOptions(t, devices, 'Headset')).toEqual([
      { value: '__system_default__', label: '系统默认' },
      { value: 'Built-in', label: 'Built-in（当前系统默认）' },
      { value: 'USB', label: 'USB' },
      { value: 'Headset', label: 'Headset（当前未检测到）', missing: true },
    ])
    expect(microphoneOptions(t, devices, 'USB')).toHaveLength(3)
    expect(microphoneOptions(t, undefined, '__system_default__')).toHaveLength(1)
  })

  it('maps capture errors to the error line', () => {
    expect(captureErrorText(t, { code: 'single_shift_not_supported' })).toBe('暂不支持将 Shift 作为单独快捷键')
    expect(captureErrorText(t, { code: 'single_modifier_not_supported' })).toBe('此按键暂不支持作为快捷键')
    expect(captureErrorText(t, { code: 'unsupported_key_value' })).toBe('快捷键格式无效，请重试')
    expect(captureErrorText(t, { type: 'commit_error', error: '与模板快捷键冲突' })).toBe('与模板快捷键冲突')
    expect(captureErrorText(t, { type: 'commit_error', error: { code: 1 } })).toBe('设置快捷键失败，请重试')
  })
})

describe('SystemSettings', () => {
  let fake
  let view
  beforeAll(async () => {
    fake = await installFakeBridge('settings')
  })
  beforeEach(() => {
    fake.calls.length = 0
    fake.respond('get_hotkey_capabilities', { single_modifiers: ['AltLeft', 'AltRight'] })
    fake.respond('list_available_microphones', [{ name: 'Built-in', isDefault: true }])
    fake.respond('get_model_store_dir', '/models')
    fake.respond('get_recording_hotkey', fake.native.get_recording_hotkey)
    fake.respond('get_autostart_enabled', false)
    fake.respond('get_system_settings_snapshot', { snapshot_version: 5, preference: pref({ selected_microphone_name: 'USB' }) })
    vi.spyOn(console, 'error').mockImplementation(() => {})
    hideToast()
  })
  afterEach(() => view?.unmount())

  const on = (row) => view.$(`[data-row="${row}"]`).getAttribute('aria-checked') === 'true'
  const click = async (row) => {
    view.$(`[data-row="${row}"]`).click()
    await settle()
  }

  async function open() {
    view = mountView(SystemSettings)
    await settle()
    await vi.waitFor(() => expect(fake.listening('settings-state-updated')).toBe(1))
  }

  it('follows the snapshot events by version', async () => {
    await open()
    expect(on('smartNumber')).toBe(true)
    expect(view.$('[data-row="microphone"]').value).toBe('USB')
    expect(view.$('[data-row="microphone"] option:last-child').textContent).toBe('USB（当前未检测到）')
    fake.emit('settings-state-updated', { snapshot_version: 4, preference: pref({ convert_chinese_number: false }) })
    await settle()
    expect(on('smartNumber')).toBe(true)
    fake.emit('settings-state-updated', { snapshot_version: 6, preference: pref({ convert_chinese_number: false }) })
    await settle()
    expect(on('smartNumber')).toBe(false)
    expect(view.$('[data-row="microphone"]').value).toBe('__system_default__')
    fake.emit('settings-state-updated', { snapshot_version: 0, preference: pref({ convert_chinese_number: true }) })
    await settle()
    expect(on('smartNumber')).toBe(true)
  })

  it('returns each row to its last value when its command fails', async () => {
    await open()
    fake.fail('set_hold_to_record_setting', { code: 1, errorKey: 'error.unknown', message: 'x' })
    fake.fail('set_filter_filler_words_setting', '写入 ui_settings.json 失败: 磁盘已满')
    await click('holdToTalk')
    expect(on('holdToTalk')).toBe(false)
    expect(toastState.visible).toBe(false)
    await click('filterFiller')
    expect(on('filterFiller')).toBe(false)
    expect(toastState).toMatchObject({ visible: true, type: 'error', message: '写入 ui_settings.json 失败: 磁盘已满' })
    expect(fake.invoked('set_filter_filler_words_setting')[0].args).toEqual({ enabled: true })

    // The punctuation mode goes back to the last confirmed mode, not to the one shown before.
    fake.respond('set_punctuation_mode_setting', null)
    choose(view.$('[data-row="punctuationMode"]'), 'keep')
    await settle()
    fake.fail('set_punctuation_mode_setting', 'no')
    choose(view.$('[data-row="punctuationMode"]'), 'remove_all')
    await settle()
    expect(view.$('[data-row="punctuationMode"]').value).toBe('keep')
    expect(fake.invoked('set_punctuation_mode_setting').map((c) => c.args.mode)).toEqual(['keep', 'remove_all'])
  })

  it('shows the microphone list as busy until the sound server answers', async () => {
    let answer
    fake.handle('list_available_microphones', () => new Promise((resolve) => (answer = resolve)))
    view = mountView(SystemSettings)
    await settle()
    expect(view.$('[data-row="microphone"]').getAttribute('aria-busy')).toBe('true')
    answer([{ name: 'USB', isDefault: true }])
    await settle()
    expect(view.$('[data-row="microphone"]').getAttribute('aria-busy')).toBe('false')
  })

  it('sends the system default microphone as null and rereads the list on success', async () => {
    await open()
    fake.respond('set_selected_microphone', null)
    choose(view.$('[data-row="microphone"]'), '__system_default__')
    await settle()
    expect(fake.invoked('set_selected_microphone')[0].args).toEqual({ deviceName: null })
    expect(fake.invoked('list_available_microphones')).toHaveLength(2)
    fake.fail('set_selected_microphone', { code: 2, errorKey: 'error.microphone.unavailable', message: '麦克风不可用' })
    choose(view.$('[data-row="microphone"]'), 'Built-in')
    await settle()
    expect(view.$('[data-row="microphone"]').value).toBe('__system_default__')
    expect(toastState).toMatchObject({ type: 'error', message: '设置失败，请重试' })
  })

  it('confirms keeping the microphone and saving the dataset with info toasts', async () => {
    vi.useFakeTimers()
    try {
      await open()
      fake.respond('set_keep_microphone_alive_setting', null)
      fake.respond('set_dataset_settings', null)
      await click('keepMicAlive')
      expect(toastState).toMatchObject({ visible: true, type: 'info', message: '麦克风常驻已开启' })
      vi.advanceTimersByTime(3000)
      expect(toastState.visible).toBe(false)
      await click('saveDataset')
      expect(fake.invoked('set_dataset_settings')[0].args).toEqual({ payload: { save_dataset: true, dataset_dir: null } })
      expect(toastState.message).toBe('数据集保存已开启')
      vi.advanceTimersByTime(3999)
      expect(toastState.visible).toBe(true)
      vi.advanceTimersByTime(1)
      expect(toastState.visible).toBe(false)
    } finally {
      vi.useRealTimers()
    }
  })
})
