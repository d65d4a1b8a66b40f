// Hotkey texts as the native side stores them ("alt+ArrowLeft", "AltRight", "MouseSide1") and as
// the pages show them ("Alt+ArrowLeft", "左 Alt").

// What the native side registers when nothing else is stored.
export const DEFAULT_RECORDING_HOTKEY = 'alt+ArrowLeft'

// `get_recording_hotkey` answers the text itself; an object with `current` is taken too.
export function hotkeyFromAnswer(answer) {
  const text = typeof answer === 'string' ? answer : answer?.current
  return typeof text === 'string' && text.trim() !== '' ? text : null
}

const MODIFIERS_MAC = { shift: 'Shift', control: 'Ctrl', alt: 'Option', super: 'Command' }
const MODIFIERS_OTHER = { shift: 'Shift', control: 'Ctrl', alt: 'Alt', super: 'Super' }

// The main key of an accelerator is a W3C code name: KeyA and Digit1 read as A and 1.
function keyName(code) {
  const m = /^(?:Key|Digit)([A-Z0-9])$/.exec(code)
  return m ? m[1] : code
}

// `t` gives the words for left and right; `mac` picks Option over Alt.
export function hotkeyDisplay(text, t, mac) {
  if (typeof text !== 'string') return ''
  const alt = mac ? '⌥ Option' : 'Alt'
  if (text === 'Alt') return alt
  if (text === 'AltLeft') return `${t('settings.shortcut_left')} ${alt}`
  if (text === 'AltRight') return `${t('settings.shortcut_right')} ${alt}`
  const parts = text.split('+')
  if (parts.length < 2 || parts.some((p) => p === '')) return keyName(text)
  const names = mac ? MODIFIERS_MAC : MODIFIERS_OTHER
  const main = parts.pop()
  return [...parts.map((p) => names[p.toLowerCase()] ?? p), keyName(main)].join('+')
}
