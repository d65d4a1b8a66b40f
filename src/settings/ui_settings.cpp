/*
 * Turns the text of the settings file into a UiSettings record and back. Parsing starts from a
 * record of defaults and lets one FieldReader overwrite what the text supplies, so a failed field
 * yields an error and no half-filled record. Serializing puts the same keys into an ordered
 * object, whose insertion order becomes the order in the file. Both directions spell the key names
 * as plain literals, so a new field has to be added to each of them.
 */
#include "settings/ui_settings.h"

#include <algorithm>

#include <fmt/format.h>

#include "json/strict_json.h"

namespace quorvel::settings {

using nlohmann::ordered_json;
using asr_model_type::AsrModelType;

std::string default_dataset_dir() { return "dataset"; }
std::string default_asr_model_type() { return "ParaformerChinese"; }
std::string default_gguf_acceleration() { return "auto"; }

// Finds the stored choice by the model type's name, then checks it against the languages that
// model offers. A choice that is not offered stays in the map; only the answer becomes "auto".
std::string UiSettings::asr_language(AsrModelType type) const {
    const auto it = asr_languages.find(std::string(asr_model_type::to_name(type)));
    if (it == asr_languages.end()) return "auto";
    const auto & offered = asr_model_type::model_languages(type);
    return std::ranges::find(offered, it->second) != offered.end() ? it->second : "auto";
}

std::expected<UiSettings, std::string> parse_ui_settings(std::string_view text) {
    auto parsed = parse_strict(text);
    if (!parsed) return std::unexpected(parsed.error());

    UiSettings s;  // missing-key values: the defaults without the two punctuation keys
    // The initialisers fill both punctuation fields, so they are cleared here. Otherwise a file
    // holding only remove_trailing_period = false would come back with the mode RemoveTrailing,
    // and the fallback to the flag would not be reached.
    s.punctuation_mode.reset();
    s.remove_trailing_period.reset();

    FieldReader r(parsed->value, "UiSettings", "", parsed->duplicate_keys);
    r.string("recording_hotkey", s.recording_hotkey);
    r.boolean("save_dataset", s.save_dataset);
    r.string("dataset_dir", s.dataset_dir);
    std::optional<std::string> mode;
    r.optional_string("punctuation_mode", mode);
    // No mode in the text leaves the field unset, which is not an error; a name that has no stored
    // mode fails the record.
    if (r.ok() && mode) {
        s.punctuation_mode = punctuation_mode_from_stored(*mode);
        if (!s.punctuation_mode)
            r.fail(fmt::format("unknown variant `{}`, expected one of `keep`, `remove_trailing`, `remove_all`", *mode));
    }
    r.optional_boolean("remove_trailing_period", s.remove_trailing_period);
    r.boolean("hold_to_record", s.hold_to_record);
    r.boolean("convert_chinese_number", s.convert_chinese_number);
    r.boolean("floating_ball_enabled", s.floating_ball_enabled);
    r.boolean("filter_filler_words", s.filter_filler_words);
    r.boolean("mute_on_recording", s.mute_on_recording);
    r.string("asr_model_type", s.asr_model_type);
    r.string("gguf_acceleration", s.gguf_acceleration);
    r.string_map("asr_languages", s.asr_languages);
    r.optional_string("model_cache_dir", s.model_cache_dir);
    r.boolean("keep_microphone_alive", s.keep_microphone_alive);
    r.optional_string("selected_microphone_name", s.selected_microphone_name);
    r.boolean("keep_output_in_clipboard", s.keep_output_in_clipboard);
    r.boolean("force_clipboard_input", s.force_clipboard_input);
    r.boolean("output_traditional_chinese", s.output_traditional_chinese);
    if (!r.ok()) return std::unexpected(r.error());
    return s;
}

std::expected<std::string, std::string> serialize_ui_settings(const UiSettings & s) {
    // An optional text without a value is written as null, so its key stays in the file.
    auto opt = [](const std::optional<std::string> & v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
    ordered_json j = ordered_json::object();
    j["recording_hotkey"] = s.recording_hotkey;
    j["save_dataset"] = s.save_dataset;
    j["dataset_dir"] = s.dataset_dir;
    // The punctuation keys are left out when unset, so a record parsed without them is written
    // without them and the flag fallback survives a save.
    if (s.punctuation_mode) j["punctuation_mode"] = std::string(to_stored_name(*s.punctuation_mode));
    if (s.remove_trailing_period) j["remove_trailing_period"] = *s.remove_trailing_period;
    j["hold_to_record"] = s.hold_to_record;
    j["convert_chinese_number"] = s.convert_chinese_number;
    j["floating_ball_enabled"] = s.floating_ball_enabled;
    j["filter_filler_words"] = s.filter_filler_words;
    j["mute_on_recording"] = s.mute_on_recording;
    j["asr_model_type"] = s.asr_model_type;
    j["gguf_acceleration"] = s.gguf_acceleration;
    ordered_json langs = ordered_json::object();
    for (const auto & [k, v] : s.asr_languages) langs[k] = v;  // std::map: byte order
    j["asr_languages"] = std::move(langs);
    j["model_cache_dir"] = opt(s.model_cache_dir);
    j["keep_microphone_alive"] = s.keep_microphone_alive;
    j["selected_microphone_name"] = opt(s.selected_microphone_name);
    j["keep_output_in_clipboard"] = s.keep_output_in_clipboard;
    j["force_clipboard_input"] = s.force_clipboard_input;
    j["output_traditional_chinese"] = s.output_traditional_chinese;
    // dump throws on a string with a broken UTF-8 sequence; the catch turns that into the error
    // value, and no partial text is returned.
    try {
        return j.dump(2);
    } catch (const nlohmann::json::exception & e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace quorvel::settings
