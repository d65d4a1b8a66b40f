import zh from './zh.js'
import en from './en.js'

export { zh, en }

// Keys that only the Chinese table holds; in English the caller's default text shows.
export const ZH_ONLY_KEYS = [
  'stats.share_title',
  'stats.share_tooltip',
  'settings.mcp_integration',
  'settings.mcp_integration_desc',
  'settings.mcp_running',
  'settings.mcp_stopped',
  'settings.mcp_error',
  'settings.mcp_port',
  'settings.mcp_started',
  'settings.mcp_stopped_msg',
  'settings.mcp_toggle_failed',
]
