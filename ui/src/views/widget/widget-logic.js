// Constants and pure helpers of the widget view.

export const FIRST_LOAD_CHECK_MS = 20000
export const LATER_LOAD_CHECK_MS = 40000
export const DOWNLOAD_CHECK_MS = 300000
export const AUTO_HIDE_MS = 300
export const DOTS_PERIOD_MS = 500
export const RESEND_MS = 120
export const COPIED_MS = 2000

export const RING_RADIUS = 28
export const RING_CIRCUMFERENCE = 2 * Math.PI * RING_RADIUS

export function downloadFraction(downloaded, total) {
  return total > 0 ? Math.min(downloaded / total, 1) : 0
}

export function megabytes(bytes) {
  return Math.round(bytes / 1048576)
}

export function requestId() {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID()
  const hex = Array.from({ length: 12 }, () => Math.floor(Math.random() * 16).toString(16)).join('')
  return `${Date.now()}-${hex}`
}
