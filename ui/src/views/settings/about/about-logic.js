// File names, dates and failure texts of the About and FAQ pages.
import { translate } from '../../../i18n.js'
import { errorText } from '../../../utils/errorText.js'

export { errorText }

// What a failed update check tells the user: the update server out of reach, or its answer not
// usable. The native text (a URL, the transfer's own words) stays in the console.
export function updateCheckFailureText(error) {
  const text = errorText(error)
  if (/^请求 \S+ 失败: /.test(text)) return translate('settings.update_check_unreachable')
  return translate('settings.update_check_invalid')
}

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
