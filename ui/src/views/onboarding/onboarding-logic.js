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

const STATUS_TEXT = {
  starting: '正在启动麦克风检测...',
  signal_detected: '已检测到声音',
  no_signal: '暂未检测到明显声音',
  error: '麦克风检测启动失败',
  stopped: '麦克风检测已停止',
}

export function previewStatusText(status) {
  return STATUS_TEXT[status] ?? '请对着麦克风说话'
}

export const PREVIEW_START_FAILED = '麦克风检测启动失败，请尝试选择其他麦克风。'

// What "选择麦克风" opens and the texts that name it. Linux has no Windows sound page: the
// desktop's own sound settings (the microphone settings command) take its place.
export const SOUND_SETTINGS = {
  linux: {
    command: 'open_microphone_settings',
    failed: '无法打开系统声音设置，请手动前往系统设置。',
    hint: '如果看不到动效变化，请点击“选择麦克风”打开系统声音设置。',
  },
  other: {
    command: 'open_windows_sound_settings',
    failed: '无法打开 Windows 声音页，请手动前往系统设置。',
    hint: '如果看不到动效变化，请点击“选择麦克风”打开 Windows 声音页。',
  },
}

export function tipText(preview, sound) {
  if (preview.signal) return '已检测到声音，可以继续下一步。'
  if (preview.message) return preview.message
  return sound.hint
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
    title: '麦克风',
    desc: '声音服务器可用，并且有输入设备',
    open: 'open_microphone_settings',
  },
  {
    id: 'accessibility',
    icon: 'fa-keyboard',
    title: '输入监听',
    desc: '全局快捷键、自动输入需要 X 服务器的 XTEST 与 RECORD 扩展',
    open: 'open_accessibility_settings',
  },
  {
    id: 'automation',
    icon: 'fa-wand-magic-sparkles',
    title: '自动粘贴',
    desc: '自动粘贴、录音时静音需要模拟按键与声音服务器的音量控制',
    open: 'open_automation_settings',
  },
]

export function checkPassed(p, id) {
  return id === 'microphone' ? p.microphone === 'Authorized' : p[id] === true
}
