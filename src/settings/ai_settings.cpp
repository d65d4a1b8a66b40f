/*
 * Converts the AI rewriting choice and its legacy prompts between AiSettings and JSON text.
 * Reading passes the text through the strict parser, then through one FieldReader per object;
 * nested readers hand their error up to the root reader, so a single check at the end picks the
 * record or the error. Writing builds an ordered JSON value and then dumps it.
 */
#include "settings/ai_settings.h"

#include "json/strict_json.h"

namespace quorvel::settings {

using nlohmann::json;
using nlohmann::ordered_json;

std::string default_current_model() { return "glm-4-flash"; }
std::string default_current_prompt_id() { return "default"; }

// ordered_json keeps insertion order, so the sequence of assignments here is the key order of the
// output; moving one changes the text written.
ordered_json to_ordered_json(const AiSettings & s) {
    ordered_json g = ordered_json::object();
    g["enabled"] = s.global.enabled;
    g["current_provider"] = s.global.current_provider;
    g["current_model"] = s.global.current_model;
    g["current_prompt_id"] = s.global.current_prompt_id;
    g["timeout_ms"] = s.global.timeout_ms;
    // Created as an array up front so that an empty prompt list is written as [] and not as null.
    ordered_json prompts = ordered_json::array();
    for (const auto & p : s.prompts) {
        ordered_json e = ordered_json::object();
        e["id"] = p.id;
        e["name"] = p.name;
        e["content"] = p.content;
        prompts.push_back(std::move(e));
    }
    ordered_json j = ordered_json::object();
    j["global"] = std::move(g);
    j["prompts"] = std::move(prompts);
    return j;
}

std::expected<AiSettings, std::string> ai_settings_from_json(const json & value, const std::vector<std::string> & dups) {
    AiSettings s;  // absent keys: the default choice and an empty list
    FieldReader root(value, "AiSettings", "", dups);
    if (const auto * g = root.field("global")) {
        FieldReader r(*g, "AiGlobalSettings", "/global", dups);
        r.boolean("enabled", s.global.enabled);
        r.string("current_provider", s.global.current_provider);
        r.string("current_model", s.global.current_model);
        r.string("current_prompt_id", s.global.current_prompt_id);
        r.unsigned64("timeout_ms", s.global.timeout_ms);
        // The nested reader holds its own error; without this hand-over root would stay ok and a
        // half-read record would be returned.
        if (!r.ok()) root.fail(r.error());
    }
    if (const auto * list = root.field("prompts")) {
        if (!list->is_array()) {
            root.fail("invalid type: " + describe_json(*list) + ", expected a sequence (field `prompts`)");
        } else {
            // Testing root.ok() ends the loop at the first bad entry: if entry 1 of 3 fails, entry
            // 2 is not read and the error kept is about entry 1.
            for (std::size_t i = 0; i < list->size() && root.ok(); ++i) {
                PromptTemplate p;
                // The pointer prefix counts from zero, so the second prompt is /prompts/1, the
                // form in which `dups` names repeated keys.
                FieldReader r((*list)[i], "PromptTemplate", "/prompts/" + std::to_string(i), dups);
                r.require("id");
                r.require("name");
                r.require("content");
                r.string("id", p.id);
                r.string("name", p.name);
                r.string("content", p.content);
                if (!r.ok()) root.fail(r.error());
                // A failed entry is appended too, but the check after the loop then returns the
                // error and drops the whole list.
                s.prompts.push_back(std::move(p));
            }
        }
    }
    if (!root.ok()) return std::unexpected(root.error());
    return s;
}

std::expected<AiSettings, std::string> parse_ai_settings(std::string_view text) {
    auto parsed = parse_strict(text);
    if (!parsed) return std::unexpected(parsed.error());
    // Repeated keys travel beside the value because a JSON object here holds one value per key and
    // can no longer show them.
    return ai_settings_from_json(parsed->value, parsed->duplicate_keys);
}

std::expected<std::string, std::string> serialize_ai_settings(const AiSettings & s) {
    // dump() throws on a string that is not valid UTF-8, such as a prompt with broken bytes; the
    // catch turns that into an error result.
    try {
        return to_ordered_json(s).dump(2);
    } catch (const json::exception & e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace quorvel::settings
