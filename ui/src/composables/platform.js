// The desktop the page runs on, read once from the browser's platform text. Platform knowledge
// sits in the logic modules' tables; views ask them, never the platform itself.
import { isInsideShell } from '../shared/bridge.js'

export { isInsideShell }

// 'windows', 'macos', 'linux' or 'unknown' for a platform text ("Win32", "MacIntel", "macOS",
// "Linux x86_64").
export function platformOf(text) {
  const p = String(text ?? '').toLowerCase()
  if (p.includes('win')) return 'windows'
  if (p.includes('mac')) return 'macos'
  if (p.includes('linux')) return 'linux'
  return 'unknown'
}

// The browser's own platform text.
export function platformText() {
  const nav = typeof navigator !== 'undefined' ? navigator : {}
  return nav.userAgentData?.platform || nav.platform || ''
}

export function detectPlatform() {
  return platformOf(platformText())
}

export function isMacPlatform() {
  return detectPlatform() === 'macos'
}
