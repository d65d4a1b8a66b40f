/*
 * Converts between the template types and JSON: one way for replies, the other for command
 * requests. Both request parsers share one routine for the fields they have in common. A request
 * is returned only when the reader is still ok after the last field, so a half-filled one does not
 * leave the parser.
 */
#include "prompt_template/template_model.h"

#include <limits>

#include "json/strict_json.h"

namespace quorvel::prompt_template {

using nlohmann::json;

nlohmann::ordered_json PromptTemplate::to_json() const {
    // An ordered object keeps insertion order, so the order of these assignments is the order of
    // the keys sent out.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = id;
    j["name"] = name;
    j["content"] = content;
    if (shortcut) j["shortcut"] = *shortcut;
    if (provider_id) j["provider_id"] = *provider_id;
    if (model_id) j["model_id"] = *model_id;
    j["timeout_ms"] = timeout_ms;
    j["is_builtin"] = is_builtin;
    j["sort_order"] = sort_order;
    j["created_at"] = created_at;
    j["updated_at"] = updated_at;
    return j;
}

namespace {

const std::vector<std::string> kNoDuplicates;

template <class Request> void read_common(FieldReader & r, Request & out) {
    r.require("name");
    r.require("content");
    r.string("name", out.name);
    r.string("content", out.content);
    r.optional_string("shortcut", out.shortcut);
    r.optional_string("provider_id", out.provider_id);
    r.optional_string("model_id", out.model_id);
    // The repository casts this value to a signed integer. 9223372036854775807 passes; one more
    // would turn negative there and be read back as 0, so it is refused.
    r.unsigned64("timeout_ms", out.timeout_ms);
    // Stored as a signed 64-bit integer.
    if (r.ok() && out.timeout_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        r.fail("invalid value: `timeout_ms` is too large");
}

}  // namespace

std::expected<CreateTemplateRequest, std::string> create_request_from_json(const json & value) {
    CreateTemplateRequest out;
    FieldReader r(value, "CreateTemplateRequest", "", kNoDuplicates);
    read_common(r, out);
    if (!r.ok()) return std::unexpected(r.error());
    return out;
}

std::expected<UpdateTemplateRequest, std::string> update_request_from_json(const json & value) {
    UpdateTemplateRequest out;
    FieldReader r(value, "UpdateTemplateRequest", "", kNoDuplicates);
    r.require("id");
    r.string("id", out.id);
    read_common(r, out);
    if (!r.ok()) return std::unexpected(r.error());
    return out;
}

}  // namespace quorvel::prompt_template
