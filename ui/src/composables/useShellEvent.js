// A native event subscription for the life of the calling view. A subscription that completes
// after the view went away is released at once.
import { onBeforeUnmount, onMounted } from 'vue'
import { isInsideShell, listen } from '../shared/bridge.js'

export function useShellEvent(event, handler, options = {}) {
  let stopped = false
  let release = null

  async function register() {
    if (!isInsideShell() || stopped) return
    try {
      const un = await listen(event, handler)
      if (stopped) safeRelease(un)
      else release = un
    } catch (e) {
      console.error(`[useShellEvent] failed to listen ${event}:`, e)
    }
  }

  function stop() {
    if (stopped) return
    stopped = true
    if (release) {
      const un = release
      release = null
      safeRelease(un)
    }
  }

  if (options.immediate) register()
  else onMounted(register)
  onBeforeUnmount(stop)
  return stop
}

export function safeRelease(un) {
  try {
    const r = un()
    if (r && typeof r.catch === 'function') r.catch(() => {})
  } catch {
    // A failed release changes nothing for the view.
  }
}
