#pragma once
// The records the account API client shares with its callers: the stored token and the JSON
// envelope in which every answer of the API arrives.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/strict_json.h"

namespace quorvel::http_utils {

// The content of user_token.json.
struct TokenStorage {
    std::string token;
    std::string token_type;  // the scheme word before the token in the Authorization header

    bool operator==(const TokenStorage &) const = default;
};

// {"token","token_type"} pretty-printed with two blanks, no final line break; fails with the
// serialiser's text (a text that is not UTF-8).
std::expected<std::string, std::string> token_file_text(const TokenStorage & token);
// Any JSON layout; both members required strings, others skipped, repeated ones refused.
std::expected<TokenStorage, std::string> parse_token_storage(std::string_view text);

// The envelope of every answer: "code" (0 is success), "message", and optional "data" (absent and
// null both mean none).
template <class T> struct ApiResponse {
    std::int32_t code = 0;
    std::string message;
    std::optional<T> data;
};

// The envelope with "data" left undecoded.
struct RawEnvelope {
    std::int32_t code = 0;
    std::string message;
    StrictJson parsed;
    const nlohmann::json * data = nullptr;  // into `parsed`; null when absent or JSON null
};
// Reads "code" (a signed 32-bit integer) and "message" (both required); members other than the
// three are skipped and a repeated member is an error. The error is the reader's text.
std::expected<RawEnvelope, std::string> decode_envelope(std::string_view body);

// `read_data(value, duplicates)` decodes a present, non-null "data" as T.
template <class T, class F> std::expected<ApiResponse<T>, std::string> decode_api_response(std::string_view body, F read_data) {
    auto raw = decode_envelope(body);
    if (!raw) return std::unexpected(raw.error());
    ApiResponse<T> out{raw->code, std::move(raw->message), std::nullopt};
    if (raw->data) {
        std::expected<T, std::string> d = read_data(*raw->data, raw->parsed.duplicate_keys);
        if (!d) return std::unexpected(d.error());
        out.data = std::move(*d);
    }
    return out;
}

// A boolean "data".
std::expected<bool, std::string> read_bool_data(const nlohmann::json & value, const std::vector<std::string> & duplicates);

}  // namespace quorvel::http_utils
