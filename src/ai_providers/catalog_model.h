#pragma once
// The provider catalogue: the user's language-model providers (OpenAI-compatible chat-completions
// endpoints), the models each offers, and each provider's API key.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto_utils/secret.h"

namespace quorvel::ai_providers {

struct Model {
    std::string id;
    std::string display_name;
    std::string api_model_name;  // sent to the provider
    bool is_enabled = true;
    std::optional<std::uint32_t> max_tokens;
    std::optional<float> default_temperature;  // kept with the model; the clients choose their own
    bool supports_vision = false;
    std::uint32_t sort_order = 0;
    bool operator==(const Model &) const = default;
};

struct Provider {
    std::string id;
    std::string display_name;
    std::string base_url;  // "/chat/completions" is appended
    crypto_utils::Secret api_key;  // plain text in memory only; the file holds it encrypted, the page the mask
    bool is_enabled = true;
    std::vector<Model> models;
    std::int64_t created_at = 0;  // Unix seconds
    // A stored key this install could not decrypt (another machine's, or a lost key file): written
    // back unchanged while no new key is set, so that it is never silently replaced by "".
    std::optional<std::string> undecrypted_key;
    bool operator==(const Provider &) const = default;
};

struct AiProviders {
    std::uint32_t version = 1;
    std::vector<Provider> providers;
    bool operator==(const AiProviders &) const = default;
};

// Reading rules: unknown keys skipped, absent optional keys take their defaults, a wrong type (a
// number for a text, null for a required text, a negative or too large unsigned) fails the whole
// record. The error text names the record ("struct Provider") or the field.
std::expected<Model, std::string> model_from_json(const nlohmann::json & value);
std::expected<Provider, std::string> provider_from_json(const nlohmann::json & value);
std::expected<AiProviders, std::string> ai_providers_from_json(const nlohmann::json & value);

// The IPC forms: keys in declaration order, `api_key` as its mask ("" when none is set: the page
// learns whether a key is set, never the key), optional values as null, the temperature in the
// shortest form of the 32-bit value.
nlohmann::ordered_json to_ipc_json(const Model & m);
nlohmann::ordered_json to_ipc_json(const Provider & p);

// The file's tree (keys sorted) without the key member: the caller adds "api_key_encoded". The
// temperature is the exact 32-bit value widened to 64 bits; a non-finite one is null.
nlohmann::json to_file_json(const Model & m);
nlohmann::json to_file_json_without_key(const Provider & p);

// 0.7f gives 0.7: the double nearest to the float's shortest decimal text.
double shortest_decimal(float f);

}  // namespace quorvel::ai_providers
