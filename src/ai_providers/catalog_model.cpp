/*
 * Converts the provider catalogue between JSON and its structs. Reading is nested: the catalogue
 * reads its providers and each provider its models, and a bad element ends its list and fails
 * everything above it. The field reader carries the failure, so each function reads its fields in
 * turn and asks once at the end whether the record holds. Writing has two forms, one for the page
 * with the key masked and one for the file with the key left out.
 */
#include "ai_providers/catalog_model.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "app/strict_json.h"

namespace quorvel::ai_providers {

using nlohmann::json;

namespace {

const std::vector<std::string> kNoDuplicates;  // the last of two equal keys counts

// Typed reads the shared field reader lacks, failing it with a message naming the field.
void read_u32(app::FieldReader & r, std::string_view key, std::uint32_t & out) {
    // A null pointer means there is nothing to read, and `out` keeps the default it came with.
    const auto * v = r.field(key);
    if (!v) return;
    std::int64_t i = 0;
    // The JSON parser stores non-negative integers as unsigned and negative ones as signed, so
    // both kinds need a branch. 4294967295 passes here and 4294967296 fails; -1 falls through to
    // the signed branch and fails there.
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > std::numeric_limits<std::uint32_t>::max())
            return r.fail(fmt::format("invalid value: integer `{}`, expected u32 (field `{}`)", u, key));
        out = static_cast<std::uint32_t>(u);
        return;
    }
    // A number with a fraction part, even 3.0, is a float to the library and is refused here.
    if (!v->is_number_integer()) return r.fail(fmt::format("invalid type: {}, expected u32 (field `{}`)", app::describe_json(*v), key));
    i = v->get<std::int64_t>();
    if (i < 0 || i > std::numeric_limits<std::uint32_t>::max())
        return r.fail(fmt::format("invalid value: integer `{}`, expected u32 (field `{}`)", i, key));
    out = static_cast<std::uint32_t>(i);
}

void read_optional_u32(app::FieldReader & r, std::string_view key, std::optional<std::uint32_t> & out) {
    const auto * v = r.field(key);
    if (!v) return;
    // An explicit null clears the value, while an absent key leaves it alone.
    if (v->is_null()) {
        out.reset();
        return;
    }
    std::uint32_t x = 0;
    read_u32(r, key, x);
    // After a failed read `x` is still 0, which must not pass for a real limit.
    if (r.ok()) out = x;
}

void read_optional_f32(app::FieldReader & r, std::string_view key, std::optional<float> & out) {
    const auto * v = r.field(key);
    if (!v) return;
    if (v->is_null()) {
        out.reset();
        return;
    }
    if (!v->is_number()) return r.fail(fmt::format("invalid type: {}, expected f32 (field `{}`)", app::describe_json(*v), key));
    // The number is rounded to 32 bits: 0.7 is held as about 0.69999999.
    out = static_cast<float>(v->get<double>());
}

void read_i64(app::FieldReader & r, std::string_view key, std::int64_t & out) {
    const auto * v = r.field(key);
    if (!v) return;
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        // Checked before the cast, which would turn anything above 9223372036854775807 into a
        // negative number.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return r.fail(fmt::format("invalid value: integer `{}`, expected i64 (field `{}`)", u, key));
        out = static_cast<std::int64_t>(u);
        return;
    }
    if (!v->is_number_integer()) return r.fail(fmt::format("invalid type: {}, expected i64 (field `{}`)", app::describe_json(*v), key));
    out = v->get<std::int64_t>();
}

json optional_u32(const std::optional<std::uint32_t> & v) { return v ? json(*v) : json(nullptr); }

}  // namespace

// Widening 0.7f directly would show the page 0.699999988079071. Going through text gives "0.7",
// and reading that back gives the double 0.7.
double shortest_decimal(float f) {
    // to_chars writes no terminator but strtod needs one. The shortest text of a float is far
    // below 64 characters, so there is room to add it.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
    if (ec != std::errc()) return static_cast<double>(f);
    *end = '\0';
    return std::strtod(buf, nullptr);
}

// The required names are declared before the typed reads; the other fields keep the defaults of
// the struct when absent.
std::expected<Model, std::string> model_from_json(const json & value) {
    Model m;
    app::FieldReader r(value, "Model", "", kNoDuplicates);
    r.require("id");
    r.require("display_name");
    r.require("api_model_name");
    r.string("id", m.id);
    r.string("display_name", m.display_name);
    r.string("api_model_name", m.api_model_name);
    r.boolean("is_enabled", m.is_enabled);
    read_optional_u32(r, "max_tokens", m.max_tokens);
    read_optional_f32(r, "default_temperature", m.default_temperature);
    r.boolean("supports_vision", m.supports_vision);
    read_u32(r, "sort_order", m.sort_order);
    if (!r.ok()) return std::unexpected(r.error());
    return m;
}

std::expected<Provider, std::string> provider_from_json(const json & value) {
    Provider p;
    app::FieldReader r(value, "Provider", "", kNoDuplicates);
    r.require("id");
    r.require("display_name");
    r.require("base_url");
    r.require("created_at");
    r.string("id", p.id);
    r.string("display_name", p.display_name);
    r.string("base_url", p.base_url);
    // A plain "api_key" is optional in this tree. Catalogue decoding removes it beforehand when it
    // has read a stored form, and sets that key on the finished record.
    std::string key;
    r.string("api_key", key);
    p.api_key = crypto_utils::Secret(std::move(key));
    r.boolean("is_enabled", p.is_enabled);
    if (const auto * models = r.field("models")) {
        if (!models->is_array()) {
            r.fail(fmt::format("invalid type: {}, expected a sequence (field `models`)", app::describe_json(*models)));
        } else {
            for (const auto & e : *models) {
                // The error of a model is passed up as it is. The models read so far are dropped
                // with the provider, because the final check fails.
                auto m = model_from_json(e);
                if (!m) {
                    r.fail(m.error());
                    break;
                }
                p.models.push_back(std::move(*m));
            }
        }
    }
    read_i64(r, "created_at", p.created_at);
    if (!r.ok()) return std::unexpected(r.error());
    return p;
}

// Any 32-bit version number is accepted and kept; nothing here branches on it.
std::expected<AiProviders, std::string> ai_providers_from_json(const json & value) {
    AiProviders c;
    app::FieldReader r(value, "AiProviders", "", kNoDuplicates);
    r.require("version");
    r.require("providers");
    read_u32(r, "version", c.version);
    if (const auto * list = r.field("providers")) {
        if (!list->is_array()) {
            r.fail(fmt::format("invalid type: {}, expected a sequence (field `providers`)", app::describe_json(*list)));
        } else {
            for (const auto & e : *list) {
                auto p = provider_from_json(e);
                if (!p) {
                    r.fail(p.error());
                    break;
                }
                c.providers.push_back(std::move(*p));
            }
        }
    }
    if (!r.ok()) return std::unexpected(r.error());
    return c;
}

// The ordered type keeps insertion order, so the order of these assignments is the order of keys
// the page receives.
nlohmann::ordered_json to_ipc_json(const Model & m) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = m.id;
    j["display_name"] = m.display_name;
    j["api_model_name"] = m.api_model_name;
    j["is_enabled"] = m.is_enabled;
    j["max_tokens"] = m.max_tokens ? nlohmann::ordered_json(*m.max_tokens) : nlohmann::ordered_json(nullptr);
    // JSON has no infinity or NaN, so such a value goes out as null, just like one that is not
    // set.
    j["default_temperature"] = m.default_temperature && std::isfinite(*m.default_temperature)
                                   ? nlohmann::ordered_json(shortest_decimal(*m.default_temperature))
                                   : nlohmann::ordered_json(nullptr);
    j["supports_vision"] = m.supports_vision;
    j["sort_order"] = m.sort_order;
    return j;
}

nlohmann::ordered_json to_ipc_json(const Provider & p) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = p.id;
    j["display_name"] = p.display_name;
    j["base_url"] = p.base_url;
    j["api_key"] = p.api_key.masked();
    j["is_enabled"] = p.is_enabled;
    nlohmann::ordered_json models = nlohmann::ordered_json::array();
    for (const auto & m : p.models) models.push_back(to_ipc_json(m));
    j["models"] = std::move(models);
    j["created_at"] = p.created_at;
    return j;
}

// Unlike the page's form, the temperature is only widened here, so that narrowing it on the next
// load gives the same float bit for bit.
json to_file_json(const Model & m) {
    json j = json::object();
    j["id"] = m.id;
    j["display_name"] = m.display_name;
    j["api_model_name"] = m.api_model_name;
    j["is_enabled"] = m.is_enabled;
    j["max_tokens"] = optional_u32(m.max_tokens);
    j["default_temperature"] = m.default_temperature && std::isfinite(*m.default_temperature)
                                   ? json(static_cast<double>(*m.default_temperature))
                                   : json(nullptr);
    j["supports_vision"] = m.supports_vision;
    j["sort_order"] = m.sort_order;
    return j;
}

// `undecrypted_key` is left out as well: the caller decides whether a newly sealed key or the kept
// ciphertext goes into the file.
json to_file_json_without_key(const Provider & p) {
    json j = json::object();
    j["id"] = p.id;
    j["display_name"] = p.display_name;
    j["base_url"] = p.base_url;
    j["is_enabled"] = p.is_enabled;
    json models = json::array();
    for (const auto & m : p.models) models.push_back(to_file_json(m));
    j["models"] = std::move(models);
    j["created_at"] = p.created_at;
    return j;
}

}  // namespace quorvel::ai_providers
