// Pure parts of the model management view: the card table, the engine and gate states (ordered by
// revision in the native-values layer), the choose/download/delete rules, the download percent and
// the labels.
import { createEngineStatus } from '../../../composables/useNativeValues.js'

// The view's own data per catalogue model type: name key, tags, reference ratings, and whether
// the model wants a graphics processor.
export const CARD_TABLE = {
  ParaformerChinese: { name: 'paraformer_zh', tags: ['zh'], accuracy: 80, speed: 95, gpu: false },
  ParaformerEnglish: { name: 'paraformer_en', tags: ['en'], accuracy: 80, speed: 95, gpu: false },
  ParaformerChineseContextual: { name: 'paraformer_contextual', tags: ['zh', 'hotwords'], accuracy: 80, speed: 90, gpu: false },
  FunAsrNano: { name: 'fun_asr_nano', tags: ['zh', 'en', 'ja'], accuracy: 80, speed: 45, gpu: true },
  SenseVoiceSmall: { name: 'sensevoice', tags: ['zh', 'en', 'cantonese', 'ja', 'ko'], accuracy: 80, speed: 90, gpu: false },
  Qwen3Asr1_7B: {
    name: 'qwen3_asr',
    tags: ['zh', 'en', 'cantonese', 'dialects', 'ja', 'multilingual'],
    accuracy: 90,
    speed: 40,
    gpu: true,
  },
}

// A card per model of the native list, in the list's order.
export function buildCards(t, models) {
  return (Array.isArray(models) ? models : []).map((m) => {
    const row = CARD_TABLE[m.modelType]
    return {
      modelType: m.modelType,
      name: row ? t(`settings.asr_cards.names.${row.name}`) : m.displayName,
      tags: row ? row.tags.map((tag) => t(`settings.asr_cards.tags.${tag}`)) : [],
      ratings: row ? { accuracy: row.accuracy, speed: row.speed } : null,
      needsGpu: row ? row.gpu : false,
      isDownloaded: Boolean(m.isDownloaded),
      downloadSize: Number(m.downloadSize) || 0,
      languages: Array.isArray(m.languages) ? m.languages : [],
    }
  })
}

// What the view shows when it runs outside the shell: every card downloaded, the first one in use.
export function previewModels() {
  return Object.keys(CARD_TABLE).map((modelType) => ({
    modelType,
    displayName: modelType,
    isDownloaded: true,
    downloadSize: 0,
    languages: [],
  }))
}

// The engine status and the gate as the view mirrors them; whether the engine loads is its status.
export function createModelState() {
  return {
    ...createEngineStatus(),
    get loading() {
      return this.status === 'loading'
    },
  }
}

// The alert line of a failed engine: what failed (its key's text, the load failure when the key
// is unknown) and, for a download, why.
export function engineAlertText(state, t, te, reasonText) {
  if (state.status !== 'error') return ''
  const what = state.errorKey && te(state.errorKey) ? t(state.errorKey) : t('settings.model_load_failed')
  const why = reasonText(state.errorReason)
  return why ? `${what}: ${why}` : what
}

export function currentModelType(state) {
  return state.targetModel || state.loadedModel || state.savedModel || ''
}

export function isSelected(state, type) {
  return state.status === 'ready' && state.savedModel === type && state.loadedModel === type
}

export function isLoadingCard(state, type) {
  return state.loading && (state.targetModel || state.savedModel) === type
}

// `ctx`: {inShell, deleting (type or null), downloading (type or null)}.
export function canChoose(state, card, ctx) {
  return Boolean(ctx.inShell && card.isDownloaded && !state.busy && !state.loading && !ctx.deleting && !ctx.downloading)
}

// The card of the saved or loaded model cannot be deleted; other downloaded cards can, the rest be
// downloaded. The saved model itself may lack its files (a first start that could not download
// it): then its card offers the download, the one way to a working model from here.
// The model in use whose files were deleted keeps running from memory and offers the download as well.
export function cardAction(state, card) {
  if (card.modelType === state.loadedModel || card.modelType === state.savedModel) return card.isDownloaded ? 'none' : 'download'
  return card.isDownloaded ? 'delete' : 'download'
}

// The current model's files are gone (the native flag, or its card): the notice above the cards. A model
// still loaded says it runs from memory until the next start or switch.
export function missingFilesNotice(state, cards, needsDownload) {
  const type = state.loadedModel || state.savedModel
  const card = (cards ?? []).find((c) => c.modelType === type)
  if (!type || !(needsDownload === true || (card && !card.isDownloaded))) return ''
  return state.loadedModel === type ? 'settings.current_model_files_missing' : 'settings.selected_model_needs_download'
}

export function deleteDisabled(state, ctx) {
  return !ctx.inShell || state.loading || state.busy || Boolean(ctx.deleting) || Boolean(ctx.downloading)
}

export function downloadDisabled(state, ctx) {
  return !ctx.inShell || Boolean(ctx.downloading) || state.loading || Boolean(ctx.deleting)
}

export function selectsDisabled(state, ctx) {
  return !ctx.inShell || ctx.writing || state.loading || state.busy
}

// Shown percent of a download: never 100 before the command itself has completed.
export function downloadPercent(payload) {
  const downloaded = Number(payload?.downloadedBytes ?? 0) || 0
  let total = Number(payload?.totalBytes ?? 1)
  if (!Number.isFinite(total) || total <= 0) total = 1
  return Math.max(0, Math.min(99, Math.round((downloaded / total) * 100)))
}

export function sizeLabel(bytes) {
  const mb = bytes / 1048576
  return mb < 1024 ? `${Math.round(mb)} MB` : `${(mb / 1024).toFixed(1)} GB`
}

export function vramLabel(totalVramMb) {
  const mb = Number(totalVramMb) || 0
  return mb < 1024 ? `${mb} MB` : `${(mb / 1024).toFixed(1)} GB`
}

export function accelerationOptions(t, devices) {
  return [
    { value: 'auto', label: t('settings.acceleration_auto') },
    ...(Array.isArray(devices) ? devices : []).map((d) => ({ value: `gpu:${d.id}`, label: `${d.name} (${vramLabel(d.totalVramMb)})` })),
    { value: 'cpu', label: 'CPU' },
  ]
}

// The drop-down's value for a stored acceleration: "auto" for a device that is no longer listed.
export function accelerationValue(stored, devices) {
  if (stored === 'auto' || stored === 'cpu') return stored
  const known = (Array.isArray(devices) ? devices : []).some((d) => `gpu:${d.id}` === stored)
  return known ? stored : 'auto'
}

export function languageName(code, locale) {
  try {
    const name = new Intl.DisplayNames([locale], { type: 'language' }).of(code)
    return name && name !== code ? name : code
  } catch {
    return code
  }
}

// Toast text of a failed write or switch: the key's text when the tables hold it, else the
// error's text, else its message, else the generic failure.
export function writeErrorText(t, te, error) {
  if (error && typeof error === 'object' && typeof error.errorKey === 'string' && error.errorKey && te(error.errorKey)) {
    return t(error.errorKey)
  }
  if (typeof error === 'string' && error !== '') return error
  if (error && typeof error.message === 'string' && error.message !== '') return error.message
  return t('settings.setting_failed')
}

// Toast text of a failed download or delete: the key's text when the tables hold it, else the
// operation's own failure text.
export function keyedErrorText(t, te, error, fallbackKey) {
  if (error && typeof error === 'object' && typeof error.errorKey === 'string' && error.errorKey && te(error.errorKey)) {
    return t(error.errorKey)
  }
  return t(fallbackKey)
}
