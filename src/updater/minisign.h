#pragma once
// minisign signatures, verified in-process: Ed25519 over the file (legacy "Ed") or over its
// BLAKE2b-512 digest (prehashed "ED"), plus the global signature over the signature and its
// trusted comment. The key id of the signature must be the key's.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::updater {

struct MinisignKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
    bool prehashed = false;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// Accepts the public-key file's text, its Base64 form (as configured), or the bare key line.
std::expected<MinisignKey, std::string> parse_public_key(std::string_view text);
// Accepts the .minisig file's text or its Base64 form.
std::expected<MinisignSignature, std::string> parse_signature(std::string_view text);

std::expected<void, std::string> verify(std::span<const std::uint8_t> data, const MinisignSignature & sig,
                                        const MinisignKey & key);
std::expected<void, std::string> verify(std::string_view data, std::string_view signature_text, std::string_view key_text);

// Standard Base64 with padding; none for anything else (line breaks are not skipped).
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace quorvel::updater
