// Model management: engine and gate states ordered by revision, the download percent capped
// below 100 until the download is done, the choose/download/delete rules and the labels.
import { describe, expect, it } from 'vitest'
import { i18n } from '../../src/i18n.js'
import { applyEngineStatus, applyGateState } from '../../src/composables/useNativeValues.js'
import {
  accelerationOptions,
  accelerationValue,
  buildCards,
  canChoose,
  cardAction,
  engineAlertText,
  createModelState,
  currentModelType,
  deleteDisabled,
  downloadDisabled,
  downloadPercent,
  isLoadingCard,
  isSelected,
  missingFilesNotice,
  sizeLabel,
  writeErrorText,
} from '../../src/views/settings/models/model-logic.js'

const t = (key, params) => i18n.global.t(key, params, { locale: 'zh' })
const te = (key) => i18n.global.te(key, 'zh')
const status = (s, revision, extra = {}) => ({
  status: s, savedModel: 'ParaformerChinese', loadedModel: 'ParaformerChinese', targetModel: null, revision,
  taskState: { busy: false, revision: 0 }, ...extra,
})

describe('engine and gate ordering', () => {
  it('ignores an older engine status and applies an equal one', () => {
    const s = createModelState()
    expect(applyEngineStatus(s, status('ready', 5))).toBe(true)
    expect(applyEngineStatus(s, status('loading', 4, { targetModel: 'SenseVoiceSmall' }))).toBe(false)
    expect(s).toMatchObject({ status: 'ready', loading: false, targetModel: null })
    expect(applyEngineStatus(s, status('loading', 5, { targetModel: 'SenseVoiceSmall' }))).toBe(true)
    expect(s).toMatchObject({ status: 'loading', loading: true, targetModel: 'SenseVoiceSmall' })
    expect(currentModelType(s)).toBe('SenseVoiceSmall')
  })

  it('takes the gate state of a status even when the status itself is stale', () => {
    const s = createModelState()
    applyEngineStatus(s, status('ready', 9))
    applyEngineStatus(s, status('ready', 3, { taskState: { busy: true, revision: 2 } }))
    expect(s.busy).toBe(true)
    expect(applyGateState(s, { busy: false, revision: 1 })).toBe(false)
    expect(s.busy).toBe(true)
    expect(applyGateState(s, { busy: false, revision: 2 })).toBe(true)
    expect(s.busy).toBe(false)
  })
})

describe('download percent', () => {
  it.each([
    [{ downloadedBytes: 0, totalBytes: 100 }, 0],
    [{ downloadedBytes: 12582912, totalBytes: 88080384 }, 14],
    [{ downloadedBytes: 98.4, totalBytes: 100 }, 98],
    [{ downloadedBytes: 995, totalBytes: 1000 }, 99],
    [{ downloadedBytes: 100, totalBytes: 100 }, 99],
    [{ downloadedBytes: 150, totalBytes: 100 }, 99],
    [{ totalBytes: 100 }, 0],
    [{ downloadedBytes: 0.5 }, 50],
    [{ downloadedBytes: 5, totalBytes: 0 }, 99],
  ])('%j → %i %%', (payload, percent) => {
    expect(downloadPercent(payload)).toBe(percent)
  })
})

describe('cards', () => {
  const models = [
    { modelType: 'ParaformerChinese', displayName: 'p', isDownloaded: true, downloadSize: 0, languages: [] },
    { modelType: 'SenseVoiceSmall', displayName: 's', isDownloaded: true, downloadSize: 0, languages: ['zh', 'yue'] },
    { modelType: 'Qwen3Asr1_7B', displayName: 'q', isDownloaded: false, downloadSize: 4404019200 },
    { modelType: 'FutureModel', displayName: 'Future 2B', isDownloaded: false, downloadSize: 1 },
  ]
  const [para, sense, qwen, future] = buildCards(t, models)

  it('names known types from the table and others by their display name', () => {
    expect(para).toMatchObject({ name: 'Paraformer 中文', tags: ['中文'], ratings: { accuracy: 80, speed: 95 }, needsGpu: false })
    expect(qwen).toMatchObject({ name: 'Qwen3-ASR 1.7B', needsGpu: true, languages: [] })
    expect(qwen.tags).toEqual(['中文', '英文', '粤语', '方言', '日语', '多语言'])
    expect(future).toMatchObject({ name: 'Future 2B', tags: [], ratings: null, needsGpu: false })
  })

  it('selects, shows loading and offers actions by the engine state', () => {
    const s = createModelState()
    applyEngineStatus(s, status('ready', 1))
    const idle = { inShell: true, deleting: null, downloading: null }
    expect([para, sense, qwen].map((c) => [isSelected(s, c.modelType), canChoose(s, c, idle), cardAction(s, c)])).toEqual([
      [true, true, 'none'],
      [false, true, 'delete'],
      [false, false, 'download'],
    ])
    expect(deleteDisabled(s, idle)).toBe(false)
    expect(downloadDisabled(s, idle)).toBe(false)

    // While a switch loads SenseVoice, its card shows loading, no card can be chosen and nothing deleted.
    applyEngineStatus(s, status('loading', 2, { targetModel: 'SenseVoiceSmall', loadedModel: null }))
    expect(isLoadingCard(s, 'SenseVoiceSmall')).toBe(true)
    expect(isLoadingCard(s, 'ParaformerChinese')).toBe(false)
    expect(isSelected(s, 'ParaformerChinese')).toBe(false)
    expect([para, sense].some((c) => canChoose(s, c, idle))).toBe(false)
    expect(deleteDisabled(s, idle)).toBe(true)
    expect(downloadDisabled(s, idle)).toBe(true)

    // A first start whose download failed: the saved model has no files, nothing is loaded; its
    // card offers the download, and the alert says what failed and why.
    const first = createModelState()
    applyEngineStatus(first, status('error', 1, {
      loadedModel: null, errorKey: 'settings.download_failed', errorReason: 'error.download.network',
    }))
    const missing = { ...para, isDownloaded: false }
    expect(cardAction(first, missing)).toBe('download')
    expect(cardAction(first, para)).toBe('none')
    expect(engineAlertText(first, t, te, (key) => (key ? `why(${key})` : ''))).toBe('下载失败: why(error.download.network)')
    applyEngineStatus(first, status('error', 2, { loadedModel: null, errorKey: 'no.such.key' }))
    expect(engineAlertText(first, t, te, () => '')).toBe('模型加载失败，请重试')

    applyEngineStatus(s, status('ready', 3))
    applyGateState(s, { busy: true, revision: 1 })
    expect(canChoose(s, sense, idle)).toBe(false)
    expect(deleteDisabled(s, idle)).toBe(true)
    expect(downloadDisabled(s, idle)).toBe(false)
    applyGateState(s, { busy: false, revision: 2 })
    for (const ctx of [{ ...idle, inShell: false }, { ...idle, deleting: 'SenseVoiceSmall' }, { ...idle, downloading: 'Qwen3Asr1_7B' }]) {
      expect(canChoose(s, sense, ctx), JSON.stringify(ctx)).toBe(false)
      expect(deleteDisabled(s, ctx), JSON.stringify(ctx)).toBe(true)
      expect(downloadDisabled(s, ctx), JSON.stringify(ctx)).toBe(true)
    }
  })

  // A current model whose files were deleted keeps running from memory: its card offers the download and
  // the notice says so; the native flag alone (the list not yet read again) is enough for the notice.
  it('marks a current model whose files are gone', () => {
    const s = createModelState()
    applyEngineStatus(s, status('ready', 1))
    const para = { modelType: 'ParaformerChinese', isDownloaded: true }
    const gone = { ...para, isDownloaded: false }
    expect(isSelected(s, 'ParaformerChinese')).toBe(true)
    expect(cardAction(s, gone)).toBe('download')
    expect(cardAction(s, para)).toBe('none')
    expect(missingFilesNotice(s, [gone], false)).toBe('settings.current_model_files_missing')
    expect(missingFilesNotice(s, [para], true)).toBe('settings.current_model_files_missing')
    expect(missingFilesNotice(s, [para], false)).toBe('')
    expect(missingFilesNotice(s, [], false)).toBe('')
    // Nothing loaded (a failed start): the saved model's own notice.
    applyEngineStatus(s, status('error', 2, { loadedModel: null }))
    expect(missingFilesNotice(s, [gone], true)).toBe('settings.selected_model_needs_download')
    expect(t('settings.current_model_files_missing')).toContain('重新下载')
  })

  it('sizes downloads in MB below 1 GB, else in GB', () => {
    expect([250000000, 1073741823, 1073741824, 4404019200].map(sizeLabel)).toEqual(['238 MB', '1024 MB', '1.0 GB', '4.1 GB'])
  })
})

describe('acceleration', () => {
  const gpus = [
    { id: 'vulkan0', name: 'Radeon 780M', totalVramMb: 8192 },
    { id: 'vulkan1', name: 'Tiny', totalVramMb: 512 },
  ]

  it('labels devices with their memory and ends with the CPU', () => {
    expect(accelerationOptions(t, gpus)).toEqual([
      { value: 'auto', label: '自动' },
      { value: 'gpu:vulkan0', label: 'Radeon 780M (8.0 GB)' },
      { value: 'gpu:vulkan1', label: 'Tiny (512 MB)' },
      { value: 'cpu', label: 'CPU' },
    ])
    expect(accelerationOptions(t, [])).toHaveLength(2)
  })

  it('shows "auto" for a stored device that is no longer listed', () => {
    expect(['auto', 'cpu', 'gpu:vulkan1', 'gpu:cuda0', 'junk'].map((v) => accelerationValue(v, gpus))).toEqual([
      'auto', 'cpu', 'gpu:vulkan1', 'auto', 'auto',
    ])
  })

  it('explains a failed write by its key, its text or its message', () => {
    expect(writeErrorText(t, te, { errorKey: 'settings.model_switch_busy', message: 'x' })).toBe('正在录音或转写，请结束后再切换')
    expect(writeErrorText(t, te, { errorKey: 'error.validation.failed', message: '参数无效' })).toBe('参数无效')
    expect(writeErrorText(t, te, '模型正在加载')).toBe('模型正在加载')
    expect(writeErrorText(t, te, {})).toBe('设置失败，请重试')
  })
})
