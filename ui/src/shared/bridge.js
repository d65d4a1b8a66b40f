// The only module that touches the shell's page bridge (window.__QUORVEL__). Everything else in
// the front end reaches the native core through these functions, so tests can put a fake bridge
// in the bridge's place before the page loads.

function bridge() {
  return typeof window !== 'undefined' ? window.__QUORVEL__ : undefined
}

function required() {
  const b = bridge()
  if (!b) throw new Error('not running inside the Quorvel shell')
  return b
}

// True when the page runs inside the shell (the bridge object is present).
export function isInsideShell() {
  return Boolean(bridge())
}

// Label of the window this document runs in, or '' outside the shell.
export function windowLabel() {
  const b = bridge()
  return b && typeof b.label === 'string' ? b.label : ''
}

// Calls a native command (or a "plugin:" operation) with one object of camelCase arguments.
// Resolves to its result (null when it has none), rejects with its error value.
export function invoke(command, args = {}) {
  try {
    return Promise.resolve(required().invoke(command, args ?? {}))
  } catch (e) {
    return Promise.reject(e)
  }
}

// Listens to a named event from every emitter; resolves to a release function.
export async function listen(event, handler) {
  const release = await required().listen(event, handler)
  return typeof release === 'function' ? release : () => {}
}

export function emit(event, payload) {
  return invoke('plugin:event|emit', { event, payload })
}

// Delivers an event to the listeners of the windows with the label `target`.
export function emitTo(target, event, payload) {
  return invoke('plugin:event|emit_to', { target, event, payload })
}

// An ordered message channel for a command argument; `onMessage` receives the native side's
// messages in their order.
export function createChannel(onMessage) {
  const Channel = required().Channel
  return new Channel(onMessage)
}

// A native object held by the page; `close()` releases it.
export function resource(rid) {
  const Resource = required().Resource
  return new Resource(rid)
}
