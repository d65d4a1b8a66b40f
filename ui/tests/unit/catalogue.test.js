// The two message tables: every key in the agreed order of sections, the same keys and
// placeholders in both languages (less the Chinese-only keys), and texts the translation
// library can render.
import { describe, expect, it, vi } from 'vitest'
import { zh, en, ZH_ONLY_KEYS } from '../../src/shared/messages/index.js'
import { createAppI18n } from '../../src/i18n.js'

// The keys the catalogue was first made of, by section, in the sections' order.
const KEYS = {
  settings: [
    'language language_desc group_interface group_input_recording group_text_output',
    'group_recording_environment group_system_data group_more shortcuts shortcuts_desc',
    'shortcuts_desc_windows hold_to_talk hold_to_talk_desc auto_start auto_start_desc',
    'punctuation_mode punctuation_mode_desc punctuation_keep punctuation_remove_trailing',
    'punctuation_remove_all keep_output_in_clipboard keep_output_in_clipboard_desc',
    'force_clipboard_input force_clipboard_input_desc output_traditional_chinese',
    'output_traditional_chinese_desc smart_number smart_number_desc smart_number_note filter_filler',
    'filter_filler_desc floating_ball floating_ball_desc selected_microphone selected_microphone_desc',
    'system_default_microphone current_system_default_suffix microphone_not_detected',
    'microphone_list_failed mute_on_recording mute_on_recording_desc keep_mic_alive',
    'keep_mic_alive_desc keep_mic_alive_enabled keep_mic_alive_disabled save_dataset',
    'save_dataset_desc save_dataset_note version version_desc website open_source changelog',
    'changelog_desc export_logs export_logs_desc export_logs_button contact_author',
    'contact_author_desc contact contact_author_intro copy copy_failed or wechat_qr_alt',
    'wechat_contact_tip exporting_logs export_logs_success export_logs_failed check_update',
    'checking_update already_latest new_version_found update_notes no_update_notes downloading',
    'update_now updating update_later view shortcut_hint shortcut_pressing shortcut_left',
    'shortcut_right custom_shortcut shortcut_error shortcut_error_shift single_modifier_not_supported',
    'shortcut_set_failed setting_failed loading dataset_enabled dataset_disabled open_dir_failed',
    'update_failed open_dataset_dir login_expired advanced advanced_desc model_management',
    'model_management_desc view_models model_cache_location model_cache_location_desc change',
    'migrating model_cache_dir_updated_restart model_cache_dir_update_failed',
    'manual_download_in_app_hint asr_model asr_model_desc asr_cards.select asr_cards.selected',
    'asr_cards.no_gpu asr_cards.accuracy asr_cards.speed asr_cards.ratings_note',
    'asr_cards.names.paraformer_zh asr_cards.names.paraformer_en',
    'asr_cards.names.paraformer_contextual asr_cards.names.fun_asr_nano asr_cards.names.qwen3_asr',
    'asr_cards.names.sensevoice asr_cards.tags.zh asr_cards.tags.en asr_cards.tags.ja',
    'asr_cards.tags.dialects asr_cards.tags.cantonese asr_cards.tags.multilingual',
    'asr_cards.tags.hotwords asr_cards.tags.ko gguf_acceleration acceleration_auto current_model',
    'recognition_language recognition_language_auto downloaded download download_first',
    'model_switch_busy model_loading model_busy_recording model_cache_busy model_not_ready',
    'model_load_failed download_started download_success download_failed back mcp_integration',
    'mcp_integration_desc mcp_enable mcp_running mcp_stopped mcp_error mcp_port mcp_started',
    'mcp_stopped_msg mcp_toggle_failed delete_model confirm_delete_asr_model model_deleted',
    'delete_model_failed cannot_delete_current delete',
  ],
  tabs: [
    'dictionary_root dictionary hotword transcribe ai system account stats faq about',
  ],
  hotword: [
    'description unavailable_for_model placeholder saving saved save_failed tips_title tip_1 tip_2',
    'tip_4 error_too_long import importing import_success export exporting export_success file_filter',
    'add_button save_button',
  ],
  dictionary: [
    'description header_wrong header_correct placeholder_wrong placeholder_correct add_rule save',
    'saving save_success save_failed import importing import_success export exporting export_success',
    'file_filter',
  ],
  stats: [
    'title description transcribed_chars auto_corrections hours minutes share_title share_tooltip',
  ],
  widget: [
    'title manual_download open_model_dir saved_today share_app copied settings downloading_model',
    'loading_model loading_slow listening processing press_to_start download_model_text',
    'load_model_text download_failed share_text',
  ],
  recording_feedback: [
    'device_changed device_error no_signal no_speech recognition_failed processing_failed',
    'unknown_device notification_title notification_device_error',
  ],
  account: [
    'login_register login_desc email email_placeholder verification_code code_placeholder sending',
    'resend_countdown send_code logging_in login logging_out logout',
  ],
  transcribe: [
    'drop_hint format_hint transcribing start_transcribe discarding discard discard_wait preparing',
    'original_tab summary_tab ai_tab ai_hint ai_modal_title ai_process_title mode_summary',
    'mode_summary_desc description description_prefix optional video recording provider model cancel',
    'submitting submit processing start_process copied saved unsupported_format audio_video_file',
    'input_description select_provider_model ai_desc_template advanced_options ai_timeout_summary',
    'ai_timeout_seconds ai_timeout_seconds_hint ai_timeout_invalid seconds_unit',
  ],
  ai: [
    'enable_ai enable_ai_desc model_config api_guide_link api_key paste_api_key custom_config',
    'usage_guide_title view_full_guide back add edit delete save cancel confirm optional save_success',
    'delete_success missing_fields load_failed custom_providers.title custom_providers.desc',
    'custom_providers.provider_name custom_providers.base_url custom_providers.api_key_hint',
    'custom_providers.models custom_providers.no_models custom_providers.model_display_name',
    'custom_providers.model_api_name custom_providers.max_tokens',
    'custom_providers.confirm_delete_provider custom_providers.confirm_delete_model',
    'custom_providers.add custom_providers.edit custom_providers.delete custom_providers.save',
    'custom_providers.cancel custom_providers.save_success custom_providers.delete_success',
    'custom_providers.missing_fields custom_providers.optional prompt_management.title',
    'prompt_management.desc prompt_management.template_name',
    'prompt_management.template_name_placeholder prompt_management.prompt_content',
    'prompt_management.prompt_content_placeholder prompt_management.shortcut',
    'prompt_management.shortcut_hint prompt_management.shortcut_hint_macos',
    'prompt_management.shortcut_hint_windows prompt_management.shortcut_not_set',
    'prompt_management.set_shortcut prompt_management.clear_shortcut prompt_management.provider',
    'prompt_management.provider_hint prompt_management.model prompt_management.select_model',
    'prompt_management.timeout prompt_management.timeout_desc prompt_management.test_service',
    'prompt_management.testing prompt_management.test_success prompt_management.test_failed',
    'prompt_management.no_templates prompt_management.pure_transcribe prompt_management.no_provider',
    'prompt_management.cannot_delete_default prompt_management.add prompt_management.edit',
    'prompt_management.delete prompt_management.save prompt_management.cancel',
    'prompt_management.save_success prompt_management.delete_success prompt_management.missing_fields',
    'prompt_management.optional prompt_management.shortcut_unavailable',
    'prompt_management.shortcut_unavailable_short tips.title tips.section_api.title',
    'tips.section_api.desc tips.section_api.btn tips.section_prompt.title tips.section_prompt.desc',
    'tips.section_prompt.btn mcp.title mcp.desc mcp.learn_more mcp.running mcp.stopped mcp.error',
    'mcp.port mcp.started mcp.stopped_msg mcp.toggle_failed mcp.copy_url mcp.copy mcp.url_copied',
    'mcp.copy_failed',
  ],
  success: [
    'code_sent login logout api_key_valid ai_config_saved prompt_updated prompt_added prompt_deleted',
    'copied saved',
  ],
  errors: [
    'unknown email.invalid_format email.rate_limit email.send_failed auth.code_invalid',
    'auth.code_wrong auth.login_failed auth.user_not_found auth.unauthorized hotword.save_failed',
    'hotword.too_long server.unavailable server.parse_error server.serialize_error server.no_jwt',
    'server.no_user_info file.not_found file.unsupported_format file.path_required file.read_failed',
    'file.write_failed file.invalid_format transcribe.audio_decode_failed',
    'transcribe.model_load_failed transcribe.process_failed transcribe.no_speech_detected',
    'transcribe.resource_limit microphone.unavailable microphone.notification_failed',
  ],
}

// Keys added since, for the texts the pages used to carry in Chinese only (the tour, the FAQ, the
// window chrome, native failures, the share image...): in sections of their own and in the first
// twelve, in both languages.
const NEW_SECTIONS = ['onboarding', 'common', 'faq']
const ADDED = {
  widget: ['retry'],
  errors: [
    'download.network download.server download.disk download.cancelled download.slow download.unknown ai.timeout ai.network',
    'ai.request_failed ai.invalid_key ai.call_failed ai.read_failed ai.parse_failed ai.no_result ai.no_content',
    'ai.template_no_model validation.acceleration validation.language model.not_ready model.load_failed',
    'mic_preview.signal mic_preview.no_signal mic_preview.format mic_preview.stream mic_preview.start',
    'mic_preview.missing mic_preview.no_default mic_preview.list',
  ],
  transcribe: [
    'needs_file needs_model model_unavailable unsupported_drop choose_provider_model export_tooltip',
    'open_dialog_title save_dialog_title ai_settings_invalid',
  ],
  ai: [
    'page_desc saving tips.section_api.question tips.section_api.link tips.section_prompt.question',
    'tips.section_prompt.link custom_providers.base_url_hint custom_providers.base_url_invalid',
    'custom_providers.test_needs_model custom_providers.test_needs_save prompt_management.tag_new',
    'prompt_management.tag_builtin prompt_management.set_short prompt_management.none_option',
    'prompt_management.shortcut_taken prompt_management.shortcut_set_failed prompt_management.load_failed',
    'prompt_management.name_content_required prompt_management.empty_hint',
    'prompt_management.transcribe_only_hint prompt_management.content_placeholder_short',
    'prompt_management.timeout_unit',
  ],
  dictionary: ['page_desc'],
  hotword: ['word_placeholder tip_3 applies_to'],
  recording_feedback: ['partly_recognised'],
  account: ['offline'],
  stats: [
    'copy_image image_failed copy_image_failed share_brand share_brand_sub share_total share_chars_unit',
    'share_slogan share_saved share_corrections share_footer share_tag_privacy share_tag_fast share_tag_hands',
    'share_feature_modes share_feature_modes_sub share_feature_private share_feature_private_sub',
    'share_feature_ai share_feature_ai_sub',
  ],
  settings: [
    'load_failed no_update_available update_check_unreachable update_check_invalid check_update_failed',
    'manual.title manual.intro manual.folder manual.source manual.open_folder manual.present manual.missing',
    'manual.complete current_model_files_missing selected_model_needs_download',
  ],
}

function flatten(table, prefix = '') {
  const out = {}
  for (const [k, v] of Object.entries(table)) {
    const key = prefix ? `${prefix}.${k}` : k
    if (v && typeof v === 'object') Object.assign(out, flatten(v, key))
    else out[key] = v
  }
  return out
}

const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort()

const keysOf = (table) =>
  Object.entries(table).flatMap(([section, lines]) =>
    lines
      .join(' ')
      .split(/\s+/)
      .map((k) => `${section}.${k}`),
  )
const original = keysOf(KEYS)
const zhFlat = flatten(zh)
const enFlat = flatten(en)
const inNewSections = (flat) => Object.keys(flat).filter((k) => NEW_SECTIONS.includes(k.split('.')[0]))
const expected = [...original, ...keysOf(ADDED), ...inNewSections(zhFlat)]

describe('message catalogue', () => {
  it('holds the 440 first keys and the added ones, sections in order, in the Chinese table', () => {
    expect(original).toHaveLength(440)
    expect(Object.keys(zh)).toEqual([...Object.keys(KEYS), ...NEW_SECTIONS])
    expect(inNewSections(zhFlat).length).toBeGreaterThan(100)
    expect(Object.keys(zhFlat).sort()).toEqual([...expected].sort())
  })

  // An English user sees English only: every key has its English text (the Chinese-only keys of
  // the first catalogue included).
  it('holds the same keys in English', () => {
    expect(ZH_ONLY_KEYS).toEqual([])
    expect(Object.keys(enFlat).sort()).toEqual([...expected].sort())
    expect(Object.keys(en)).toEqual(Object.keys(zh))
  })

  it('gives each key the same placeholders in both languages', () => {
    const mismatched = Object.keys(enFlat).filter(
      (k) => placeholders(enFlat[k]).join() !== placeholders(zhFlat[k]).join(),
    )
    expect(mismatched).toEqual([])
    for (const [k, v] of Object.entries({ ...zhFlat, ...enFlat })) {
      expect(typeof v, k).toBe('string')
      expect(v.trim(), k).not.toBe('')
    }
  })

  it('renders every text through the translation library without a syntax error', () => {
    // '@' and '|' are message syntax of the library; a stray one breaks the text at run time.
    const errors = []
    // The library reports a compile error on the console and shows the raw text.
    const reported = vi.spyOn(console, 'error').mockImplementation((...a) => errors.push(a.join(' ')))
    vi.spyOn(console, 'warn').mockImplementation((...a) => errors.push(a.join(' ')))
    for (const [locale, flat] of [
      ['zh', zhFlat],
      ['en', enFlat],
    ]) {
      const i18n = createAppI18n(locale)
      for (const [key, text] of Object.entries(flat)) {
        const params = Object.fromEntries(placeholders(text).map((p) => [p, `<${p}>`]))
        let rendered
        try {
          rendered = i18n.global.t(key, params)
        } catch (e) {
          errors.push(`${locale}:${key}: ${e.message}`)
          continue
        }
        const expectedText = text.replace(/\{(\w+)\}/g, (_, p) => `<${p}>`)
        if (rendered !== expectedText) errors.push(`${locale}:${key}: ${JSON.stringify(rendered)}`)
      }
    }
    expect(errors).toEqual([])
    expect(reported).not.toHaveBeenCalled()
  })

  it('keeps the texts that behaviour depends on', () => {
    const cases = [
      ['errors.unknown', '操作失败，请重试', 'Operation failed, please retry'],
      ['settings.language_desc', 'Select display language / 选择显示语言', 'Select display language / 选择显示语言'],
      ['widget.press_to_start', '按 {key} 或点击开始', 'Press {key} or Click'],
      ['recording_feedback.device_changed', '当前麦克风：{device}', 'Microphone: {device}'],
      ['recording_feedback.no_speech', '未识别到语音', 'No speech detected'],
      ['recording_feedback.recognition_failed', '未识别到语音', 'No speech recognized'],
      ['settings.model_load_failed', '模型加载失败，请重试', 'Model loading failed. Please try again.'],
      ['stats.minutes', '分', 'm'],
    ]
    for (const [key, zhText, enText] of cases) {
      expect(zhFlat[key], key).toBe(zhText)
      expect(enFlat[key], key).toBe(enText)
    }
  })

  it('shows a caller default for a key neither table holds', async () => {
    const { i18n, translate } = await import('../../src/i18n.js')
    i18n.global.locale.value = 'en'
    expect(translate('stats.share_title', {}, '分享统计')).toBe('Share Stats')
    expect(translate('stats.no_such_text', {}, 'fallback')).toBe('fallback')
    i18n.global.locale.value = 'zh'
    expect(translate('stats.share_title', {}, 'fallback')).toBe('分享统计')
  })
})
