// The front end's shared layer over what the native side owns: the revision filter of the engine
// status and the gate, the recording hotkey and its one default, the subscriptions a view holds
// (released when it goes away) and the busy guard of dialogs.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import {
  acceptRevision,
  applyEngineStatus,
  createEngineStatus,
  useEngineStatus,
  useRecordingHotkey,
  useSettingsSnapshot,
} from '../../src/composables/useNativeValues.js'
import { useShellSubscriptions } from '../../src/composables/useShellEvent.js'
import { useBusyGuard } from '../../src/composables/useBusyGuard.js'
import { DEFAULT_RECORDING_HOTKEY, hotkeyFromAnswer } from '../../src/utils/hotkey-display.js'
import { i18n } from '../../src/i18n.js'
import { installFakeBridge, mountView, settle } from './mount.js'

let fake
beforeAll(async () => {
  fake = await installFakeBridge('settings')
})
beforeEach(() => {
  fake.calls.length = 0
  i18n.global.locale.value = 'zh'
})

// Mounts a view whose setup is `setup`; resolves to the view and what the setup returned.
function mountWith(setup) {
  let made
  const view = mountView(defineComponent({ setup: () => ((made = setup()), () => h('div')) }))
  return { view, made }
}

describe('revision filter', () => {
  it('drops older revisions, applies an equal one again and lets a missing one through', () => {
    const holder = { revision: -1 }
    const steps = [
      [{ revision: 3 }, true, 3],
      [{ revision: 2 }, false, 3],
      [{ revision: 3 }, true, 3],
      [{ revision: '5' }, true, 5],
      [{}, true, 5],
      [{ revision: 'x' }, true, 5],
      [{ revision: 4 }, false, 5],
      [undefined, true, 5],
    ]
    for (const [payload, accepted, last] of steps) {
      expect(acceptRevision(holder, 'revision', payload), JSON.stringify(payload)).toBe(accepted)
      expect(holder.revision).toBe(last)
    }
  })

  it('keeps the error fields of a failed status only, and ignores what is not a status', () => {
    const engine = createEngineStatus()
    const why = { errorKey: 'settings.download_failed', errorReason: 'error.download.network', error: '下载失败' }
    const failed = { status: 'error', ...why, savedModel: 'SenseVoiceSmall', loadedModel: null, targetModel: null, revision: 2 }
    expect(applyEngineStatus(engine, failed)).toBe(true)
    expect(engine).toMatchObject({ status: 'error', ...why, savedModel: 'SenseVoiceSmall', loadedModel: '' })
    // A status that is no longer an error carries no stale reason, even when its fields still do.
    expect(applyEngineStatus(engine, { ...failed, status: 'loading', targetModel: 'SenseVoiceSmall', revision: 3 })).toBe(true)
    expect(engine).toMatchObject({ status: 'loading', errorKey: '', errorReason: '', error: '', targetModel: 'SenseVoiceSmall' })
    for (const junk of [null, 'ready', 7]) expect(applyEngineStatus(engine, junk)).toBe(false)
    expect(engine.engineRevision).toBe(3)
  })
})

describe('engine status of a view', () => {
  const status = (s, revision) => ({ ...fake.native.get_asr_engine_status, status: s, revision })

  it('orders the read and the events by revision and stops with the view', async () => {
    fake.respond('get_asr_engine_status', status('loading', 4))
    const applied = []
    const { view, made } = mountWith(() => {
      const engineStatus = useEngineStatus(useShellSubscriptions('[test]'))
      return engineStatus
    })
    await made.follow((engine) => applied.push([engine.status, engine.engineRevision]))
    expect(await made.read()).toBe(true)
    // An event sent before the read's answer arrives late: it is older and changes nothing.
    fake.emit('asr-engine-status', status('ready', 3))
    expect(made.engine.status).toBe('loading')
    fake.emit('asr-engine-status', status('ready', 5))
    expect(made.engine.status).toBe('ready')
    expect(applied).toEqual([['ready', 5]])
    // A later read that answers an older state does not move the status back.
    fake.respond('get_asr_engine_status', status('loading', 4))
    expect(await made.read()).toBe(false)
    expect(made.engine.status).toBe('ready')

    view.unmount()
    expect(fake.listening('asr-engine-status')).toBe(0)
    fake.emit('asr-engine-status', status('error', 9))
    expect(made.engine.status).toBe('ready')
    expect(applied).toHaveLength(1)
  })

  it('takes the gate from its own events and from a status, each by the gate revision', async () => {
    const { view, made } = mountWith(() => useEngineStatus(useShellSubscriptions('[test]')))
    await made.follow()
    await made.followGate()
    fake.emit('asr-task-busy', { busy: true, revision: 7 })
    fake.emit('asr-engine-status', { ...status('ready', 1), taskState: { busy: false, revision: 6 } })
    expect(made.engine).toMatchObject({ status: 'ready', busy: true })
    fake.emit('asr-engine-status', { ...status('ready', 0), taskState: { busy: false, revision: 8 } })
    expect(made.engine).toMatchObject({ engineRevision: 1, busy: false })
    view.unmount()
    expect(fake.listening('asr-task-busy')).toBe(0)
  })
})

describe('subscriptions of a view', () => {
  it('releases every subscription once at unmount, and one that completes later at once', async () => {
    let finish
    const { view, made: subs } = mountWith(() => useShellSubscriptions('[test]'))
    const seen = []
    expect(await subs.listen('stats-updated', (p) => seen.push(p))).toBe(true)
    const release = vi.fn()
    const late = subs.hold(() => new Promise((resolve) => (finish = () => resolve(release))), 'late')
    fake.emit('stats-updated', { n: 1 })
    expect(seen).toEqual([{ n: 1 }])
    // The shell lets go of a listener asynchronously: an event already on its way still arrives.
    const inFlight = [...fake.listeners.get('stats-updated').values()][0]

    view.unmount()
    expect(subs.active).toBe(false)
    expect(fake.listening('stats-updated')).toBe(0)
    expect(fake.invoked('unlisten')).toHaveLength(1)
    inFlight({ event: 'stats-updated', payload: { n: 2 } })
    expect(seen).toEqual([{ n: 1 }])
    finish()
    expect(await late).toBe(false)
    expect(release).toHaveBeenCalledTimes(1)
    // Nothing is asked for, or held, after the view went away.
    const asked = fake.invoked('listen').length
    expect(await subs.listen('stats-updated', () => seen.push('late'))).toBe(false)
    expect(fake.invoked('listen')).toHaveLength(asked)
    expect(fake.listening('stats-updated')).toBe(0)
  })

  it('says which subscription failed and goes on with the next', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const { view, made: subs } = mountWith(() => useShellSubscriptions('[Widget]'))
    expect(await subs.hold(() => Promise.reject(new Error('no bridge')), 'window focus')).toBe(false)
    expect(error).toHaveBeenCalledWith('[Widget] failed to listen window focus:', expect.any(Error))
    expect(await subs.listen('stats-updated', () => {})).toBe(true)
    view.unmount()
    error.mockRestore()
  })
})

describe('recording hotkey', () => {
  afterEach(() => vi.restoreAllMocks())

  it('starts from the hotkey a fresh install registers, and keeps it when the read fails or is empty', async () => {
    expect(hotkeyFromAnswer(fake.native.get_recording_hotkey)).toBe(DEFAULT_RECORDING_HOTKEY)
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    fake.fail('get_recording_hotkey', 'no grab')
    const { view, made } = mountWith(() => useRecordingHotkey('[test]'))
    expect(made.shown.value).toBe('Alt+ArrowLeft')
    await made.read()
    expect(made.hotkey.value).toBe(DEFAULT_RECORDING_HOTKEY)
    for (const empty of ['', '  ']) {
      fake.respond('get_recording_hotkey', empty)
      await made.read()
      expect(made.hotkey.value, JSON.stringify(empty)).toBe(DEFAULT_RECORDING_HOTKEY)
    }
    fake.respond('get_recording_hotkey', 'shift+control+KeyK')
    await made.read()
    expect(made.shown.value).toBe('Shift+Ctrl+K')
    view.unmount()
  })

  it('follows the pressed shortcut and the updates from other windows, never an empty one', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const { view, made } = mountWith(() => {
      const subs = useShellSubscriptions('[test]')
      return { subs, hotkey: useRecordingHotkey('[Widget]') }
    })
    await made.hotkey.follow(made.subs)
    const events = fake.calls.filter((c) => c.cmd === 'listen').map((c) => c.args.event)
    expect(events).toEqual(['global-shortcut-pressed', 'recording-hotkey-updated'])
    fake.emit('recording-hotkey-updated', 'AltRight')
    expect(made.hotkey.shown.value).toBe('右 Alt')
    fake.emit('recording-hotkey-updated', '')
    expect(made.hotkey.hotkey.value).toBe('AltRight')
    expect(warn).toHaveBeenCalledWith('[Widget] ignored an empty recording hotkey update')
    fake.emit('global-shortcut-pressed', 'MouseSide1')
    expect(made.hotkey.hotkey.value).toBe('MouseSide1')
    view.unmount()
  })
})

describe('settings snapshot', () => {
  it('runs one read at a time', async () => {
    let answer
    fake.handle('get_system_settings_snapshot', () => new Promise((resolve) => (answer = resolve)))
    const applied = []
    const { view, made } = mountWith(() =>
      useSettingsSnapshot(useShellSubscriptions('[test]'), (p) => applied.push(p), '[test]'),
    )
    const first = made.read()
    await made.read()
    answer({ snapshot_version: 1 })
    await first
    expect(fake.invoked('get_system_settings_snapshot')).toHaveLength(1)
    expect(applied).toEqual([{ snapshot_version: 1 }])
    view.unmount()
  })
})

describe('busy guard', () => {
  it('runs one action at a time and comes down however it ended', async () => {
    const { busy, run } = useBusyGuard()
    let finish
    const action = vi.fn(() => new Promise((resolve) => (finish = resolve)))
    const first = run(action)
    expect(busy.value).toBe(true)
    // A double click, or Enter and a click, while the first is in flight.
    expect(await run(action)).toBeUndefined()
    expect(action).toHaveBeenCalledTimes(1)
    finish('stored')
    expect(await first).toBe('stored')
    expect(busy.value).toBe(false)

    await expect(run(() => Promise.reject(new Error('disk full')))).rejects.toThrow('disk full')
    expect(busy.value).toBe(false)
    await settle()
    expect(await run(() => 'again')).toBe('again')
  })
})
