// Display text of a failed command: a native key "error.area.reason" shows the table entry
// "errors.area.reason" of the current language, else the error's own message.
import { i18n } from '../i18n.js'
import { nativeText } from '../utils/errorText.js'

function unknownText() {
  const { t, te } = i18n.global
  return te('errors.unknown') || te('errors.unknown', 'en') ? t('errors.unknown') : '操作失败，请重试'
}

function candidateKey(errorKey) {
  return errorKey.startsWith('error.') ? 'errors.' + errorKey.slice('error.'.length) : errorKey
}

export function handleCommandError(error) {
  const { t, te } = i18n.global
  if (error === null || error === undefined || error === '') return unknownText()
  if (typeof error === 'string') {
    if (error.startsWith('error.')) {
      const key = candidateKey(error)
      if (te(key)) return t(key)
    }
    return nativeText(error)
  }
  if (typeof error === 'object' && typeof error.errorKey === 'string' && error.errorKey !== '') {
    const key = candidateKey(error.errorKey)
    if (te(key)) {
      if (error.errorKey === 'error.transcribe.resource_limit' && error.details) console.debug(error.details)
      return t(key)
    }
    return typeof error.message === 'string' && error.message !== '' ? nativeText(error.message) : unknownText()
  }
  return unknownText()
}

export function isErrorCode(error, code) {
  return Boolean(error) && typeof error === 'object' && Number(error.code) !== 0 && error.code === code
}

export function isErrorKey(error, key) {
  if (typeof error === 'string') return error === key
  if (error && typeof error === 'object' && typeof error.errorKey === 'string') return error.errorKey === key
  return false
}

export function useCommandError() {
  return { handleCommandError, isErrorCode, isErrorKey }
}
