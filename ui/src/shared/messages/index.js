import zh from './zh.js'
import en from './en.js'

export { zh, en }

// Keys that only the Chinese table holds: none now, every text has its English side. A key missing
// from a table falls back to the caller's default text.
export const ZH_ONLY_KEYS = []
