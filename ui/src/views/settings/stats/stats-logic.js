// Figures of the statistics page.
export { usageTotals } from '../../../utils/usage.js'

// "2时5分" / "2h5m": minutes rounded half up, never below zero.
export function formatSavedTime(seconds, t) {
  const s = typeof seconds === 'number' && Number.isFinite(seconds) ? seconds : 0
  const minutes = Math.max(0, Math.round(s / 60))
  return `${Math.floor(minutes / 60)}${t('stats.hours')}${minutes % 60}${t('stats.minutes')}`
}

// With the thousands separators of the web view's default locale.
export function groupedNumber(n) {
  return Number(n || 0).toLocaleString()
}
