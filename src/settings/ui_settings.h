#pragma once
// ui_settings.json: the user's dictation and interface settings, read fresh from disk by every user.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "settings/settings_types.h"
#include "asr_model_type/asr_model_type.h"

namespace quorvel::settings {

// The recording hotkey of a fresh installation, and the one that stands in when the stored hotkey
// cannot be served. The one place it is written on the native side.
inline constexpr std::string_view kDefaultRecordingHotkey = "Alt+ArrowLeft";

std::string default_dataset_dir();          // "dataset"
std::string default_asr_model_type();       // "ParaformerChinese"
std::string default_gguf_acceleration();    // "auto"

// Fields in file order. The initialisers are the defaults of a fresh record (`UiSettings::defaults`).
struct UiSettings {
    std::string recording_hotkey = std::string(kDefaultRecordingHotkey);
    bool save_dataset = false;
    std::string dataset_dir = default_dataset_dir();
    std::optional<PunctuationMode> punctuation_mode = PunctuationMode::RemoveTrailing;
    std::optional<bool> remove_trailing_period = true;
    bool hold_to_record = true;
    bool convert_chinese_number = true;
    bool floating_ball_enabled = true;
    bool filter_filler_words = false;
    bool mute_on_recording = false;
    std::string asr_model_type = default_asr_model_type();
    std::string gguf_acceleration = default_gguf_acceleration();
    std::map<std::string, std::string> asr_languages;  // keyed by model-type name, byte order
    std::optional<std::string> model_cache_dir;
    bool keep_microphone_alive = false;
    std::optional<std::string> selected_microphone_name;
    bool keep_output_in_clipboard = false;
    bool force_clipboard_input = true;
    bool output_traditional_chinese = false;

    static UiSettings defaults() { return {}; }
    // The stored language of `type` when that model allows it, else "auto".
    std::string asr_language(asr_model_type::AsrModelType type) const;

    bool operator==(const UiSettings &) const = default;
};

// Parses the file's text. Absent keys take their missing-key values (the punctuation keys stay
// unset); unknown keys are skipped; a key given twice, a wrong type or an unknown punctuation mode
// fails the whole record with the parser's message.
std::expected<UiSettings, std::string> parse_ui_settings(std::string_view text);
// Pretty-printed, two-space indent, keys in field order, no trailing newline. Fails only on text
// that is not valid UTF-8.
std::expected<std::string, std::string> serialize_ui_settings(const UiSettings & s);

}  // namespace quorvel::settings
