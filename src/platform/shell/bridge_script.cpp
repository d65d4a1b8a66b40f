/*
 * Builds the JavaScript that gives a page its window.__QUORVEL__ object by filling one window's
 * label and secret into a fixed template. In the page, invoke takes an id, parks its promise in
 * pending and posts the call with the secret and a per-load page id; the native answer comes in
 * through __receive, and deliver settles the promise with that id. Calls and channels draw ids
 * from one counter, so an id names one or the other. Events go to the callbacks stored by listen,
 * while a channel holds early messages back: index 1 waits in _early until 0 has arrived.
 */
#include <string>

#include <nlohmann/json.hpp>

#include "platform/shell/bridge.h"

namespace quorvel::platform::shell {

namespace {

// Page side of the bridge. Messages from the native side arrive in batches through __receive;
// channel messages carry their index and wait for their predecessors.
constexpr const char * kScript = R"JS(
(function () {
  if (window.__QUORVEL__) return;
  const label = __LABEL__;
  const token = __TOKEN__;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvel;
  // Replies and channel messages name the page load they belong to: after a reload, answers meant
  // for the old page must not settle the new page's calls that happen to have the same ids.
  const page = Date.now().toString(36) + '-' + Math.random().toString(36).slice(2);
  let nextId = 1;
  const pending = new Map();
  const listeners = new Map();
  const channels = new Map();

  function post(message) {
    message.token = token;
    message.page = page;
    handler.postMessage(JSON.stringify(message));
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      const id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        post({ id: id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }

  class Channel {
    constructor(onmessage) {
      this.id = nextId++;
      this.onmessage = typeof onmessage === 'function' ? onmessage : function () {};
      this._next = 0;
      this._early = new Map();
      this._end = -1;
      channels.set(this.id, this);
    }
    toJSON() { return { __quorvelChannel: this.id }; }
    _take(index, value, end) {
      if (end) this._end = index; else this._early.set(index, value);
      while (this._early.has(this._next)) {
        const v = this._early.get(this._next);
        this._early.delete(this._next);
        this._next++;
        try { this.onmessage(v); } catch (e) { console.error(e); }
      }
      if (this._end === this._next) {
        channels.delete(this.id);
        if (typeof this.onclose === 'function') this.onclose();
      }
    }
  }

  class Resource {
    constructor(rid) { this.rid = rid; }
    close() { return invoke('plugin:resources|close', { rid: this.rid }); }
  }

  async function listen(event, callback) {
    const id = await invoke('plugin:event|listen', { event: String(event) });
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, callback);
    return function () { return unlisten(event, id); };
  }

  function unlisten(event, id) {
    const forEvent = listeners.get(event);
    if (forEvent) forEvent.delete(id);
    return invoke('plugin:event|unlisten', { event: String(event), eventId: id });
  }

  function deliver(m) {
    if (m.page !== undefined && m.page !== page) return;
    if (m.t === 'reply') {
      const p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (m.ok) p.resolve(m.v); else p.reject(m.v);
    } else if (m.t === 'event') {
      const forEvent = listeners.get(m.name);
      if (!forEvent) return;
      for (const [id, cb] of Array.from(forEvent.entries())) {
        try { cb({ event: m.name, id: id, payload: m.payload }); } catch (e) { console.error(e); }
      }
    } else if (m.t === 'channel') {
      const ch = channels.get(m.id);
      if (ch) ch._take(m.i, m.v, m.end === true);
    }
  }

  // Elements marked data-quorvel-drag-region move their window; a double click toggles maximise.
  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || !(e.target instanceof Element) || !e.target.closest('[data-quorvel-drag-region]')) return;
    e.preventDefault();
    invoke(e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging', {})
      .catch(function (err) { console.error(err); });
  }, true);

  // The page's warnings and errors also go to the app's log (bounded there); a failure to send
  // one is dropped, never reported to the console again.
  function describe(v) {
    if (v instanceof Error) return v.name + ': ' + v.message;
    if (typeof v === 'string') return v;
    try { return JSON.stringify(v); } catch (e) { return String(v); }
  }
  function forward(level, text) {
    invoke('plugin:log|log', { level: level, message: String(text).slice(0, 4000) }).catch(function () {});
  }
  ['warn', 'error'].forEach(function (level) {
    const original = console[level];
    console[level] = function () {
      original.apply(console, arguments);
      try { forward(level, Array.prototype.map.call(arguments, describe).join(' ')); } catch (e) {}
    };
  });
  window.addEventListener('error', function (e) {
    forward('error', (e.error ? describe(e.error) : e.message) + ' (' + e.filename + ':' + e.lineno + ')');
  });
  window.addEventListener('unhandledrejection', function (e) { forward('error', 'unhandled rejection: ' + describe(e.reason)); });

  Object.defineProperty(window, '__QUORVEL__', {
    value: Object.freeze({
      label: label,
      invoke: invoke,
      listen: listen,
      unlisten: unlisten,
      emit: function (event, payload) { return invoke('plugin:event|emit', { event: event, payload: payload }); },
      emitTo: function (target, event, payload) {
        return invoke('plugin:event|emit_to', { target: target, event: event, payload: payload });
      },
      Channel: Channel,
      Resource: Resource,
      __receive: function (batch) { for (const m of batch) deliver(m); },
    }),
    configurable: false,
    writable: false,
  });
})();
)JS";

// Replaces every occurrence of `what` in place, working from left to right. `what` must not be
// empty: an empty string is found at every position, so the loop would keep inserting and never
// reach npos.
void replace_all(std::string & s, std::string_view what, const std::string & with) {
    // The search resumes behind the inserted text, so a replacement that itself contains `what` is
    // not expanded again and the loop ends. With a 9-character marker at position 20 and a
    // 6-character replacement, the next search starts at 26.
    for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
        s.replace(pos, what.size(), with);
}

}  // namespace

std::string bridge_script(std::string_view label, std::string_view token) {
    // The script in this template counts on the native side to number a channel's messages from 0
    // and to give the end marker the next free index. After messages 0 and 1 the end carries 2,
    // and the channel closes once _next reaches 2, even if the end came in first.
    std::string s = kScript;
    // dump() supplies the surrounding quotes and escapes quotes, backslashes and control
    // characters, so the marker stands bare in the template: the label main turns the line into
    // const label = "main". Text that is not valid UTF-8 makes dump() throw, and no script is
    // returned.
    replace_all(s, "__LABEL__", nlohmann::json(label).dump());
    replace_all(s, "__TOKEN__", nlohmann::json(token).dump());
    return s;
}

}  // namespace quorvel::platform::shell
