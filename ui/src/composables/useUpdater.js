// Update state of this window's document: at most one check in flight and at most one request
// to the update endpoint a minute, however often focus changes or the user asks.
import { ref, shallowRef } from 'vue'
import { resource } from '../shared/bridge.js'
import { checkUpdate, downloadAndInstallUpdate, restartApp } from '../shell/plugins.js'
import { translate } from '../i18n.js'

export const CHECK_INTERVAL_MS = 60000

const hasUpdate = ref(false)
const updateInfo = shallowRef(null)
let inFlight = null
let lastCompletedAt = 0

// The plug-in's pending update: metadata plus the native resource that installs it.
function pendingUpdate(meta) {
  const handle = resource(meta.rid)
  return {
    rid: meta.rid,
    currentVersion: meta.currentVersion,
    version: meta.version,
    date: meta.date,
    body: meta.body,
    rawJson: meta.rawJson,
    downloadAndInstall: (onEvent) => downloadAndInstallUpdate(meta.rid, onEvent),
    close: () => handle.close(),
  }
}

async function runCheck() {
  try {
    const meta = await checkUpdate()
    // The native side holds the previous answer's update until the page lets it go.
    const previous = updateInfo.value?.update
    if (previous) previous.close().catch(() => {})
    if (meta) {
      const update = pendingUpdate(meta)
      hasUpdate.value = true
      updateInfo.value = {
        version: meta.version,
        // Without notes the dialog says so in the language it is shown in.
        body: typeof meta.body === 'string' && meta.body.trim() !== '' ? meta.body : '',
        update,
      }
    } else {
      hasUpdate.value = false
      updateInfo.value = null
    }
    lastCompletedAt = Date.now()
    return updateInfo.value
  } catch (e) {
    console.error('[updater] 静默检查失败:', e)
    throw e
  }
}

export function checkForUpdateSilent() {
  if (inFlight) return inFlight
  if (lastCompletedAt !== 0 && Date.now() - lastCompletedAt < CHECK_INTERVAL_MS) {
    return Promise.resolve(updateInfo.value)
  }
  inFlight = runCheck().finally(() => {
    inFlight = null
  })
  return inFlight
}

export async function doUpdate(onProgress) {
  const update = updateInfo.value?.update
  if (!update) throw new Error(translate('settings.no_update_available'))
  let total = 0
  let received = 0
  await update.downloadAndInstall((message) => {
    if (!message) return
    if (message.event === 'Started') {
      total = Number(message.data?.contentLength) || 0
      received = 0
    } else if (message.event === 'Progress') {
      received += Number(message.data?.chunkLength) || 0
      // Without a known size there is no fraction to show.
      if (total > 0 && typeof onProgress === 'function') {
        onProgress(Math.min(100, Math.round((received / total) * 100)))
      }
    }
  })
  await restartApp()
}

export function useUpdater() {
  return { hasUpdate, updateInfo, checkForUpdateSilent, doUpdate }
}

// Tests start every case from a fresh document's state.
export function resetUpdaterForTests() {
  hasUpdate.value = false
  updateInfo.value = null
  inFlight = null
  lastCompletedAt = 0
}
