// Pure parts of the system settings page: the snapshot fields, the rows' commands, the microphone
// options and the hotkey texts.
import { acceptSnapshotVersion } from '../../../composables/useNativeValues.js'

export const SYSTEM_DEFAULT_MICROPHONE = '__system_default__'
export const PUNCTUATION_MODES = ['keep', 'remove_trailing', 'remove_all']
export const DEFAULT_PUNCTUATION_MODE = 'remove_trailing'

// Page setting → snapshot `preference` field, and its value before the first snapshot.
export const PREFERENCE_FIELDS = {
  holdToTalk: ['hold_to_record', false],
  floatingBall: ['floating_ball_enabled', false],
  smartNumber: ['convert_chinese_number', true],
  filterFiller: ['filter_filler_words', false],
  traditionalChinese: ['output_traditional_chinese', false],
  punctuationMode: ['punctuation_mode', DEFAULT_PUNCTUATION_MODE],
  forceClipboard: ['force_clipboard_input', true],
  keepOutputInClipboard: ['keep_output_in_clipboard', false],
  microphone: ['selected_microphone_name', SYSTEM_DEFAULT_MICROPHONE],
  muteOnRecording: ['mute_on_recording', false],
  keepMicAlive: ['keep_microphone_alive', false],
  saveDataset: ['save_dataset', false],
}

export function initialPreferences() {
  return Object.fromEntries(Object.entries(PREFERENCE_FIELDS).map(([k, [, v]]) => [k, v]))
}

// Applies a snapshot to `prefs` unless it is stale (acceptSnapshotVersion). Returns whether it
// was applied.
export function applySnapshot(prefs, tracker, payload) {
  if (!acceptSnapshotVersion(tracker, payload)) return false
  const p = payload.preference
  if (p && typeof p === 'object') {
    for (const [key, [field]] of Object.entries(PREFERENCE_FIELDS)) {
      if (key === 'punctuationMode') prefs[key] = p[field] ? String(p[field]) : DEFAULT_PUNCTUATION_MODE
      else if (key === 'microphone') prefs[key] = p[field] ? String(p[field]) : SYSTEM_DEFAULT_MICROPHONE
      else prefs[key] = Boolean(p[field])
    }
  }
  return true
}

// One row per setting the page writes: the command, its arguments for a value, the console text
// of a failure, whether a failure also shows a toast, and the info toast after a success.
export const SETTING_ROWS = {
  holdToTalk: { command: 'set_hold_to_record_setting', failure: '设置按住说话模式失败，将回滚UI:' },
  floatingBall: { command: 'set_floating_ball_enabled', failure: '设置悬浮球失败，将回滚UI:' },
  smartNumber: { command: 'set_convert_chinese_numbers_setting', failure: '设置智能数字转换失败，将回滚UI:' },
  filterFiller: { command: 'set_filter_filler_words_setting', failure: '设置填充词过滤失败，将回滚UI:', toastOnFailure: true },
  traditionalChinese: { command: 'set_output_traditional_chinese_setting', failure: '设置输出繁体中文失败，将回滚UI:' },
  punctuationMode: {
    command: 'set_punctuation_mode_setting',
    args: (mode) => ({ mode }),
    failure: '设置标点处理模式失败，将回滚UI:',
    confirmed: true,
  },
  forceClipboard: { command: 'set_force_clipboard_input_setting', failure: '设置使用复制粘贴输入失败，将回滚UI:' },
  keepOutputInClipboard: { command: 'set_keep_output_in_clipboard_setting', failure: '设置保留识别文本到剪贴板失败，将回滚UI:' },
  microphone: {
    command: 'set_selected_microphone',
    args: (value) => ({ deviceName: value === SYSTEM_DEFAULT_MICROPHONE ? null : value }),
    failure: '设置手动麦克风失败，将回滚UI:',
    toastOnFailure: true,
    confirmed: true,
  },
  muteOnRecording: { command: 'set_mute_on_recording', failure: '设置录音时静音失败，将回滚UI:' },
  keepMicAlive: {
    command: 'set_keep_microphone_alive_setting',
    failure: '设置麦克风常驻失败，将回滚UI:',
    toastOnFailure: true,
    successToast: (on) => [on ? 'settings.keep_mic_alive_enabled' : 'settings.keep_mic_alive_disabled', 3000],
  },
  autostart: { command: 'set_autostart_enabled', failure: '设置自启动失败，将回滚UI:' },
  saveDataset: {
    command: 'set_dataset_settings',
    // A null folder keeps the stored dataset folder.
    args: (on) => ({ payload: { save_dataset: on, dataset_dir: null } }),
    failure: '设置数据集保存失败:',
    toastOnFailure: true,
    successToast: (on) => [on ? 'settings.dataset_enabled' : 'settings.dataset_disabled', 4000],
  },
}

export function rowArgs(key, value) {
  const row = SETTING_ROWS[key]
  return row.args ? row.args(value) : { enabled: value }
}

// A failed row's toast: the error when the command failed with a text, else the generic text.
export function failureText(t, error) {
  return typeof error === 'string' && error !== '' ? error : t('settings.setting_failed')
}

// The microphone drop-down: the system default, each listed device, and the chosen device when
// the list does not hold it (kept, never replaced by the default).
export function microphoneOptions(t, devices, chosen) {
  const options = [{ value: SYSTEM_DEFAULT_MICROPHONE, label: t('settings.system_default_microphone') }]
  for (const d of Array.isArray(devices) ? devices : []) {
    if (!d || typeof d.name !== 'string') continue
    options.push({ value: d.name, label: d.isDefault ? d.name + t('settings.current_system_default_suffix') : d.name })
  }
  if (chosen && chosen !== SYSTEM_DEFAULT_MICROPHONE && !options.some((o) => o.value === chosen)) {
    options.push({ value: chosen, label: t('settings.microphone_not_detected', { name: chosen }), missing: true })
  }
  return options
}

export const SINGLE_KEY_OPTIONS = ['AltLeft', 'AltRight']

// The error line for a capture error result.
export function captureErrorText(t, result) {
  if (result?.code === 'single_shift_not_supported') return t('settings.shortcut_error_shift')
  if (result?.code === 'single_modifier_not_supported') return t('settings.single_modifier_not_supported')
  if (result?.type === 'commit_error') {
    return typeof result.error === 'string' && result.error !== '' ? result.error : t('settings.shortcut_set_failed')
  }
  return t('settings.shortcut_error')
}

export function hotkeyFailureText(t, error) {
  return typeof error === 'string' && error !== '' ? error : t('settings.shortcut_set_failed')
}
