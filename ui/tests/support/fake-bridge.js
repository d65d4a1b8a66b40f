// A stand-in for the shell's page bridge (window.__QUORVEL__), for unit tests (jsdom) and for
// pages loaded in Chromium (injected before the page's own scripts). It records every call,
// answers commands from fixtures or handlers, and lets the test emit events.
//
// Configure before it runs with window.__FAKE_BRIDGE_CONFIG__ = {label, responses, native}; a
// response is a value, or {"__error": value} to reject. At run time: window.__fake.{respond, fail,
// handle, emit, calls, listeners, channels, shapeErrors}.
//
// `native` holds what the native read-only commands really answer (tests/support/native-answers.js).
// A fixture for one of them must have the same shape: the same kind of value, and no member the
// native answer lacks. A fixture that does not is refused, so a page cannot be tested against a
// contract the native side does not speak.
;(function () {
  const config = (typeof window !== 'undefined' && window.__FAKE_BRIDGE_CONFIG__) || {}
  const calls = []
  const listeners = new Map()
  const channels = []
  const handlers = {}
  const native = config.native || {}
  const shapeErrors = []
  const responses = {}
  let nextId = 1

  // Objects whose keys are the user's data, not members: only their values are checked.
  const DATA_MAPS = new Set(['get_postprocess_config.replace_map'])

  const kind = (v) => (v === null || v === undefined ? 'null' : Array.isArray(v) ? 'array' : typeof v)

  // Where `value` leaves the shape of `model`, or null. A null on either side fits (the fresh
  // install may have nothing there yet); an empty object or list says nothing about its members.
  function shapeProblem(model, value, path) {
    const m = kind(model)
    const v = kind(value)
    if (m === 'null' || v === 'null') return null
    if (m !== v) return path + ': ' + v + ' where the native side answers ' + m
    if (m === 'array') {
      if (model.length === 0) return null
      for (let i = 0; i < value.length; i++) {
        const problems = model.map((each) => shapeProblem(each, value[i], path + '[' + i + ']'))
        if (!problems.includes(null)) return problems[0]
      }
      return null
    }
    if (m === 'object') {
      const keys = Object.keys(model)
      if (keys.length === 0) return null
      if (DATA_MAPS.has(path)) {
        for (const k of Object.keys(value)) {
          const p = shapeProblem(model[keys[0]], value[k], path + '.' + k)
          if (p) return p
        }
        return null
      }
      for (const k of Object.keys(value)) {
        if (!Object.prototype.hasOwnProperty.call(model, k)) return path + '.' + k + ': not in the native answer'
        const p = shapeProblem(model[k], value[k], path + '.' + k)
        if (p) return p
      }
    }
    return null
  }

  const isError = (v) => v !== null && typeof v === 'object' && Object.prototype.hasOwnProperty.call(v, '__error')

  // A command that fails on a fresh install (nobody signed in) gives no shape to check against.
  function checked(cmd, value) {
    if (!isError(value) && Object.prototype.hasOwnProperty.call(native, cmd) && !isError(native[cmd])) {
      const problem = shapeProblem(native[cmd], value, cmd)
      if (problem) throw new Error('fixture does not fit the native answer: ' + problem)
    }
    return value
  }

  for (const [cmd, value] of Object.entries(config.responses || {})) {
    try {
      responses[cmd] = checked(cmd, value)
    } catch (e) {
      shapeErrors.push(e.message)
    }
  }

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
    shapeErrors: shapeErrors,
    native: native,
    respond: function (cmd, value) {
      delete handlers[cmd]
      responses[cmd] = checked(cmd, value)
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
