// The names the front end calls and listens to are the native side's: commands from the
// command table's full list, events from the native event-name table, the focus event from the shell.
import { readFileSync, readdirSync, statSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { describe, expect, it } from 'vitest'
import { SUBSCRIBED_EVENTS } from '../../src/floating/indicator.js'
import { FOCUS_EVENT } from '../../src/shell/window.js'

const UI = resolve(__dirname, '../..')
const REPO = resolve(UI, '..')

// Events the native core sends to the windows: its one table of event names.
const EVENT_TABLE = readFileSync(join(REPO, 'src/events/event_names.h'), 'utf8')
const NATIVE_EVENTS = new Set([...EVENT_TABLE.matchAll(/^inline constexpr const char \* k\w+ = "([a-z_-]+)";$/gm)].map((m) => m[1]))
// The one event a page sends to another (the widget to the settings window); the native side never sends it.
const PAGE_EVENTS = new Set(['open-system-advanced-settings'])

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
    expect(known.size).toBe(102)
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
    expect(NATIVE_EVENTS.size).toBe(21)
    expect(used.length).toBeGreaterThan(10)
    expect(used.filter((name) => !NATIVE_EVENTS.has(name) && !PAGE_EVENTS.has(name))).toEqual([])
    expect([...PAGE_EVENTS].filter((name) => NATIVE_EVENTS.has(name))).toEqual([])
  })

  it('follows focus under the name the shell sends', () => {
    const header = readFileSync(join(REPO, 'src/platform/shell/bridge.h'), 'utf8')
    expect(header).toContain(`kWindowFocusEvent = "${FOCUS_EVENT}"`)
  })
})
