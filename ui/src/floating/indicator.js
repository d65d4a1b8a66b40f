// The floating recording indicator: follows the native recording events and never starts or
// stops anything itself.
import { invoke, isInsideShell } from '../shared/bridge.js'
import { acceptSessionRevision, createSessionRevisionFilter } from '../shared/session-filter.js'
import { recordingFeedbackText } from '../shared/recording-feedback.js'
import { createSubscriptions } from '../shared/subscriptions.js'

const BAR_WEIGHTS = [0.65, 1, 0.82, 0.55]
const TICK_MS = 250

export const SUBSCRIBED_EVENTS = [
  'transcribe-state',
  'recording-health',
  'recording-level',
  'recording-device-changed',
  'transcribe-outcome',
  'recording-session-snapshot',
]

// Heights (px, one decimal) and opacities (two decimals) of the four bars for a level.
export function levelBars(level) {
  let v = Number(level)
  if (!Number.isFinite(v)) v = 0
  v = Math.min(1, Math.max(0, v))
  const s = Math.pow(v, 0.4)
  return BAR_WEIGHTS.map((w) => ({
    height: (4 + s * w * 8).toFixed(1),
    opacity: (0.65 + s * 0.35).toFixed(2),
  }))
}

export function timerText(elapsedSeconds) {
  const total = Math.max(0, Math.floor(elapsedSeconds))
  const pad = (n) => String(n).padStart(2, '0')
  return `${pad(Math.floor(total / 60))}:${pad(total % 60)}`
}

export function startFloatingIndicator(doc = document) {
  const timerEl = doc.querySelector('[data-timer]')
  const feedbackEl = doc.querySelector('[data-feedback]')
  const bars = Array.from(doc.querySelectorAll('.visualizer .bar'))

  let lastRevision = -1
  const filter = createSessionRevisionFilter()
  let startedAt = 0
  let tick = null
  let health = null
  const subs = createSubscriptions('[FloatingBall]')

  function showLevel(level) {
    levelBars(level).forEach((b, i) => {
      if (!bars[i]) return
      bars[i].style.height = `${b.height}px`
      bars[i].style.opacity = b.opacity
    })
  }

  function renderTimer() {
    if (!startedAt) return
    timerEl.textContent = timerText((Date.now() - startedAt) / 1000)
  }

  function startCounting(t) {
    const n = Number(t)
    startedAt = n && Number.isFinite(n) ? n : Date.now()
    renderTimer()
    if (tick === null) tick = setInterval(renderTimer, TICK_MS)
  }

  function stopCounting() {
    startedAt = 0
    if (tick !== null) {
      clearInterval(tick)
      tick = null
    }
    timerEl.textContent = '00:00'
    showLevel(0)
  }

  function showFeedback(kind, deviceName) {
    const text = kind ? recordingFeedbackText(kind, deviceName ?? '') : ''
    feedbackEl.textContent = text
    doc.body.classList.toggle('feedback-mode', text !== '')
  }

  function handleSnapshot(raw) {
    const snap = raw ?? {}
    const revision = snap.revision === null || snap.revision === undefined ? NaN : Number(snap.revision)
    if (!Number.isFinite(revision) || revision < lastRevision) return
    lastRevision = revision
    if (snap.sessionId === null || snap.sessionId === undefined) {
      stopCounting()
      showFeedback(null)
      return
    }
    if (!acceptSessionRevision(filter, snap)) return
    health = snap.health ?? null
    if (snap.isRecording === true) startCounting(snap.startedAtMs)
    else stopCounting()
    showLevel(snap.level)
    if (snap.feedback && snap.feedback.kind) showFeedback(snap.feedback.kind, snap.feedback.deviceName)
    else if (health === 'no_signal') showFeedback('no_signal')
    else showFeedback(null)
  }

  const handlers = {
    'transcribe-state': handleSnapshot,
    'recording-health': handleSnapshot,
    'recording-level': handleSnapshot,
    'recording-device-changed': (p) => {
      if (acceptSessionRevision(filter, p)) showFeedback('device_changed', p.deviceName)
    },
    'transcribe-outcome': (p) => {
      if (acceptSessionRevision(filter, p) && p.outcome && p.outcome !== 'success') showFeedback(p.outcome)
    },
    'recording-session-snapshot': handleSnapshot,
  }

  async function start() {
    if (!isInsideShell()) return
    for (const name of SUBSCRIBED_EVENTS) await subs.listen(name, (p) => handlers[name](p ?? {}))
    try {
      handleSnapshot(await invoke('get_recording_session_snapshot'))
    } catch (e) {
      console.warn('[FloatingBall] failed to sync recording snapshot:', e)
    }
  }

  function dispose() {
    stopCounting()
    subs.releaseAll()
  }

  return { start, dispose }
}
