// Loaded on demand: opens a URL or a path with the system's default handler.
import { invoke } from '../shared/bridge.js'

export function open(path, openWith) {
  return invoke('plugin:shell|open', { path, with: openWith ?? null })
}
