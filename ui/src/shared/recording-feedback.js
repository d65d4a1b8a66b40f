// Texts of recording feedback and of the microphone-failure notification. They read the stored
// language at every call, so a language change in another window applies to the next text at
// once (the floating panel has no translation instance of its own).
import { zh, en } from './messages/index.js'

export const LOCALE_STORAGE_KEY = 'app-locale'

export function browserLanguage() {
  return typeof navigator !== 'undefined' && typeof navigator.language === 'string' ? navigator.language : ''
}

export function storedLocale() {
  try {
    return localStorage.getItem(LOCALE_STORAGE_KEY)
  } catch {
    return null
  }
}

export function activeMessageTable() {
  const stored = storedLocale()
  if (stored === 'en') return en
  if (stored === 'zh') return zh
  return browserLanguage().startsWith('zh') ? zh : en
}

const FEEDBACK_KEYS = {
  device_error: 'device_error',
  no_signal: 'no_signal',
  no_speech: 'no_speech',
  recognition_failed: 'recognition_failed',
  processing_failed: 'processing_failed',
  partly_recognised: 'partly_recognised',
}

export function recordingFeedbackText(kind, deviceName = '') {
  const table = activeMessageTable().recording_feedback
  if (kind === 'device_changed') {
    const name = deviceName ? String(deviceName) : table.unknown_device
    // A plain replacement: a device name may contain braces or other message syntax.
    return table.device_changed.replace('{device}', () => name)
  }
  const key = Object.hasOwn(FEEDBACK_KEYS, kind) ? FEEDBACK_KEYS[kind] : null
  return key ? table[key] : ''
}

export function recordingNotificationContent(kind) {
  if (kind !== 'device_error') return null
  const table = activeMessageTable().recording_feedback
  return { title: table.notification_title, body: table.notification_device_error }
}
