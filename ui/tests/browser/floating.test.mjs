// The floating recording indicator in Chromium: level bars, the timer under a fake clock,
// feedback faces and stale payloads.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { emit, openPage, shotPath, waitForListener, calls, withBrowser } from './harness.mjs'

const T0 = new Date('2025-06-01T10:00:00Z').getTime()
const IDLE = {
  sessionId: null, revision: 0, phase: 'idle', isRecording: false, health: null, level: 0,
  deviceName: null, startedAtMs: 0, feedback: null,
}

function snap(fields) {
  return { ...IDLE, sessionId: 1, phase: 'recording', isRecording: true, startedAtMs: T0, ...fields }
}

const session = withBrowser()

async function openIndicator(opts = {}) {
  const page = await openPage(session.browser, session.url, {
    path: '/floating.html',
    label: 'floating_ball',
    responses: { get_recording_session_snapshot: IDLE },
    viewport: { width: 110, height: 36 },
    clock: T0,
    ...opts,
  })
  await waitForListener(page, 'recording-session-snapshot')
  await page.waitForFunction(() => window.__fake.invoked('get_recording_session_snapshot').length === 1)
  return page
}

const face = (page) =>
  page.evaluate(() => ({
    feedbackMode: document.body.classList.contains('feedback-mode'),
    feedback: document.querySelector('[data-feedback]').textContent,
    timer: document.querySelector('[data-timer]').textContent,
    bars: [...document.querySelectorAll('.bar')].map((b) => [parseFloat(b.style.height), parseFloat(b.style.opacity)]),
  }))

describe('floating indicator', () => {
  it('subscribes in order, then syncs the snapshot once', async () => {
    const page = await openIndicator()
    const order = (await calls(page)).map((c) => (c.cmd === 'listen' ? c.args.event : c.cmd))
    assert.deepEqual(order, [
      'transcribe-state',
      'recording-health',
      'recording-level',
      'recording-device-changed',
      'transcribe-outcome',
      'recording-session-snapshot',
      'get_recording_session_snapshot',
    ])
    assert.deepEqual(page.problems, [])
    await page.context().close()
  })

  it('counts the elapsed time and draws the level bars', async () => {
    const page = await openIndicator()
    await emit(page, 'transcribe-state', snap({ revision: 3, level: 0 }))
    await page.clock.runFor(61000)
    assert.equal((await face(page)).timer, '01:01')

    await emit(page, 'recording-level', snap({ revision: 4, level: 1 }))
    assert.deepEqual((await face(page)).bars, [[9.2, 1], [12, 1], [10.6, 1], [8.4, 1]])
    await emit(page, 'recording-level', snap({ revision: 5, level: 0.5 }))
    const f = await face(page)
    assert.deepEqual(f.bars.map((b) => b[0]), [7.9, 10.1, 9, 7.3])
    assert.equal(f.bars[0][1], 0.92)
    await page.clock.runFor(500)
    await page.screenshot({ path: shotPath('floating-recording.png') })

    await page.clock.runFor(3600000 - 61500)
    assert.equal((await face(page)).timer, '60:00')

    // A finished session stops the timer and drops the bars.
    await emit(page, 'transcribe-state', snap({ revision: 6, isRecording: false, level: 0 }))
    const done = await face(page)
    assert.equal(done.timer, '00:00')
    assert.deepEqual(done.bars[1], [4, 0.65])
    await page.context().close()
  })

  it('counts from the snapshot when the start time is missing', async () => {
    const page = await openIndicator()
    await emit(page, 'transcribe-state', snap({ revision: 1, startedAtMs: 0 }))
    await page.clock.runFor(7000)
    assert.equal((await face(page)).timer, '00:07')
    await page.context().close()
  })

  it('switches between the timer face and the feedback face', async () => {
    const page = await openIndicator({ viewport: { width: 260, height: 36 } })
    await emit(page, 'transcribe-state', snap({ sessionId: 2, revision: 10 }))
    await emit(page, 'recording-device-changed', { sessionId: 2, revision: 11, previousDeviceName: 'A', deviceName: '' })
    assert.deepEqual(await face(page).then((f) => [f.feedbackMode, f.feedback]), [true, '当前麦克风：未知设备'])

    await emit(page, 'recording-health', snap({ sessionId: 2, revision: 12, health: 'no_signal' }))
    assert.equal((await face(page)).feedback, '未检测到声音')
    await page.screenshot({ path: shotPath('floating-feedback.png') })
    await emit(page, 'recording-health', snap({ sessionId: 2, revision: 13, health: 'receiving' }))
    assert.equal((await face(page)).feedbackMode, false)

    await emit(page, 'transcribe-outcome', { sessionId: 2, revision: 14, outcome: 'success', expiresAtMs: T0 })
    assert.equal((await face(page)).feedbackMode, false)
    await emit(page, 'transcribe-outcome', { sessionId: 2, revision: 15, outcome: 'no_speech', expiresAtMs: T0 })
    assert.equal((await face(page)).feedback, '未识别到语音')
    // A text delivered with a piece missing: the success outcome, then the snapshot with its notice.
    await emit(page, 'transcribe-outcome', { sessionId: 2, revision: 16, outcome: 'success', expiresAtMs: T0 })
    await emit(page, 'recording-session-snapshot', snap({
      sessionId: 2, revision: 16, isRecording: false,
      feedback: { kind: 'partly_recognised', deviceName: null, expiresAtMs: T0 + 2500, revision: 16 },
    }))
    assert.deepEqual(await face(page).then((f) => [f.feedbackMode, f.feedback]), [true, '部分录音未能识别'])

    // The language chosen in another window applies to the next text at once.
    await page.evaluate(() => localStorage.setItem('app-locale', 'en'))
    await emit(page, 'recording-session-snapshot', snap({
      sessionId: 2, revision: 17, isRecording: false,
      feedback: { kind: 'processing_failed', deviceName: null, expiresAtMs: T0 + 5000, revision: 17 },
    }))
    assert.equal((await face(page)).feedback, 'Recognition failed. Try again')
    await emit(page, 'recording-session-snapshot', snap({ sessionId: 2, revision: 18, isRecording: false }))
    assert.equal((await face(page)).feedbackMode, false)
    assert.deepEqual(page.problems, [])
    await page.context().close()
  })

  it('ignores stale snapshots and events of older sessions', async () => {
    const page = await openIndicator()
    await emit(page, 'transcribe-state', snap({ sessionId: 5, revision: 15, health: 'no_signal' }))
    assert.equal((await face(page)).feedback, '未检测到声音')
    // Lower revision: nothing changes, even for a newer session.
    await emit(page, 'recording-health', snap({ sessionId: 6, revision: 12, health: 'receiving' }))
    assert.equal((await face(page)).feedback, '未检测到声音')
    await emit(page, 'recording-level', snap({ sessionId: 5, revision: 'x', health: 'receiving' }))
    assert.equal((await face(page)).feedbackMode, true)
    // An outcome of an older session is dropped.
    await emit(page, 'transcribe-outcome', { sessionId: 4, revision: 99, outcome: 'processing_failed' })
    assert.equal((await face(page)).feedback, '未检测到声音')
    // No session at all: back to the idle timer face.
    await emit(page, 'recording-session-snapshot', { ...IDLE, revision: 20 })
    const f = await face(page)
    assert.deepEqual([f.feedbackMode, f.timer], [false, '00:00'])
    await page.context().close()
  })

  it('keeps going when the first snapshot fails, and allows the context menu', async () => {
    const page = await openPage(session.browser, session.url, {
      path: '/floating.html',
      label: 'floating_ball',
      responses: { get_recording_session_snapshot: { __error: 'boom' } },
      viewport: { width: 110, height: 36 },
    })
    await page.waitForFunction(() => window.__fake.invoked('get_recording_session_snapshot').length === 1)
    const prevented = await page.evaluate(() => {
      const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true })
      document.body.dispatchEvent(e)
      return e.defaultPrevented
    })
    assert.equal(prevented, false)
    assert.equal((await face(page)).timer, '00:00')
    assert.deepEqual(page.problems, [])
    await page.context().close()
  })
})
