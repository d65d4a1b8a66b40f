// Pure pieces of the media transcription page: file names, drops, subtitles and the AI time-out.

export const DEFAULT_AI_TIMEOUT_SEC = 60
export const MIN_AI_TIMEOUT_SEC = 1
export const MAX_AI_TIMEOUT_SEC = 600
export const FALLBACK_FORMATS = ['mp3', 'wav', 'flac', 'm4a', 'mp4', 'mkv']
export const CANCELLED_MESSAGE = '转录已取消'

// Last path component, for paths with either separator.
export function fileNameOf(path) {
  const text = String(path ?? '')
  return text.slice(Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\')) + 1)
}

// Lower-cased text after the last dot of the name; a name without a dot is taken whole.
export function extensionOf(name) {
  const text = String(name ?? '')
  const dot = text.lastIndexOf('.')
  return (dot < 0 ? text : text.slice(dot + 1)).toLowerCase()
}

// What a drop of `paths` does: nothing (null), a choice {path, name}, or {unsupported} with the
// refused extension (".opus"). Only the first path counts.
export function dropChoice(paths, formats) {
  if (!Array.isArray(paths) || paths.length === 0) return null
  const path = String(paths[0])
  const name = fileNameOf(path)
  const ext = extensionOf(name)
  if ((formats ?? []).includes(ext)) return { path, name }
  return { unsupported: '.' + ext }
}

// Suggested export name: the file name less its last extension (kept whole when the only dot
// is its first character), "transcription" without a file.
export function exportDefaultName(fileName) {
  if (!fileName) return 'transcription.srt'
  const dot = fileName.lastIndexOf('.')
  return (dot > 0 ? fileName.slice(0, dot) : fileName) + '.srt'
}

export function isSrtPath(path) {
  return String(path ?? '').toLowerCase().endsWith('.srt')
}

const pad = (n, width) => String(n).padStart(width, '0')

export function srtTime(ms) {
  const v = Math.max(0, Math.floor(Number(ms) || 0))
  const hours = Math.floor(v / 3600000)
  const minutes = Math.floor((v % 3600000) / 60000)
  const seconds = Math.floor((v % 60000) / 1000)
  return `${pad(hours, 2)}:${pad(minutes, 2)}:${pad(seconds, 2)},${pad(v % 1000, 3)}`
}

// SubRip text: numbered blocks of three lines, one empty line between blocks.
export function toSrt(segments) {
  return (segments ?? [])
    .map((s, i) => {
      const text = String(s.text ?? '')
      const body = text.endsWith('。') ? text.slice(0, -1) : text
      return `${i + 1}\n${srtTime(s.startMs)} --> ${srtTime(s.endMs)}\n${body}\n`
    })
    .join('\n')
}

// Seconds shown for a stored time-out in milliseconds.
export function timeoutSecondsFromMs(ms) {
  const v = typeof ms === 'number' ? ms : NaN
  if (!Number.isFinite(v) || v <= 0) return DEFAULT_AI_TIMEOUT_SEC
  return Math.min(MAX_AI_TIMEOUT_SEC, Math.max(MIN_AI_TIMEOUT_SEC, Math.round(v / 1000)))
}

// Whole seconds from 1 to 600 typed in the field (blanks around allowed), else null.
export function parseTimeoutSeconds(text) {
  const trimmed = String(text ?? '').trim()
  if (!/^[0-9]+$/.test(trimmed)) return null
  const v = Number(trimmed)
  return v >= MIN_AI_TIMEOUT_SEC && v <= MAX_AI_TIMEOUT_SEC ? v : null
}

// The answer of a transcription stopped by the user.
export function isCancelled(error) {
  if (error === CANCELLED_MESSAGE) return true
  return Boolean(error) && typeof error === 'object' && error.message === CANCELLED_MESSAGE
}

// The description handed to the summary: the media-type word, within the template when the
// user described the content.
export function summaryDescription(t, description, mediaType) {
  const type = t(mediaType === 'recording' ? 'transcribe.recording' : 'transcribe.video')
  const desc = String(description ?? '').trim()
  return desc === '' ? type : t('transcribe.ai_desc_template', { desc, type })
}

// The AI settings object with its time-out set to `seconds`; `changed` tells whether it must be
// written back. Throws on an answer that is not an object (the error's `key` names the text).
export function withTimeout(settings, seconds) {
  if (!settings || typeof settings !== 'object' || Array.isArray(settings)) {
    throw Object.assign(new Error('AI settings are not an object'), { key: 'transcribe.ai_settings_invalid' })
  }
  const next = { ...settings }
  const global = next.global && typeof next.global === 'object' && !Array.isArray(next.global) ? { ...next.global } : {}
  const ms = seconds * 1000
  const changed = global.timeout_ms !== ms
  global.timeout_ms = ms
  next.global = global
  return { settings: next, changed }
}
