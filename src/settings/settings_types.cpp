/*
 * Converts punctuation modes to and from text and builds the JSON form of the settings and their
 * snapshot. The stored names are written by one function and recognised by another, so a new mode
 * has to be added to both, and to the log names. The snapshot nests two settings objects that
 * share one serialiser.
 */
#include "settings/settings_types.h"

namespace quorvel::settings {

std::string_view to_stored_name(PunctuationMode m) {
    switch (m) {
    case PunctuationMode::Keep: return "keep";
    case PunctuationMode::RemoveTrailing: return "remove_trailing";
    case PunctuationMode::RemoveAll: return "remove_all";
    }
    // Reached only by a value outside the enumerators, such as a bad cast; it gives the same mode
    // as the struct's default.
    return "remove_trailing";
}

// Matching is exact, so the log form "Keep" yields nullopt, and the caller picks the fallback.
std::optional<PunctuationMode> punctuation_mode_from_stored(std::string_view name) {
    if (name == "keep") return PunctuationMode::Keep;
    if (name == "remove_trailing") return PunctuationMode::RemoveTrailing;
    if (name == "remove_all") return PunctuationMode::RemoveAll;
    return std::nullopt;
}

std::string_view to_log_name(PunctuationMode m) {
    switch (m) {
    case PunctuationMode::Keep: return "Keep";
    case PunctuationMode::RemoveTrailing: return "RemoveTrailing";
    case PunctuationMode::RemoveAll: return "RemoveAll";
    }
    return "RemoveTrailing";
}

nlohmann::ordered_json SystemSettingsEffective::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["filter_filler_words"] = filter_filler_words;
    j["save_dataset"] = save_dataset;
    j["punctuation_mode"] = std::string(to_stored_name(punctuation_mode));
    j["convert_chinese_number"] = convert_chinese_number;
    j["hold_to_record"] = hold_to_record;
    j["floating_ball_enabled"] = floating_ball_enabled;
    j["mute_on_recording"] = mute_on_recording;
    j["keep_microphone_alive"] = keep_microphone_alive;
    // An unset microphone is written as null, so the key is present either way.
    j["selected_microphone_name"] =
        selected_microphone_name ? nlohmann::ordered_json(*selected_microphone_name) : nlohmann::ordered_json(nullptr);
    j["keep_output_in_clipboard"] = keep_output_in_clipboard;
    j["force_clipboard_input"] = force_clipboard_input;
    j["output_traditional_chinese"] = output_traditional_chinese;
    return j;
}

nlohmann::ordered_json SystemSettingsSnapshot::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["preference"] = preference.to_json();
    j["effective"] = effective.to_json();
    j["snapshot_version"] = snapshot_version;
    return j;
}

}  // namespace quorvel::settings
