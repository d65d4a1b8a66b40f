// A shortcut capture session owned by one view: listens to the window's keys, mouse buttons and
// focus while it captures, feeds the interpreter and calls the view back. The view talks to the
// native side in its onCommit.
import { getCurrentInstance, onBeforeUnmount, ref } from 'vue'
import { createShortcutInterpreter } from '../utils/shortcut-interpreter.js'

export { createShortcutInterpreter }

const CANCEL_REASONS = new Set(['cancel', 'escape', 'manual', 'blur', 'window_blur'])

export function useShortcutCapture(options = {}) {
  const interpreter = createShortcutInterpreter(options)
  const isCapturing = ref(false)
  let context = null
  let processing = false
  let installed = false
  // Raised by every start, so an answer that arrives after a restart leaves the new capture alone.
  let generation = 0

  const call = (fn, arg) => (typeof fn === 'function' ? fn(arg) : undefined)

  function onKeydown(event) {
    if (!isCapturing.value || processing) return
    event.preventDefault()
    event.stopPropagation()
    handleResult(interpreter.handleKeydown(event))
  }

  function onKeyup(event) {
    if (!isCapturing.value || processing) return
    event.preventDefault()
    event.stopPropagation()
    handleResult(interpreter.handleKeyup(event))
  }

  // Only a press that becomes the shortcut is swallowed: other clicks keep working.
  function onMousedown(event) {
    if (!isCapturing.value || processing) return
    const result = interpreter.handleMousedown(event)
    if (result.type === 'commit') {
      event.preventDefault()
      event.stopImmediatePropagation()
    }
    handleResult(result)
  }

  // Blurs of elements reach this capturing listener too; only the window's own counts.
  function onBlur(event) {
    if (typeof Node !== 'undefined' && event.target instanceof Node) return
    if (isCapturing.value && options.cancelOnWindowBlur !== false) stopCapture('window_blur')
  }

  function install() {
    if (installed) return
    installed = true
    window.addEventListener('keydown', onKeydown, true)
    window.addEventListener('keyup', onKeyup, true)
    window.addEventListener('mousedown', onMousedown, true)
    window.addEventListener('blur', onBlur, true)
  }

  function uninstall() {
    if (!installed) return
    installed = false
    window.removeEventListener('keydown', onKeydown, true)
    window.removeEventListener('keyup', onKeyup, true)
    window.removeEventListener('mousedown', onMousedown, true)
    window.removeEventListener('blur', onBlur, true)
  }

  async function handleResult(result) {
    if (!isCapturing.value || processing || !result || result.type === 'noop') return
    const ctx = context
    if (result.type === 'error') {
      call(options.onError, { ...result, context: ctx })
      return
    }
    if (result.type === 'cancel') {
      stopCapture(result.reason)
      return
    }
    if (result.type !== 'commit') return
    processing = true
    const gen = generation
    const current = () => isCapturing.value && gen === generation
    try {
      const answer = await call(options.onCommit, { ...result, context: ctx })
      if (answer !== false) {
        if (current()) stopCapture('commit')
      } else if (current()) interpreter.reset()
    } catch (error) {
      if (current()) interpreter.reset()
      const failure = { error, hotkey: result.hotkey, source: result.source, context: ctx }
      if (typeof options.onCommitError === 'function') options.onCommitError(failure)
      else call(options.onError, { type: 'commit_error', ...failure })
    } finally {
      if (gen === generation) processing = false
    }
  }

  function startCapture(ctx = null) {
    const next = ctx === undefined ? null : ctx
    if (isCapturing.value) {
      if (context === next) return false
      stopCapture('switch')
    }
    context = next
    generation += 1
    interpreter.reset()
    isCapturing.value = true
    install()
    call(options.onStart, { context: next })
    return true
  }

  function stopCapture(reason = 'manual') {
    const was = isCapturing.value
    const old = context
    uninstall()
    interpreter.reset()
    processing = false
    context = null
    isCapturing.value = false
    if (!was) return
    call(options.onStop, { reason, context: old })
    if (CANCEL_REASONS.has(reason)) call(options.onCancel, { reason, context: old })
  }

  if (getCurrentInstance()) onBeforeUnmount(() => stopCapture('manual'))

  return {
    isCapturing,
    startCapture,
    stopCapture,
    getActiveContext: () => context,
    getDebugState: () => ({ isCapturing: isCapturing.value, context, processing, ...interpreter.getState() }),
  }
}
