// Texts of failures. The native side answers some failures with plain Chinese texts of its own;
// the known ones show in the page's language from the catalogue, anything else as it came.
import { i18n } from '../i18n.js'

// Exact texts, and texts that carry a detail after a fixed opening, by their catalogue key.
const NATIVE_TEXTS = [
  ['AI优化超时', 'errors.ai.timeout'],
  ['网络连接失败', 'errors.ai.network'],
  ['API Key无效，请检查配置', 'errors.ai.invalid_key'],
  ['读取AI响应失败', 'errors.ai.read_failed'],
  ['解析AI响应失败', 'errors.ai.parse_failed'],
  ['AI未返回有效结果', 'errors.ai.no_result'],
  ['AI未返回有效内容', 'errors.ai.no_content'],
  ['模板未配置模型', 'errors.ai.template_no_model'],
  ['模型不可用，请先选择模型', 'errors.model.not_ready'],
  ['请选择可用的硬件加速设备', 'errors.validation.acceleration'],
  ['请选择可用的识别语言', 'errors.validation.language'],
  // The microphone check's hints and failures (the preview's state message).
  ['已检测到声音', 'errors.mic_preview.signal'],
  ['未检测到明显声音，请尝试选择其他麦克风', 'errors.mic_preview.no_signal'],
  ['当前平台的采样格式暂不受支持', 'errors.mic_preview.format'],
  ['系统没有默认音频输入设备', 'errors.mic_preview.no_default'],
]
const NATIVE_OPENINGS = [
  ['请求失败: ', 'errors.ai.request_failed'],
  ['API调用失败: ', 'errors.ai.call_failed'],
  ['音频输入流错误: ', 'errors.mic_preview.stream'],
  ['启动麦克风预览失败: ', 'errors.mic_preview.start'],
  ['选择的麦克风不存在或已断开: ', 'errors.mic_preview.missing'],
  ['枚举麦克风失败: ', 'errors.mic_preview.list'],
  ['模型不可用: ', 'errors.model.load_failed'],
]

export function nativeText(text) {
  if (typeof text !== 'string') return text
  const { t, te } = i18n.global
  for (const [native, key] of NATIVE_TEXTS) if (text === native && te(key)) return t(key)
  for (const [opening, key] of NATIVE_OPENINGS) {
    if (text.startsWith(opening) && te(key)) return t(key, { detail: nativeText(text.slice(opening.length)) })
  }
  return text
}

// The error's own text: a text as it is, else its message (commands that fail with plain texts
// are shown as they answered, in the page's language where the catalogue knows them).
export function errorText(error) {
  if (typeof error === 'string') return nativeText(error)
  if (error && typeof error.message === 'string') return nativeText(error.message)
  return String(error ?? '')
}

// Why a model download failed, from its native key ("error.download.network"); empty when unknown.
export function downloadReasonText(key) {
  if (typeof key !== 'string' || !key.startsWith('error.download.')) return ''
  const { t, te } = i18n.global
  const entry = 'errors.' + key.slice('error.'.length)
  return te(entry) ? t(entry) : ''
}
