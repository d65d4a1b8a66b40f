import { isInsideShell } from '../shared/bridge.js'

export { isInsideShell }

export function isMacPlatform() {
  const nav = typeof navigator !== 'undefined' ? navigator : {}
  const platform = nav.userAgentData?.platform || nav.platform || ''
  return String(platform).toLowerCase().includes('mac')
}
