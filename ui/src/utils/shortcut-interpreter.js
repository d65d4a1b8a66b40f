// Turns key and mouse events into the canonical hotkey texts the native side stores: an
// accelerator ("shift+control+KeyK": lower-case prefixes in the order shift, control, alt, super,
// then the key's W3C code name), a lone modifier ("AltLeft", "AltRight", ...) or a mouse button
// ("MouseMiddle", "MouseSide1", "MouseSide2"). Pure: no listeners, no native calls.
import { detectPlatform } from '../composables/platform.js'

const MODIFIERS = new Set(['Control', 'Shift', 'Alt', 'AltLeft', 'AltRight', 'Meta'])
const UNSUPPORTED_KEY_VALUES = new Set(['Dead', 'Unidentified', 'Process'])

// Named keys whose key value is already the native side's key name.
const NAMED_KEYS = new Set([
  'Enter', 'Tab', 'Backspace', 'Delete', 'Insert', 'Home', 'End', 'PageUp', 'PageDown',
  'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'CapsLock', 'NumLock', 'ScrollLock',
  'PrintScreen', 'Pause', 'ContextMenu',
  ...Array.from({ length: 24 }, (_, i) => `F${i + 1}`),
])

// Characters of the unshifted US keys and the code names of those keys.
const PUNCTUATION = {
  '`': 'Backquote', '-': 'Minus', '=': 'Equal', '[': 'BracketLeft', ']': 'BracketRight',
  '\\': 'Backslash', ';': 'Semicolon', "'": 'Quote', ',': 'Comma', '.': 'Period', '/': 'Slash',
}

const NUMPAD_CODES = new Set([
  ...Array.from({ length: 10 }, (_, i) => `Numpad${i}`),
  'NumpadAdd', 'NumpadSubtract', 'NumpadMultiply', 'NumpadDivide', 'NumpadDecimal', 'NumpadEnter', 'NumpadEqual',
])

// Physical key codes that can stand in for a character the layout produced under Shift or
// Option ("!" of Shift+1, "å" of Option+A) or a non-Latin character.
function physicalName(code) {
  if (typeof code !== 'string') return null
  if (/^Key[A-Z]$/.test(code) || /^Digit[0-9]$/.test(code)) return code
  if (Object.values(PUNCTUATION).includes(code)) return code
  return null
}

// Every main-key name this interpreter can write (the native accelerator parser knows them all).
export const MAIN_KEY_NAMES = [
  ...NAMED_KEYS,
  'Space',
  ...Array.from({ length: 26 }, (_, i) => `Key${String.fromCharCode(65 + i)}`),
  ...Array.from({ length: 10 }, (_, i) => `Digit${i}`),
  ...Object.values(PUNCTUATION),
  ...NUMPAD_CODES,
]

// The key's name: the key the layout produced where it has one, so that the native side binds
// the key the user sees; the physical key where the produced character has no name.
function mainKeyName(event) {
  const key = event.key
  const code = event.code
  if (NUMPAD_CODES.has(code) && key.length === 1) return code
  if (key === ' ') return 'Space'
  if (NAMED_KEYS.has(key)) return key
  if ([...key].length === 1) {
    if (/^[a-z]$/i.test(key)) return `Key${key.toUpperCase()}`
    if (/^[0-9]$/.test(key)) return `Digit${key}`
    if (Object.hasOwn(PUNCTUATION, key)) return PUNCTUATION[key]
    return physicalName(code)
  }
  return null
}

function modifierOf(event) {
  const { key, code } = event
  if (key === 'Alt' || key === 'AltGraph') {
    if (code === 'AltLeft') return 'AltLeft'
    if (code === 'AltRight' || key === 'AltGraph') return 'AltRight'
    return 'Alt'
  }
  return MODIFIERS.has(key) ? key : null
}

const SHORTCUT_NAME = { Control: 'Ctrl', Alt: 'Alt', AltLeft: 'AltLeft', AltRight: 'AltRight', Meta: 'Win', Shift: 'Shift' }
const DISPLAY_MAC = { Meta: 'Command', AltLeft: 'Left Option', AltRight: 'Right Option', Alt: 'Option', Control: 'Ctrl' }
const DISPLAY_OTHER = { Meta: 'Win', AltLeft: 'Left Alt', AltRight: 'Right Alt', Alt: 'Alt', Control: 'Ctrl' }

function enabledButtons(option) {
  if (option === true) return new Set(['middle', 'side1', 'side2'])
  if (Array.isArray(option)) return new Set(option)
  return new Set()
}

const MOUSE = [
  [1, 'middle', 'MouseMiddle'],
  [3, 'side1', 'MouseSide1'],
  [4, 'side2', 'MouseSide2'],
]

const NOOP = Object.freeze({ type: 'noop' })

export function createShortcutInterpreter(options = {}) {
  const platform = options.platform || detectPlatform()
  // The Command/Windows key inside a combination; the native side writes it "super".
  const metaComboKey = options.metaComboKey || 'Super'
  const buttons = enabledButtons(options.mouseButtons)
  const singleModifiers = () => {
    const caps = typeof options.getCapabilities === 'function' ? options.getCapabilities() : null
    return Array.isArray(caps?.single_modifiers) ? caps.single_modifiers : []
  }

  let pendingModifiers = new Set()
  let pressedModifiers = new Set()
  let modifierOrder = []
  let sawNonModifier = false

  function reset() {
    pendingModifiers = new Set()
    pressedModifiers = new Set()
    modifierOrder = []
    sawNonModifier = false
  }

  function getState() {
    return {
      platform,
      metaComboKey,
      pendingModifiers: [...pendingModifiers],
      pressedModifiers: [...pressedModifiers],
      modifierOrder: [...modifierOrder],
      sawNonModifier,
    }
  }

  function handleKeydown(event) {
    const key = event?.key
    if (!key) return NOOP
    if (key === 'Escape') return { type: 'cancel', reason: 'escape' }
    if (event.isComposing || event.keyCode === 229) return NOOP
    const modifier = modifierOf(event)
    if (modifier) {
      if (!event.repeat) {
        pressedModifiers.add(modifier)
        pendingModifiers.add(modifier)
        if (!modifierOrder.includes(modifier)) modifierOrder.push(modifier)
      }
      return NOOP
    }
    if (UNSUPPORTED_KEY_VALUES.has(key)) return { type: 'error', code: 'unsupported_key_value', key }
    const name = mainKeyName(event)
    if (!name) return { type: 'error', code: 'shortcut_error', key }
    const prefixes = []
    if (event.shiftKey) prefixes.push('shift')
    if (event.ctrlKey) prefixes.push('control')
    if (event.altKey) prefixes.push('alt')
    if (event.metaKey) prefixes.push(metaComboKey.toLowerCase())
    sawNonModifier = true
    return { type: 'commit', hotkey: [...prefixes, name].join('+'), source: 'keyboard' }
  }

  function handleKeyup(event) {
    const modifier = event?.key ? modifierOf(event) : null
    if (!modifier) return NOOP
    pressedModifiers.delete(modifier)
    pendingModifiers.delete(modifier)
    if (sawNonModifier) return NOOP
    if (pendingModifiers.size > 0) return NOOP
    if (modifierOrder.length === 0) return NOOP
    const pressed = modifierOrder
    reset()
    // Modifier-only combinations are never shortcuts.
    if (pressed.length > 1) return NOOP
    const only = pressed[0]
    const name = SHORTCUT_NAME[only]
    if (only === 'Shift') return { type: 'error', code: 'single_shift_not_supported', key: 'Shift' }
    if (singleModifiers().includes(name)) return { type: 'commit', hotkey: name, source: 'keyboard' }
    const display = platform === 'macos' ? DISPLAY_MAC : DISPLAY_OTHER
    return { type: 'error', code: 'single_modifier_not_supported', key: name, domKey: only, displayKey: display[only] }
  }

  function handleMousedown(event) {
    const hit = MOUSE.find(([button]) => button === event?.button)
    if (!hit || !buttons.has(hit[1])) return NOOP
    return { type: 'commit', hotkey: hit[2], source: 'mouse' }
  }

  return { platform, reset, getState, handleKeydown, handleKeyup, handleMousedown }
}
