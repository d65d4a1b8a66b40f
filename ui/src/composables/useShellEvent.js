// Native event subscriptions for the life of the calling view: every one of them is released when
// the view unmounts, and one that completes after the view went away is released at once.
import { onBeforeUnmount, onMounted } from 'vue'
import { isInsideShell, listen } from '../shared/bridge.js'
import { createSubscriptions } from '../shared/subscriptions.js'

// The view's subscriptions, made in the order it needs them (`await subs.listen(event, handler)`,
// handlers receive the payload; `subs.hold(register)` for the window's own helpers). `subs.active`
// is false once the view went away.
export function useShellSubscriptions(tag) {
  const subs = createSubscriptions(tag)
  onBeforeUnmount(() => subs.releaseAll())
  return subs
}

// One subscription, made at mount (or at once with `immediate`); the handler receives the event.
// Outside the shell it does nothing. Returns a function that stops it early.
export function useShellEvent(event, handler, options = {}) {
  const subs = createSubscriptions('[useShellEvent]')
  const register = () => {
    if (isInsideShell()) subs.hold(() => listen(event, handler), event)
  }
  if (options.immediate) register()
  else onMounted(register)
  const stop = () => subs.releaseAll()
  onBeforeUnmount(stop)
  return stop
}
