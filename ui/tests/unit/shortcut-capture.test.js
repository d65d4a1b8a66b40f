// Shortcut capture: key and mouse sequences give the canonical hotkey texts the native side
// stores, and a capture session follows the window's keys, clicks and focus.
import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { createApp, defineComponent, h } from 'vue'
import { createShortcutInterpreter, useShortcutCapture } from '../../src/composables/useShortcutCapture.js'
import { MAIN_KEY_NAMES } from '../../src/utils/shortcut-interpreter.js'

// X11 keys as the browser reports them: Alt_L and Alt_R are the single Option keys.
const K = {
  Alt_L: { key: 'Alt', code: 'AltLeft' },
  Alt_R: { key: 'Alt', code: 'AltRight' },
  AltGr: { key: 'AltGraph', code: 'AltRight' },
  Control_L: { key: 'Control', code: 'ControlLeft' },
  Shift_L: { key: 'Shift', code: 'ShiftLeft' },
  Super_L: { key: 'Meta', code: 'MetaLeft' },
}
const key = (k, code, mods = {}) => ({ key: k, code, ...mods })

// Feeds a sequence of [kind, event] to a fresh interpreter; returns every result that is not "noop".
function run(sequence, options = {}) {
  const it = createShortcutInterpreter({ platform: 'linux', ...options })
  const out = []
  for (const [kind, event] of sequence) {
    const r = kind === 'down' ? it.handleKeydown(event) : kind === 'up' ? it.handleKeyup(event) : it.handleMousedown(event)
    if (r.type !== 'noop') out.push(r)
  }
  return out
}

const ALT_CAPS = { getCapabilities: () => ({ single_modifiers: ['AltLeft', 'AltRight'] }) }
const commit = (hotkey, source = 'keyboard') => ({ type: 'commit', hotkey, source })

describe('createShortcutInterpreter', () => {
  const cases = [
    [
      'Ctrl, Shift, K: one commit on the press of K, nothing on the releases',
      [
        ['down', K.Control_L],
        ['down', { ...K.Shift_L, ctrlKey: true }],
        ['down', key('K', 'KeyK', { ctrlKey: true, shiftKey: true })],
        ['up', K.Shift_L],
        ['up', K.Control_L],
      ],
      {},
      [commit('shift+control+KeyK')],
    ],
    ['left Alt alone, listed', [['down', K.Alt_L], ['up', K.Alt_L]], ALT_CAPS, [commit('AltLeft')]],
    ['right Alt alone, listed', [['down', K.Alt_R], ['up', K.Alt_R]], ALT_CAPS, [commit('AltRight')]],
    ['AltGraph is the right Alt', [['down', K.AltGr], ['up', K.AltGr]], ALT_CAPS, [commit('AltRight')]],
    [
      'left Alt alone, not listed',
      [['down', K.Alt_L], ['up', K.Alt_L]],
      {},
      [{ type: 'error', code: 'single_modifier_not_supported', key: 'AltLeft', domKey: 'AltLeft', displayKey: 'Left Alt' }],
    ],
    [
      'left Option alone on macOS, not listed',
      [['down', K.Alt_L], ['up', K.Alt_L]],
      { platform: 'macos' },
      [{ type: 'error', code: 'single_modifier_not_supported', key: 'AltLeft', domKey: 'AltLeft', displayKey: 'Left Option' }],
    ],
    [
      'Ctrl and Alt held and released give nothing; the next lone Alt is judged afresh',
      [['down', K.Control_L], ['down', K.Alt_L], ['up', K.Control_L], ['up', K.Alt_L], ['down', K.Alt_L], ['up', K.Alt_L]],
      ALT_CAPS,
      [commit('AltLeft')],
    ],
    ['Shift alone', [['down', K.Shift_L], ['up', K.Shift_L]], ALT_CAPS, [{ type: 'error', code: 'single_shift_not_supported', key: 'Shift' }]],
    [
      'Super alone',
      [['down', K.Super_L], ['up', K.Super_L]],
      ALT_CAPS,
      [{ type: 'error', code: 'single_modifier_not_supported', key: 'Win', domKey: 'Meta', displayKey: 'Win' }],
    ],
    ['auto-repeat of a held modifier', [['down', K.Alt_L], ['down', { ...K.Alt_L, repeat: true }], ['up', K.Alt_L]], ALT_CAPS, [commit('AltLeft')]],
    ['Ctrl+Space', [['down', key(' ', 'Space', { ctrlKey: true })]], {}, [commit('control+Space')]],
    ['Alt+Left arrow', [['down', key('ArrowLeft', 'ArrowLeft', { altKey: true })]], {}, [commit('alt+ArrowLeft')]],
    ['Super+K', [['down', key('k', 'KeyK', { metaKey: true })]], {}, [commit('super+KeyK')]],
    ['all four modifiers in canonical order', [['down', key('a', 'KeyA', { metaKey: true, altKey: true, ctrlKey: true, shiftKey: true })]], {}, [commit('shift+control+alt+super+KeyA')]],
    ['F2 alone', [['down', key('F2', 'F2')]], {}, [commit('F2')]],
    ['a letter alone', [['down', key('a', 'KeyA')]], {}, [commit('KeyA')]],
    // The layout's key is bound: on AZERTY the key labelled A (code KeyQ) gives "a".
    ['the produced letter, not the physical key', [['down', key('a', 'KeyQ', { ctrlKey: true })]], {}, [commit('control+KeyA')]],
    ['Shift+1 gives the key, not "!"', [['down', key('!', 'Digit1', { ctrlKey: true, shiftKey: true })]], {}, [commit('shift+control+Digit1')]],
    ['Option+A on macOS gives the key, not "å"', [['down', key('å', 'KeyA', { altKey: true })]], { platform: 'macos' }, [commit('alt+KeyA')]],
    ['punctuation', [['down', key('[', 'BracketLeft', { ctrlKey: true })]], {}, [commit('control+BracketLeft')]],
    ['a numpad digit', [['down', key('1', 'Numpad1', { ctrlKey: true })]], {}, [commit('control+Numpad1')]],
    ['a key without a name', [['down', key('AudioVolumeUp', 'AudioVolumeUp')]], {}, [{ type: 'error', code: 'shortcut_error', key: 'AudioVolumeUp' }]],
    ['a character without a key name', [['down', key('ü', 'IntlRo')]], {}, [{ type: 'error', code: 'shortcut_error', key: 'ü' }]],
    ['a dead key, then a shortcut', [['down', key('Dead', 'Backquote')], ['down', key('F5', 'F5')]], {}, [{ type: 'error', code: 'unsupported_key_value', key: 'Dead' }, commit('F5')]],
    ['an input-method key', [['down', key('Process', 'KeyA')]], {}, [{ type: 'error', code: 'unsupported_key_value', key: 'Process' }]],
    ['a composition', [['down', key('a', 'KeyA', { isComposing: true })]], {}, []],
    ['Escape', [['down', key('Escape', 'Escape')]], {}, [{ type: 'cancel', reason: 'escape' }]],
    ['mouse buttons, all enabled', [['mouse', { button: 0 }], ['mouse', { button: 1 }], ['mouse', { button: 2 }], ['mouse', { button: 3 }], ['mouse', { button: 4 }]], { mouseButtons: true },
      [commit('MouseMiddle', 'mouse'), commit('MouseSide1', 'mouse'), commit('MouseSide2', 'mouse')]],
    ['mouse buttons, side1 only', [['mouse', { button: 1 }], ['mouse', { button: 3 }], ['mouse', { button: 4 }]], { mouseButtons: ['side1'] }, [commit('MouseSide1', 'mouse')]],
    ['mouse buttons, none by default', [['mouse', { button: 1 }]], {}, []],
  ]
  it.each(cases)('%s', (_, sequence, options, expected) => {
    expect(run(sequence, options)).toEqual(expected)
  })

  it('keeps the gesture state until a result ends it, and reports it', () => {
    const it = createShortcutInterpreter({ platform: 'linux', metaComboKey: 'Super' })
    it.handleKeydown(K.Control_L)
    it.handleKeydown(K.Alt_L)
    it.handleKeyup(K.Control_L)
    expect(it.getState()).toMatchObject({ platform: 'linux', metaComboKey: 'Super', pressedModifiers: ['AltLeft'], modifierOrder: ['Control', 'AltLeft'] })
    it.reset()
    expect(it.getState()).toMatchObject({ pressedModifiers: [], pendingModifiers: [], modifierOrder: [], sawNonModifier: false })
  })

  it('writes only key names the native accelerator parser knows', () => {
    const source = readFileSync(resolve(__dirname, '../../../src/platform/shell/accelerator.cpp'), 'utf8')
    const named = new Set([...source.matchAll(/Named\{"(\w+)"/g)].map((m) => m[1]))
    // Letters, digits, function keys and numpad digits come from generated ranges there.
    expect(source).toContain('std::string("Key") + c')
    const generated = /^(Key[A-Z]|Digit[0-9]|F([1-9]|1[0-9]|2[0-4])|Numpad[0-9])$/
    expect(MAIN_KEY_NAMES.filter((n) => !named.has(n) && !generated.test(n))).toEqual([])
  })
})

// A capture session inside a mounted view, so that unmounting stops it.
function mountSession(options) {
  let session
  const root = document.createElement('div')
  document.body.appendChild(root)
  const app = createApp(defineComponent({ setup: () => ((session = useShortcutCapture(options)), () => h('div')) }))
  app.mount(root)
  return { session, unmount: () => app.unmount() }
}

const press = (init, type = 'keydown') => {
  const e = new KeyboardEvent(type, { bubbles: true, cancelable: true, ...init })
  window.dispatchEvent(e)
  return e
}
const flush = () => new Promise((r) => setTimeout(r, 0))

describe('useShortcutCapture', () => {
  let view
  afterEach(() => view?.unmount())

  it('commits a combination, swallows the keys and stops with "commit"', async () => {
    const onCommit = vi.fn(() => true)
    const onStop = vi.fn()
    view = mountSession({ platform: 'linux', onCommit, onStop })
    const pageKeys = vi.fn()
    window.addEventListener('keydown', pageKeys)
    expect(view.session.startCapture('ctx')).toBe(true)
    expect(view.session.isCapturing.value).toBe(true)
    const e = press({ key: 'k', code: 'KeyK', ctrlKey: true })
    await flush()
    expect(e.defaultPrevented).toBe(true)
    expect(pageKeys).not.toHaveBeenCalled()
    expect(onCommit).toHaveBeenCalledWith({ type: 'commit', hotkey: 'control+KeyK', source: 'keyboard', context: 'ctx' })
    expect(onStop).toHaveBeenCalledWith({ reason: 'commit', context: 'ctx' })
    expect(view.session.isCapturing.value).toBe(false)
    // Not capturing: keys reach the page again.
    press({ key: 'a', code: 'KeyA' })
    expect(pageKeys).toHaveBeenCalledTimes(1)
    window.removeEventListener('keydown', pageKeys)
  })

  it('stays open when the commit is refused, and for errors', async () => {
    const answers = [false, true]
    const onCommit = vi.fn(() => answers.shift())
    const onError = vi.fn()
    view = mountSession({ platform: 'linux', onCommit, onError, ...ALT_CAPS })
    view.session.startCapture()
    press({ key: 'Shift', code: 'ShiftLeft' })
    press({ key: 'Shift', code: 'ShiftLeft' }, 'keyup')
    expect(onError).toHaveBeenCalledWith({ type: 'error', code: 'single_shift_not_supported', key: 'Shift', context: null })
    press({ key: 'F2', code: 'F2' })
    await flush()
    expect(view.session.isCapturing.value).toBe(true)
    // A new gesture at once: the lone Alt is not spoilt by what came before.
    press({ key: 'Alt', code: 'AltRight' })
    press({ key: 'Alt', code: 'AltRight' }, 'keyup')
    await flush()
    expect(onCommit.mock.calls.map((c) => c[0].hotkey)).toEqual(['F2', 'AltRight'])
    expect(view.session.isCapturing.value).toBe(false)
  })

  it('ignores events while a commit is answered', async () => {
    let answer
    const onCommit = vi.fn(() => new Promise((r) => (answer = r)))
    view = mountSession({ platform: 'linux', onCommit })
    view.session.startCapture()
    press({ key: 'F3', code: 'F3' })
    const during = press({ key: 'F4', code: 'F4' })
    expect(during.defaultPrevented).toBe(false)
    answer(true)
    await flush()
    expect(onCommit.mock.calls.map((c) => c[0].hotkey)).toEqual(['F3'])
  })

  it('swallows only a committing click', async () => {
    const onCommit = vi.fn(() => true)
    view = mountSession({ platform: 'linux', mouseButtons: ['middle'], onCommit })
    const target = document.createElement('button')
    document.body.appendChild(target)
    const clicks = vi.fn()
    target.addEventListener('mousedown', clicks)
    view.session.startCapture()
    target.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true, button: 0 }))
    expect(clicks).toHaveBeenCalledTimes(1)
    const middle = new MouseEvent('mousedown', { bubbles: true, cancelable: true, button: 1 })
    target.dispatchEvent(middle)
    await flush()
    expect(clicks).toHaveBeenCalledTimes(1)
    expect(middle.defaultPrevented).toBe(true)
    expect(onCommit.mock.calls[0][0]).toMatchObject({ hotkey: 'MouseMiddle', source: 'mouse' })
    target.remove()
  })

  it('ends on Escape, on window blur, on a switch of context and on unmount', async () => {
    const onStop = vi.fn()
    const onCancel = vi.fn()
    view = mountSession({ platform: 'linux', onStop, onCancel })
    const a = {}
    const b = {}
    view.session.startCapture(a)
    expect(view.session.startCapture(a)).toBe(false)
    expect(view.session.startCapture(b)).toBe(true)
    expect(view.session.getActiveContext()).toBe(b)
    press({ key: 'Escape', code: 'Escape' })
    view.session.startCapture()
    // A field losing the focus is not the window losing it.
    const field = document.createElement('input')
    document.body.appendChild(field)
    field.dispatchEvent(new FocusEvent('blur'))
    expect(view.session.isCapturing.value).toBe(true)
    field.remove()
    window.dispatchEvent(new FocusEvent('blur'))
    view.session.startCapture()
    view.unmount()
    view = null
    expect(onStop.mock.calls.map((c) => c[0].reason)).toEqual(['switch', 'escape', 'window_blur', 'manual'])
    expect(onCancel.mock.calls.map((c) => c[0].reason)).toEqual(['escape', 'window_blur', 'manual'])
    expect(onStop.mock.calls[0][0].context).toBe(a)
  })

  it('keeps capturing on blur when told to, and reports a failing commit', async () => {
    const onError = vi.fn()
    view = mountSession({ platform: 'linux', cancelOnWindowBlur: false, onError, onCommit: () => Promise.reject('占用') })
    view.session.startCapture('t1')
    window.dispatchEvent(new FocusEvent('blur'))
    expect(view.session.isCapturing.value).toBe(true)
    press({ key: 'F6', code: 'F6' })
    await flush()
    expect(onError).toHaveBeenCalledWith({ type: 'commit_error', error: '占用', hotkey: 'F6', source: 'keyboard', context: 't1' })
    expect(view.session.isCapturing.value).toBe(true)
    expect(view.session.getDebugState()).toMatchObject({ isCapturing: true, processing: false, sawNonModifier: false })
  })
})
