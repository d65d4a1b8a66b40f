// The main document's translation instance: composition mode, the stored or browser language,
// English as the fallback.
import { watch } from 'vue'
import { createI18n } from 'vue-i18n'
import { zh, en } from './shared/messages/index.js'
import { LOCALE_STORAGE_KEY, browserLanguage, storedLocale } from './shared/recording-feedback.js'
import { invoke, isInsideShell, listen } from './shared/bridge.js'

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

function applyLocale(locale) {
  i18n.global.locale.value = locale
  try {
    localStorage.setItem(LOCALE_STORAGE_KEY, locale)
  } catch {
    // Storage may be unavailable; the language still changes for this document.
  }
}

// Tells the native side the language, which then draws its own texts in it (tray, window titles,
// file chooser) and passes it to every other window ("ui-language-changed").
function tellNative(locale) {
  if (!isInsideShell()) return Promise.resolve()
  return invoke('set_ui_language', { language: locale }).catch((e) => console.warn('[i18n] set_ui_language failed:', e))
}

// Switches this document's language, remembers it for every window's next start and has every
// open window follow.
export function setLocale(locale) {
  if (!SUPPORTED_LOCALES.includes(locale)) return
  applyLocale(locale)
  return tellNative(locale)
}

// Once per document inside the shell: says which language it starts in and follows a choice made
// in another window. Resolves to the release of the subscription.
export async function followLanguageOfOtherWindows() {
  if (!isInsideShell()) return () => {}
  let release = () => {}
  try {
    release = await listen('ui-language-changed', (e) => {
      const locale = e?.payload?.language
      if (SUPPORTED_LOCALES.includes(locale) && locale !== i18n.global.locale.value) applyLocale(locale)
    })
  } catch (e) {
    console.warn('[i18n] failed to follow the language of other windows:', e)
  }
  await tellNative(i18n.global.locale.value)
  return release
}

// Text of `key` in the current language (English when it lacks the key); `fallback` when neither
// table holds it.
export function translate(key, params = {}, fallback) {
  const { t, te } = i18n.global
  if (fallback !== undefined && !te(key) && !te(key, 'en')) return fallback
  return t(key, params)
}
