// The main document's translation instance: composition mode, the stored or browser language,
// English as the fallback.
import { watch } from 'vue'
import { createI18n } from 'vue-i18n'
import { zh, en } from './shared/messages/index.js'
import { LOCALE_STORAGE_KEY, browserLanguage, storedLocale } from './shared/recording-feedback.js'

export const SUPPORTED_LOCALES = ['zh', 'en']

export function initialLocale() {
  const stored = storedLocale()
  if (stored === 'zh' || stored === 'en') return stored
  return browserLanguage().startsWith('zh') ? 'zh' : 'en'
}

export function createAppI18n(locale = initialLocale()) {
  return createI18n({
    legacy: false,
    locale,
    fallbackLocale: 'en',
    messages: { zh, en },
    missingWarn: false,
    fallbackWarn: false,
  })
}

export const i18n = createAppI18n()

// The document says which language it is in (screen readers, fonts, hyphenation).
export const documentLang = (locale) => (locale === 'en' ? 'en' : 'zh-CN')
if (typeof document !== 'undefined') {
  watch(i18n.global.locale, (locale) => (document.documentElement.lang = documentLang(locale)), { immediate: true })
}

// Switches this document's language and remembers it for every window's next start.
export function setLocale(locale) {
  if (!SUPPORTED_LOCALES.includes(locale)) return
  i18n.global.locale.value = locale
  try {
    localStorage.setItem(LOCALE_STORAGE_KEY, locale)
  } catch {
    // Storage may be unavailable; the language still changes for this document.
  }
}

// Text of `key` in the current language (English when it lacks the key); `fallback` when neither
// table holds it.
export function translate(key, params = {}, fallback) {
  const { t, te } = i18n.global
  if (fallback !== undefined && !te(key) && !te(key, 'en')) return fallback
  return t(key, params)
}
