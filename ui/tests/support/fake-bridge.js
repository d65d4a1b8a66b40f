// A stand-in for the shell's page bridge (window.__QUORVEL__), for unit tests (jsdom) and for
// pages loaded in Chromium (injected before the page's own scripts). It records every call,
// answers commands from fixtures or handlers, and lets the test emit events.
//
// Configure before it runs with window.__FAKE_BRIDGE_CONFIG__ = {label, responses}; a response is
// a value, or {"__error": value} to reject. At run time: window.__fake.{respond, fail, handle,
// emit, calls, listeners, channels}.
;(function () {
  const config = (typeof window !== 'undefined' && window.__FAKE_BRIDGE_CONFIG__) || {}
  const calls = []
  const listeners = new Map()
  const channels = []
  const handlers = {}
  const responses = Object.assign({}, config.responses || {})
  let nextId = 1

  function answer(cmd, args) {
    if (Object.prototype.hasOwnProperty.call(handlers, cmd)) return handlers[cmd](args)
    if (Object.prototype.hasOwnProperty.call(responses, cmd)) {
      const r = responses[cmd]
      if (r && typeof r === 'object' && Object.prototype.hasOwnProperty.call(r, '__error')) throw r.__error
      return JSON.parse(JSON.stringify(r === undefined ? null : r))
    }
    if (cmd.startsWith('plugin:')) return null
    throw 'unknown command: ' + cmd
  }

  function invoke(cmd, args) {
    const plain = args === undefined ? {} : JSON.parse(JSON.stringify(args))
    calls.push({ cmd: String(cmd), args: plain, at: Date.now() })
    return new Promise(function (resolve, reject) {
      try {
        Promise.resolve(answer(String(cmd), args)).then(resolve, reject)
      } catch (e) {
        reject(e)
      }
    })
  }

  class Channel {
    constructor(onmessage) {
      this.id = nextId++
      this.onmessage = onmessage
      channels.push(this)
    }
    toJSON() {
      return { __quorvelChannel: this.id }
    }
  }

  class Resource {
    constructor(rid) {
      this.rid = rid
    }
    close() {
      return invoke('plugin:resources|close', { rid: this.rid })
    }
  }

  function listen(event, callback) {
    const id = nextId++
    calls.push({ cmd: 'listen', args: { event: String(event) }, at: Date.now() })
    if (!listeners.has(event)) listeners.set(event, new Map())
    listeners.get(event).set(id, callback)
    return Promise.resolve(function () {
      const forEvent = listeners.get(event)
      if (forEvent) forEvent.delete(id)
      calls.push({ cmd: 'unlisten', args: { event: String(event) }, at: Date.now() })
      return Promise.resolve()
    })
  }

  function emit(event, payload) {
    const forEvent = listeners.get(event)
    if (!forEvent) return 0
    for (const [id, cb] of Array.from(forEvent.entries())) cb({ event: event, id: id, payload: payload })
    return forEvent.size
  }

  window.__QUORVEL__ = {
    label: config.label || 'widget',
    invoke: invoke,
    listen: listen,
    unlisten: function () {
      return Promise.resolve()
    },
    emit: function (event, payload) {
      return invoke('plugin:event|emit', { event: event, payload: payload })
    },
    emitTo: function (target, event, payload) {
      return invoke('plugin:event|emit_to', { target: target, event: event, payload: payload })
    },
    Channel: Channel,
    Resource: Resource,
  }

  window.__fake = {
    calls: calls,
    listeners: listeners,
    channels: channels,
    handlers: handlers,
    respond: function (cmd, value) {
      delete handlers[cmd]
      responses[cmd] = value
    },
    fail: function (cmd, error) {
      delete handlers[cmd]
      responses[cmd] = { __error: error }
    },
    handle: function (cmd, fn) {
      handlers[cmd] = fn
    },
    emit: emit,
    listening: function (event) {
      const forEvent = listeners.get(event)
      return forEvent ? forEvent.size : 0
    },
    invoked: function (cmd) {
      return calls.filter(function (c) {
        return c.cmd === cmd
      })
    },
  }
})()
