// The names the front end calls and listens to are the native side's: commands from the
// command table's full list, events from the system's event list, the focus event from the shell.
import { readFileSync, readdirSync, statSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { describe, expect, it } from 'vitest'
import { SUBSCRIBED_EVENTS } from '../../src/floating/indicator.js'
import { FOCUS_EVENT } from '../../src/shell/window.js'

const UI = resolve(__dirname, '../..')
const REPO = resolve(UI, '..')

// Events the native core sends to the windows, and the one the widget sends to the settings window.
const NATIVE_EVENTS = new Set([
  'transcribe-state', 'recording-session-snapshot', 'recording-level', 'recording-health',
  'recording-device-changed', 'recording-notification-request', 'transcribe-result', 'transcribe-outcome',
  'global-shortcut-pressed', 'recording-hotkey-updated', 'microphone-preview-level', 'microphone-preview-state',
  'model-download-progress', 'asr-engine-status', 'asr-task-busy', 'settings-state-updated',
  'switch-settings-tab', 'transcribe_progress', 'stats-updated', 'open-system-advanced-settings',
  'ui-language-changed',
])

function sources(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name)
    if (statSync(path).isDirectory()) return sources(path)
    return /\.(js|vue)$/.test(name) ? [readFileSync(path, 'utf8')] : []
  })
}

const code = sources(join(UI, 'src')).join('\n')
const matches = (re) => [...code.matchAll(re)].map((m) => m[1])

describe('native names', () => {
  it('calls only commands of the command table', () => {
    const table = readFileSync(join(REPO, 'tests/quorvel_app/all_commands.h'), 'utf8')
    const known = new Set([...table.matchAll(/\{"([a-z0-9_]+)", (?:Sync|Async)\}/g)].map((m) => m[1]))
    expect(known.size).toBe(100)
    // Views that keep command names in tables name them `command` or `open`.
    const used = [...matches(/invoke\(\s*'([^']+)'/g), ...matches(/\b(?:command|open): '([a-z0-9_]+)'/g)].filter(
      (name) => !name.startsWith('plugin:'),
    )
    expect(used.length).toBeGreaterThan(10)
    expect(used.filter((name) => !known.has(name))).toEqual([])
  })

  it('listens to and sends only known events', () => {
    const used = [
      ...matches(/(?:listen|subscribe|useShellEvent)\(\s*'([^']+)'/g),
      ...matches(/emitTo\(\s*'[^']+',\s*'([^']+)'/g),
      ...SUBSCRIBED_EVENTS,
    ]
    expect(used.length).toBeGreaterThan(10)
    expect(used.filter((name) => !NATIVE_EVENTS.has(name))).toEqual([])
  })

  it('follows focus under the name the shell sends', () => {
    const header = readFileSync(join(REPO, 'src/platform/shell/bridge.h'), 'utf8')
    expect(header).toContain(`kWindowFocusEvent = "${FOCUS_EVENT}"`)
  })
})
