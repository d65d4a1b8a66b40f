// Editing copies of the replacement dictionary and the proper-noun list, and what Save sends.

export const HOTWORD_MAX_LEN = 20
// The only model that biases its recognition towards the hotwords; with any other the saved words wait
// for it. Its card name's key, for the page's texts.
export const HOTWORD_MODEL = 'ParaformerChineseContextual'
export const HOTWORD_MODEL_NAME_KEY = 'settings.asr_cards.names.paraformer_contextual'

// Whether the current model applies hotwords; unknown (no answer yet) counts as applying, so the page
// does not warn before it knows.
export const hotwordsApply = (model) => model === undefined || model === HOTWORD_MODEL

export const emptyRow = () => ({ wrong: '', correct: '' })

// Rules travel as lists of [key, value] pairs (`replace_rules`), never as an object: an object
// drops a "__proto__" key and moves integer-like keys ("2", "10") before all others.

// Rows of a native answer's `replace_rules`, in their order; never an empty list.
export function rowsFromConfig(config) {
  const rules = Array.isArray(config?.replace_rules) ? config.replace_rules : []
  const rows = rules
    .filter((r) => Array.isArray(r) && typeof r[0] === 'string')
    .map(([wrong, correct]) => ({ wrong, correct: correct == null ? '' : String(correct) }))
  return rows.length ? rows : [emptyRow()]
}

// The `replace_rules` Save sends: trimmed keys, blank keys dropped, a later row's value winning
// while the key keeps the place of its first occurrence; values as typed.
export function rulesFromRows(rows) {
  const rules = new Map()
  for (const row of rows ?? []) {
    const key = String(row.wrong ?? '').trim()
    if (key !== '') rules.set(key, String(row.correct ?? ''))
  }
  return [...rules]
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
