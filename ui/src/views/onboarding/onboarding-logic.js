// Pure parts of the onboarding view: the microphone preview state and its texts, the permission
// checks, and what each platform's microphone step uses.

export const PREVIEW_SOURCE = 'onboarding_windows_mic_check'
export const STEP_COUNT = 5
export const REQUEST_RECHECK_MS = 500

export function createPreview() {
  return { status: 'idle', level: 0, signal: false, deviceName: '', message: '' }
}

export function applyPreviewState(preview, payload) {
  const p = payload && typeof payload === 'object' ? payload : {}
  preview.status = p.status || 'idle'
  preview.signal = Boolean(p.signalDetected)
  preview.deviceName = typeof p.deviceName === 'string' ? p.deviceName : ''
  preview.message = typeof p.message === 'string' ? p.message : ''
  if (['stopped', 'error', 'idle'].includes(preview.status)) preview.level = 0
}

export function applyPreviewLevel(preview, payload) {
  const p = payload && typeof payload === 'object' ? payload : {}
  const raw = typeof p.displayLevel === 'number' ? p.displayLevel : typeof p.level === 'number' ? p.level : 0
  preview.level = Math.min(1, Math.max(0, Number.isFinite(raw) ? raw : 0))
  preview.signal = Boolean(p.signalDetected)
  if (typeof p.deviceName === 'string' && p.deviceName !== '') preview.deviceName = p.deviceName
}

export function resetPreview(preview) {
  Object.assign(preview, { status: 'stopped', level: 0, signal: false, deviceName: '', message: '' })
}

// Catalogue keys of the preview's status texts.
const STATUS_KEYS = {
  starting: 'onboarding.preview_starting',
  signal_detected: 'onboarding.preview_signal',
  no_signal: 'onboarding.preview_no_signal',
  error: 'onboarding.preview_error',
  stopped: 'onboarding.preview_stopped',
}

export function previewStatusText(status, t) {
  return t(STATUS_KEYS[status] ?? 'onboarding.preview_speak')
}

export const PREVIEW_START_FAILED = 'onboarding.preview_start_failed'

// What "选择麦克风" opens and the keys of the texts that name it. Linux has no Windows sound
// page: the desktop's own sound settings (the microphone settings command) take its place.
export const SOUND_SETTINGS = {
  linux: {
    command: 'open_microphone_settings',
    failed: 'onboarding.sound_failed_linux',
    hint: 'onboarding.tip_linux',
  },
  other: {
    command: 'open_windows_sound_settings',
    failed: 'onboarding.sound_failed_windows',
    hint: 'onboarding.tip_windows',
  },
}

// What the tour does on a platform (composables/platform.js). macOS asks for its three
// permissions on the second step and shows where the Option key sits; elsewhere that step checks
// the microphone with a live preview, and Linux adds the desktop's own checks and sound settings.
export function tourFor(platform) {
  const permissionStep = platform === 'macos'
  const desktopChecks = platform === 'linux'
  return {
    permissionStep,
    microphonePreview: !permissionStep,
    desktopChecks,
    // Run at mount and whenever the second step opens.
    checks: permissionStep || desktopChecks,
    optionKeyHint: permissionStep,
    sound: desktopChecks ? SOUND_SETTINGS.linux : SOUND_SETTINGS.other,
  }
}

// `preview.message` holds a catalogue key of this view or a text of the native side, which
// `native` shows in the page's language where the catalogue knows it (utils/errorText.js).
export function tipText(preview, sound, t, te, native = (text) => text) {
  if (preview.signal) return t('onboarding.tip_signal')
  if (preview.message) return te(preview.message) ? t(preview.message) : native(preview.message)
  return t(sound.hint)
}

// The replacement trial: the dictionary's rule for the phrase, and whether a text shows that the
// rule was applied (it holds the rule's replacement). Without a rule no text can show it. The phrase
// is the catalogue's (onboarding.trial_phrase) in the page's language; this is the default
// dictionary's.
export const TRIAL_PHRASE = '我的邮箱'

// `config` is the answer of get_postprocess_config: `replace_rules` as [key, value] pairs.
export function trialRule(config, phrase = TRIAL_PHRASE) {
  const rules = Array.isArray(config?.replace_rules) ? config.replace_rules : []
  const hit = rules.find((r) => Array.isArray(r) && r[0] === phrase && typeof r[1] === 'string' && r[1].trim() !== '')
  return hit ? { key: hit[0], value: hit[1] } : null
}

export function replacementApplied(text, rule) {
  return Boolean(rule) && typeof text === 'string' && text.includes(rule.value.trim())
}

export function createPermissions() {
  return { microphone: 'NotDetermined', accessibility: false, automation: false }
}

export function permissionsReady(p) {
  return p.microphone === 'Authorized' && p.accessibility === true && p.automation === true
}

// Asks the three checks one after the other; a failure leaves the later ones as they were.
export async function checkPermissions(invoke, p) {
  try {
    p.microphone = String(await invoke('check_microphone_permission'))
    p.accessibility = (await invoke('check_accessibility_permission')) === true
    p.automation = (await invoke('check_automation_permission')) === true
  } catch (e) {
    console.error('[Onboarding] 权限检测失败:', e)
  }
}

// The checks as the Linux desktop answers them: the sound server with an input source, the X
// server's XTEST and RECORD for hotkeys and typing, and what pasting and muting need.
export const LINUX_CHECKS = [
  {
    id: 'microphone',
    icon: 'fa-microphone',
    title: 'onboarding.linux_microphone',
    desc: 'onboarding.linux_microphone_desc',
    open: 'open_microphone_settings',
  },
  {
    id: 'accessibility',
    icon: 'fa-keyboard',
    title: 'onboarding.linux_input',
    desc: 'onboarding.linux_input_desc',
    open: 'open_accessibility_settings',
  },
  {
    id: 'automation',
    icon: 'fa-wand-magic-sparkles',
    title: 'onboarding.linux_paste',
    desc: 'onboarding.linux_paste_desc',
    open: 'open_automation_settings',
  },
]

// While the microphone step shows, what it tries again on its own every RETRY_MS: a preview that
// failed (to start, or its stream) and desktop checks that did not pass. A sound server that hung
// and answers again, or a microphone plugged back in, then shows without the user having to leave
// the window and come back.
export const RETRY_MS = 3000

export function retriesDue(tour, preview, permissions, busy) {
  return {
    preview: tour.microphonePreview && preview.status === 'error' && !busy.previewStarting,
    checks: tour.desktopChecks && !busy.checking && !permissionsReady(permissions),
  }
}

export function checkPassed(p, id) {
  return id === 'microphone' ? p.microphone === 'Authorized' : p[id] === true
}
