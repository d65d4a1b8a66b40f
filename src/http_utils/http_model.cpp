/*
 * Turns the token record into JSON text and back, and decodes the envelope around an API answer.
 * Both decoders run `parse_strict` first and then put their questions to one `FieldReader`. The
 * reader keeps its first failure and ignores later calls, so a single `ok()` check after the last
 * read covers them all.
 */
#include "http_utils/http_model.h"

#include <limits>

#include <fmt/format.h>

namespace quorvel::http_utils {

using nlohmann::json;
using nlohmann::ordered_json;

std::expected<std::string, std::string> token_file_text(const TokenStorage & token) {
    try {
        ordered_json j = ordered_json::object();
        j["token"] = token.token;
        j["token_type"] = token.token_type;
        return j.dump(2);
    } catch (const json::exception & e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<TokenStorage, std::string> parse_token_storage(std::string_view text) {
    auto parsed = parse_strict(text);
    if (!parsed) return std::unexpected(parsed.error());
    FieldReader r(parsed->value, "TokenStorage", "", parsed->duplicate_keys);
    TokenStorage out;
    // `string` leaves its target alone when the key is absent, so without these two calls `{}`
    // would come back as a token record with empty texts.
    r.require("token");
    r.require("token_type");
    r.string("token", out.token);
    r.string("token_type", out.token_type);
    if (!r.ok()) return std::unexpected(r.error());
    return out;
}

std::expected<RawEnvelope, std::string> decode_envelope(std::string_view body) {
    auto parsed = parse_strict(body);
    if (!parsed) return std::unexpected(parsed.error());
    RawEnvelope out;
    // Moved into place before the reader is built, because the reader keeps references to this
    // value and to its duplicate list.
    out.parsed = std::move(*parsed);
    FieldReader r(out.parsed.value, "ApiResponse", "", out.parsed.duplicate_keys);
    r.require("code");
    r.require("message");
    if (const auto * c = r.field("code")) {
        // The parser stores 5 as unsigned and -5 as signed, so each kind has its own range test
        // before the narrowing read. 2147483648 fails as an "invalid value", 1.5 as an "invalid
        // type".
        const bool in_range = (c->is_number_integer() && !c->is_number_unsigned())
                                  ? c->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                                        c->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max()
                                  : c->is_number_unsigned() && c->get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max();
        if (in_range)
            out.code = c->get<std::int32_t>();
        else if (c->is_number_integer())
            r.fail(fmt::format("invalid value: {}, expected i32 (field `code`)", describe_json(*c)));
        else
            r.fail(fmt::format("invalid type: {}, expected i32 (field `code`)", describe_json(*c)));
    }
    r.string("message", out.message);
    // Points at a node inside `out.parsed`. Moving the envelope keeps that node in place; a copy's
    // pointer would still refer to the original.
    if (const auto * d = r.field("data"); d && !d->is_null()) out.data = d;
    if (!r.ok()) return std::unexpected(r.error());
    return out;
}

// The duplicate list goes unused, since a boolean has no keys; the parameter is there to fit the
// `read_data` call.
std::expected<bool, std::string> read_bool_data(const json & value, const std::vector<std::string> &) {
    if (!value.is_boolean())
        return std::unexpected(fmt::format("invalid type: {}, expected a boolean (field `data`)", describe_json(value)));
    return value.get<bool>();
}

}  // namespace quorvel::http_utils
