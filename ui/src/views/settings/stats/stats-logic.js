// Figures of the statistics page, read from the usage counters' answer.

// The totals of `get_usage_stats` ({totals: {time_saved_sec, total_chars, corrections}, today}),
// also accepting the flat shape of "stats-updated" ({total_sec, total_chars, total_corrections}).
export function usageTotals(answer) {
  const totals = answer && typeof answer === 'object' && answer.totals && typeof answer.totals === 'object' ? answer.totals : null
  const pick = (nested, flat) => {
    const v = totals ? totals[nested] : answer?.[flat]
    return typeof v === 'number' && Number.isFinite(v) ? v : 0
  }
  return {
    seconds: pick('time_saved_sec', 'total_sec'),
    chars: pick('total_chars', 'total_chars'),
    corrections: pick('corrections', 'total_corrections'),
  }
}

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
