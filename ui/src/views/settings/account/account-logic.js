// Pure parts of the account page: input checks, the recent e-mail addresses, the suggestion list
// and the resend countdown.
import { reactive } from 'vue'

export const RECENT_EMAILS_KEY = 'account-recent-emails'
export const MAX_RECENT_EMAILS = 5
export const CODE_LENGTH = 6
export const RESEND_SECONDS = 60
// Business codes of a stored session the service no longer accepts.
export const INVALID_SESSION_CODES = [1105, 120003]

export const SIGNED_OUT = Object.freeze({ email: '', userId: '', isLoggedIn: false, isOffline: false })

export function signedOutUser() {
  return { ...SIGNED_OUT }
}

// Something@something.something, without blanks or further at signs.
export function isValidEmail(text) {
  return typeof text === 'string' && /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(text)
}

export function isCodeComplete(text) {
  return typeof text === 'string' && text.trim().length === CODE_LENGTH
}

export function isInvalidSession(error) {
  return Boolean(error) && typeof error === 'object' && INVALID_SESSION_CODES.includes(Number(error.code))
}

export function normalizeUser(record) {
  if (!record || typeof record !== 'object') return signedOutUser()
  return {
    email: typeof record.email === 'string' ? record.email : '',
    userId: typeof record.userId === 'string' ? record.userId : '',
    isLoggedIn: record.isLoggedIn === true,
    isOffline: record.isOffline === true,
  }
}

export function readRecentEmails(storage = globalThis.localStorage) {
  let list
  try {
    list = JSON.parse(storage.getItem(RECENT_EMAILS_KEY) ?? 'null')
  } catch {
    return []
  }
  if (!Array.isArray(list)) return []
  return list.filter((e) => typeof e === 'string' && isValidEmail(e)).slice(0, MAX_RECENT_EMAILS)
}

// The list after using `email`: it moves to the front, the oldest falls off; null for an address
// that is not valid (nothing is remembered).
export function withRecentEmail(list, email) {
  if (!isValidEmail(email)) return null
  return [email, ...list.filter((e) => e !== email)].slice(0, MAX_RECENT_EMAILS)
}

export function matchingSuggestions(list, typed) {
  const needle = String(typed ?? '').toLowerCase()
  return list.filter((e) => e.toLowerCase().includes(needle))
}

// The highlighted suggestion after an arrow key: down wraps from the last to the first, up from
// the first to the last and starts at the last when none is highlighted.
export function moveHighlight(index, count, direction) {
  if (count <= 0) return -1
  if (direction === 'down') return index < 0 || index >= count - 1 ? 0 : index + 1
  return index <= 0 ? count - 1 : index - 1
}

// The resend countdown: 60 s, one second at a time, stopped at 0 or by `stop`.
export function createCountdown(seconds = RESEND_SECONDS) {
  const state = reactive({ remaining: 0 })
  let timer = null
  function stop() {
    if (timer !== null) clearInterval(timer)
    timer = null
  }
  function start() {
    stop()
    state.remaining = seconds
    timer = setInterval(() => {
      state.remaining -= 1
      if (state.remaining <= 0) {
        state.remaining = 0
        stop()
      }
    }, 1000)
  }
  return { state, start, stop }
}
