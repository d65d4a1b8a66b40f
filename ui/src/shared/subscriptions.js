// The native event subscriptions of one owner (a view, a page), released together. A subscription
// that completes after its owner let go is released at once, and no handler runs after that, so
// nothing the owner left behind reacts to the native side.
import { listen as listenToShell } from './bridge.js'

// Calls a release function; a failed release changes nothing for its owner.
export function safeRelease(un) {
  try {
    const r = un()
    if (r && typeof r.catch === 'function') r.catch(() => {})
  } catch {
    // Nothing left to do with a failure while letting go.
  }
}

// `tag` starts the console line of a failed subscription ("[Widget]").
export function createSubscriptions(tag) {
  const releases = []
  let open = true

  // Holds the release function `register()` resolves to while the owner lives. Resolves to true
  // when held; false when the registration failed (logged) or the owner let go meanwhile.
  async function hold(register, what = 'an event') {
    if (!open) return false
    let un
    try {
      un = await register()
    } catch (e) {
      console.error(`${tag} failed to listen ${what}:`, e)
      return false
    }
    if (typeof un !== 'function') return open
    if (!open) {
      safeRelease(un)
      return false
    }
    releases.push(un)
    return true
  }

  return {
    // `handler` receives the event's payload.
    listen: (event, handler) =>
      hold(
        () =>
          listenToShell(event, (e) => {
            if (open) handler(e?.payload)
          }),
        event,
      ),
    hold,
    get active() {
      return open
    },
    releaseAll() {
      open = false
      while (releases.length) safeRelease(releases.pop())
    },
  }
}
