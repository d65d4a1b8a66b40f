// Values the native side owns, as the views mirror them: the speech engine's status with the task
// gate it carries, the recording hotkey and the settings snapshot. Each comes from a read command
// and from events, and the two can cross: the status and the gate carry revisions, the snapshot a
// version, and an older one than the view already holds is dropped.
import { computed, reactive, ref } from 'vue'
import { useI18n } from 'vue-i18n'
import { invoke } from '../shared/bridge.js'
import { DEFAULT_RECORDING_HOTKEY, hotkeyDisplay, hotkeyFromAnswer } from '../utils/hotkey-display.js'
import { isMacPlatform } from './platform.js'

// --- revisions ------------------------------------------------------------------------------

// Whether `payload` may be applied over what `holder[key]` last took, taking its revision if so:
// an older revision is dropped, an equal one applies again, and a payload without a numeric
// revision applies and leaves the last one as it was.
export function acceptRevision(holder, key, payload) {
  const revision = Number(payload?.revision)
  if (!Number.isFinite(revision)) return true
  if (revision < holder[key]) return false
  holder[key] = revision
  return true
}

// --- engine status and gate -----------------------------------------------------------------

export function createEngineStatus() {
  return {
    status: 'loading',
    savedModel: '',
    loadedModel: '',
    targetModel: null,
    // Only while the status is "error".
    errorKey: '',
    errorReason: '',
    error: '',
    engineRevision: -1,
    busy: false,
    gateRevision: -1,
  }
}

const textOr = (value, fallback) => (typeof value === 'string' ? value : fallback)

// The gate's state, from its own event or from a status: ordered by the gate's revision.
export function applyGateState(engine, payload) {
  if (!payload || typeof payload !== 'object') return false
  if (!acceptRevision(engine, 'gateRevision', payload)) return false
  engine.busy = Boolean(payload.busy)
  return true
}

// A status carries the gate's state, taken by the gate's own revision even when the status itself
// is older than the last one applied. Returns whether the status applied.
export function applyEngineStatus(engine, payload) {
  if (!payload || typeof payload !== 'object') return false
  if (payload.taskState) applyGateState(engine, payload.taskState)
  if (!acceptRevision(engine, 'engineRevision', payload)) return false
  const failed = payload.status === 'error'
  engine.status = payload.status
  engine.savedModel = textOr(payload.savedModel, '')
  engine.loadedModel = textOr(payload.loadedModel, '')
  engine.targetModel = textOr(payload.targetModel, null)
  engine.errorKey = failed ? textOr(payload.errorKey, '') : ''
  engine.errorReason = failed ? textOr(payload.errorReason, '') : ''
  engine.error = failed ? textOr(payload.error, '') : ''
  return true
}

// The engine status for one view, over the view's subscriptions (useShellSubscriptions), kept in
// `engine` (a view may pass its own reactive record built on createEngineStatus()). `read()` rejects
// when the command fails and otherwise resolves, like `apply`, to whether the status applied.
export function useEngineStatus(subs, engine = reactive(createEngineStatus())) {
  const apply = (payload) => applyEngineStatus(engine, payload)
  return {
    engine,
    apply,
    read: async () => apply(await invoke('get_asr_engine_status')),
    // `onApplied(engine)` runs after each status event that applied.
    follow: (onApplied) =>
      subs.listen('asr-engine-status', (payload) => {
        if (apply(payload) && onApplied) onApplied(engine)
      }),
    followGate: () => subs.listen('asr-task-busy', (payload) => applyGateState(engine, payload)),
  }
}

// --- recording hotkey -----------------------------------------------------------------------

// The recording hotkey as the views name it: the native side's text (the default until it answers)
// and its display form, which on macOS names Option for Alt. `tag` starts the console lines.
export function useRecordingHotkey(tag) {
  const { t } = useI18n()
  const mac = isMacPlatform()
  const hotkey = ref(DEFAULT_RECORDING_HOTKEY)
  const display = (text) => hotkeyDisplay(text, t, mac)
  return {
    hotkey,
    display,
    shown: computed(() => display(hotkey.value)),
    // Keeps the hotkey shown when the answer is empty or the read fails.
    async read() {
      try {
        const current = hotkeyFromAnswer(await invoke('get_recording_hotkey'))
        if (current) hotkey.value = current
      } catch (e) {
        console.warn(`${tag} failed to read the recording hotkey:`, e)
      }
    },
    // The shortcut just pressed, and a new hotkey set in another window.
    async follow(subs) {
      await subs.listen('global-shortcut-pressed', (p) => {
        if (typeof p === 'string') hotkey.value = p
      })
      await subs.listen('recording-hotkey-updated', (p) => {
        if (typeof p === 'string' && p !== '') hotkey.value = p
        else console.warn(`${tag} ignored an empty recording hotkey update`)
      })
    },
  }
}

// --- tray host ------------------------------------------------------------------------------

// Whether a tray host shows the tray's icon and menu, for the whole run: read once, then followed
// ("tray-availability-changed"). Until the native side answers a tray is assumed, as the panel
// always hid itself. `follow(subs)` reads and subscribes; a failed read keeps the assumption.
export function useTrayHost(tag) {
  const available = ref(true)
  return {
    available,
    async follow(subs) {
      await subs.listen('tray-availability-changed', (p) => {
        if (typeof p?.available === 'boolean') available.value = p.available
      })
      try {
        available.value = (await invoke('get_tray_available')) !== false
      } catch (e) {
        console.warn(`${tag} failed to ask for a tray host:`, e)
      }
    },
  }
}

// --- settings snapshot ----------------------------------------------------------------------

export function createSnapshotTracker() {
  return { lastVersion: 0 }
}

// A version above 0 must be newer than the last applied one and becomes it; version 0 (or none)
// always applies and moves nothing.
export function acceptSnapshotVersion(tracker, payload) {
  if (!payload || typeof payload !== 'object' || Array.isArray(payload)) return false
  const version = Number(payload.snapshot_version ?? 0) || 0
  if (version > 0) {
    if (version <= tracker.lastVersion) return false
    tracker.lastVersion = version
  }
  return true
}

// The settings snapshot for one view: `apply(payload)` gets each snapshot read or sent and drops
// the stale ones by acceptSnapshotVersion. One read runs at a time; a failed read is logged.
export function useSettingsSnapshot(subs, apply, tag) {
  let reading = false
  return {
    async read() {
      if (reading) return
      reading = true
      try {
        apply(await invoke('get_system_settings_snapshot'))
      } catch (e) {
        console.warn(`${tag} failed to read the settings snapshot:`, e)
      } finally {
        reading = false
      }
    },
    follow: () => subs.listen('settings-state-updated', apply),
  }
}
