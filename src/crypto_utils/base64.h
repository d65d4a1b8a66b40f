#pragma once
// Standard Base64 (A-Z, a-z, 0-9, "+", "/") with "=" padding.
#include <expected>
#include <string>
#include <string_view>

namespace quorvel::crypto_utils {

std::string base64_encode(std::string_view bytes);

// Strict: the length is a multiple of four, padding only at the end, and the unused bits of the
// last character are zero; no white space. The error names the first problem.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace quorvel::crypto_utils
