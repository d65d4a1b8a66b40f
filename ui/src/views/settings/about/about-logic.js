// File names and dates of the About and FAQ pages.
export { errorText } from '../../../utils/errorText.js'

const pad = (n, width = 2) => String(n).padStart(width, '0')

// "quorvel-log-YYYYMMDD-HHMMSS.log" in local time.
export function logExportName(date = new Date()) {
  const day = `${pad(date.getFullYear(), 4)}${pad(date.getMonth() + 1)}${pad(date.getDate())}`
  const time = `${pad(date.getHours())}${pad(date.getMinutes())}${pad(date.getSeconds())}`
  return `quorvel-log-${day}-${time}.log`
}

// YYYY-MM-DD in UTC.
export function utcDay(date = new Date()) {
  return `${pad(date.getUTCFullYear(), 4)}-${pad(date.getUTCMonth() + 1)}-${pad(date.getUTCDate())}`
}

// The image address of the feedback group, fetched again each UTC day.
export function dailyImageUrl(base, day) {
  const url = new URL(base)
  url.searchParams.set('d', day)
  return url.toString()
}
