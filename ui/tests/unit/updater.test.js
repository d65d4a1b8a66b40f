// Update flow: one check in flight per window, one request a minute, progress and restart.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { resetUpdaterForTests, useUpdater } from '../../src/composables/useUpdater.js'
import { translate } from '../../src/i18n.js'

const UPDATE = { rid: 7, currentVersion: '1.6.2', version: '1.7.0', date: '2025-01-01', body: 'notes', rawJson: {} }

let fake
beforeAll(async () => {
  window.__FAKE_BRIDGE_CONFIG__ = { label: 'widget' }
  await import('../support/fake-bridge.js')
  fake = window.__fake
})

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(new Date('2025-06-01T10:00:00Z'))
  resetUpdaterForTests()
  fake.calls.length = 0
  fake.respond('plugin:updater|check', UPDATE)
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => vi.useRealTimers())

const checks = () => fake.invoked('plugin:updater|check').length

describe('checkForUpdateSilent', () => {
  it('asks the plug-in once a minute however often it is called', async () => {
    const { checkForUpdateSilent, hasUpdate, updateInfo } = useUpdater()
    await checkForUpdateSilent()
    expect(hasUpdate.value).toBe(true)
    expect(updateInfo.value).toMatchObject({ version: '1.7.0', body: 'notes' })
    for (let i = 0; i < 5; i++) {
      vi.advanceTimersByTime(10000)
      expect((await checkForUpdateSilent()).version).toBe('1.7.0')
    }
    expect(checks()).toBe(1)
    vi.advanceTimersByTime(9999)
    await checkForUpdateSilent()
    expect(checks()).toBe(1)
    vi.advanceTimersByTime(1)
    fake.respond('plugin:updater|check', null)
    expect(await checkForUpdateSilent()).toBeNull()
    expect(checks()).toBe(2)
    expect(hasUpdate.value).toBe(false)
    // The earlier answer's update is released on the native side.
    expect(fake.invoked('plugin:resources|close').map((c) => c.args)).toEqual([{ rid: 7 }])
  })

  it('shares a check in flight between callers', async () => {
    let finish
    fake.handle('plugin:updater|check', () => new Promise((r) => (finish = r)))
    const { checkForUpdateSilent } = useUpdater()
    const first = checkForUpdateSilent()
    const second = checkForUpdateSilent()
    expect(second).toBe(first)
    await Promise.resolve()
    finish({ ...UPDATE, version: '2.0.0' })
    expect((await first).version).toBe('2.0.0')
    expect((await second).version).toBe('2.0.0')
    expect(checks()).toBe(1)
  })

  it('does not throttle the next check after a failure and keeps the known state', async () => {
    const { checkForUpdateSilent, hasUpdate, updateInfo } = useUpdater()
    await checkForUpdateSilent()
    vi.advanceTimersByTime(60000)
    fake.fail('plugin:updater|check', 'network down')
    await expect(checkForUpdateSilent()).rejects.toBe('network down')
    expect(console.error).toHaveBeenCalledWith('[updater] 静默检查失败:', 'network down')
    expect(hasUpdate.value).toBe(true)
    expect(updateInfo.value.version).toBe('1.7.0')
    vi.advanceTimersByTime(1000)
    fake.respond('plugin:updater|check', { ...UPDATE, version: '1.7.1' })
    expect((await checkForUpdateSilent()).version).toBe('1.7.1')
    expect(checks()).toBe(3)
  })

  it.each([[undefined], [null], [''], ['  ']])('leaves no notes for release notes %j', async (body) => {
    fake.respond('plugin:updater|check', { ...UPDATE, body })
    const { checkForUpdateSilent } = useUpdater()
    expect((await checkForUpdateSilent()).body).toBe('')
  })
})

describe('doUpdate', () => {
  it('reports whole percentages up to 100, then restarts', async () => {
    fake.handle('plugin:updater|download_and_install', () => {
      const channel = fake.channels.at(-1)
      channel.onmessage({ event: 'Started', data: { contentLength: 300 } })
      for (let i = 0; i < 3; i++) channel.onmessage({ event: 'Progress', data: { chunkLength: 100 } })
      channel.onmessage({ event: 'Progress', data: { chunkLength: 7 } })
      channel.onmessage({ event: 'Finished' })
      return null
    })
    const { checkForUpdateSilent, doUpdate } = useUpdater()
    await checkForUpdateSilent()
    const progress = []
    await doUpdate((p) => progress.push(p))
    expect(progress).toEqual([33, 67, 100, 100])
    const install = fake.invoked('plugin:updater|download_and_install')[0]
    expect(install.args.rid).toBe(7)
    expect(install.args.onEvent).toEqual({ __quorvelChannel: expect.any(Number) })
    const order = fake.calls.map((c) => c.cmd).filter((c) => c.includes('updater|download') || c.includes('restart'))
    expect(order).toEqual(['plugin:updater|download_and_install', 'plugin:process|restart'])
  })

  it('fails without a known update, and on an install failure leaves the state to try again', async () => {
    const { checkForUpdateSilent, doUpdate, updateInfo } = useUpdater()
    await expect(doUpdate(() => {})).rejects.toThrow(translate('settings.no_update_available'))
    await checkForUpdateSilent()
    fake.fail('plugin:updater|download_and_install', 'signature mismatch')
    await expect(doUpdate(() => {})).rejects.toBe('signature mismatch')
    expect(fake.invoked('plugin:process|restart')).toHaveLength(0)
    expect(updateInfo.value.version).toBe('1.7.0')
  })
})
