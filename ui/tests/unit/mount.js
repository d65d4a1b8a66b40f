// Mounting a view in jsdom with the fake shell bridge and the app's translation instance.
import { createApp } from 'vue'
import { i18n } from '../../src/i18n.js'
import { nativeAnswers } from '../support/native-answers.js'

// Fixtures of read-only commands must fit what the native side answers (fake-bridge.js).
export async function installFakeBridge(label) {
  window.__FAKE_BRIDGE_CONFIG__ = { label, native: nativeAnswers() }
  await import('../support/fake-bridge.js')
  return window.__fake
}

export function mountView(component, props = {}) {
  const root = document.createElement('div')
  document.body.appendChild(root)
  const app = createApp(component, props)
  app.use(i18n)
  app.mount(root)
  return {
    root,
    $: (selector) => root.querySelector(selector),
    unmount() {
      app.unmount()
      root.remove()
    },
  }
}

// Lets chains of resolved promises (commands of the fake bridge) run to their end; works with
// fake timers too.
export async function settle(rounds = 30) {
  for (let i = 0; i < rounds; i++) await Promise.resolve()
}

export function choose(select, value) {
  select.value = value
  select.dispatchEvent(new Event('change'))
}
