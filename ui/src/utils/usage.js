// Readers of the usage counters: `get_usage_stats` answers the counters file's shape
// ({totals: {time_saved_sec, total_chars, corrections}, today: {date, ...}}), the "stats-updated"
// event a flat one ({today_sec, total_sec, today_chars, ...}). Both are accepted everywhere.

const number = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0)
const object = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : null)

export function usageTotals(answer) {
  const totals = object(object(answer)?.totals)
  if (totals) return { seconds: number(totals.time_saved_sec), chars: number(totals.total_chars), corrections: number(totals.corrections) }
  return { seconds: number(answer?.total_sec), chars: number(answer?.total_chars), corrections: number(answer?.total_corrections) }
}

// Seconds saved today, or null when the answer carries none.
export function todaySeconds(answer) {
  const today = object(object(answer)?.today)
  const v = today ? today.time_saved_sec : answer?.today_sec
  return typeof v === 'number' && Number.isFinite(v) ? v : null
}
