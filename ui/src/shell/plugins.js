// The shell plug-in operations that views use. Every call is a "plugin:" command the window's
// capability must grant.
import { createChannel, invoke } from '../shared/bridge.js'

// Result: one path, a list of paths (`multiple`), or null when cancelled.
export function openDialog(options = {}) {
  return invoke('plugin:dialog|open', { options })
}

// Result: a path or null when cancelled.
export function saveDialog(options = {}) {
  return invoke('plugin:dialog|save', { options })
}

export function writeClipboardText(text) {
  return invoke('plugin:clipboard-manager|write_text', { text: String(text) })
}

export function writeTextFile(path, contents) {
  return invoke('plugin:fs|write_text_file', { path, contents })
}

export function getVersion() {
  return invoke('plugin:app|version')
}

export function restartApp() {
  return invoke('plugin:process|restart')
}

// The pending update's metadata {rid, currentVersion, version, date, body, rawJson}, or null.
export function checkUpdate() {
  return invoke('plugin:updater|check')
}

// Downloads and installs the pending update `rid`; progress messages arrive on `onEvent`.
export function downloadAndInstallUpdate(rid, onEvent) {
  return invoke('plugin:updater|download_and_install', { onEvent: createChannel(onEvent), rid })
}
