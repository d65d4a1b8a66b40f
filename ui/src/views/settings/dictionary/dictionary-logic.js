// Editing copies of the replacement dictionary and the proper-noun list, and what Save sends.

export const HOTWORD_MAX_LEN = 20
// Models that take no hotwords: their page only changes its description.
export const MODELS_WITHOUT_HOTWORDS = ['FunAsrNano', 'Qwen3Asr1_7B', 'SenseVoiceSmall']

export const emptyRow = () => ({ wrong: '', correct: '' })

// Rows of a stored `replace_map`, in its order; never an empty list.
export function rowsFromMap(map) {
  const rows =
    map && typeof map === 'object' && !Array.isArray(map)
      ? Object.entries(map).map(([wrong, correct]) => ({ wrong, correct: correct == null ? '' : String(correct) }))
      : []
  return rows.length ? rows : [emptyRow()]
}

// The `replace_map` Save sends: trimmed keys, blank keys dropped, a later row's value winning
// while the key keeps the place of its first occurrence; values as typed.
export function mapFromRows(rows) {
  const map = {}
  for (const row of rows ?? []) {
    const key = String(row.wrong ?? '').trim()
    if (key === '') continue
    map[key] = String(row.correct ?? '')
  }
  return map
}

export const ruleCount = (rows) => (rows ?? []).filter((r) => String(r.wrong ?? '').trim() !== '').length

// Enter in the replacement field: a line break only with Shift; an input method confirming a
// candidate keeps its Enter.
export function swallowsEnter(event) {
  if (event.key !== 'Enter' || event.shiftKey) return false
  return !(event.isComposing || event.keyCode === 229)
}

export const hotwordsForDisplay = (list) => (Array.isArray(list) && list.length ? list.map(String) : ['', ''])

export const hotwordCount = (list) => (list ?? []).filter((w) => String(w).trim() !== '').length

// The list Save sends: {words} or, when an entry is over the limit, {tooLong} with the text the
// toast shows (its first 10 characters and "...").
export function normaliseHotwords(list) {
  const trimmed = (list ?? []).map((w) => String(w ?? '').trim()).filter((w) => w !== '')
  const long = trimmed.find((w) => w.length > HOTWORD_MAX_LEN)
  if (long !== undefined) return { tooLong: Array.from(long).slice(0, 10).join('') + '...' }
  return { words: [...new Set(trimmed)] }
}

const pad = (n, width = 2) => String(n).padStart(width, '0')

// Local date and time as YYYYMMDD-HHMMSS.
export function fileTimestamp(date = new Date()) {
  return (
    `${pad(date.getFullYear(), 4)}${pad(date.getMonth() + 1)}${pad(date.getDate())}-` +
    `${pad(date.getHours())}${pad(date.getMinutes())}${pad(date.getSeconds())}`
  )
}

export const dictionaryExportName = (date) => `quorvel-replace-dict-${fileTimestamp(date)}.json`
export const hotwordsExportName = (date) => `quorvel-hotwords-${fileTimestamp(date)}.txt`

// A file dialog answers one path, a list of paths, or null.
export function firstPath(answer) {
  if (Array.isArray(answer)) return answer.length ? String(answer[0]) : null
  return typeof answer === 'string' && answer !== '' ? answer : null
}
