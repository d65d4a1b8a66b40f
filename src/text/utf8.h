#pragma once
// UTF-8 text helpers shared by the modules: Unicode White_Space trimming, scalar-value counts,
// validation, and the quoted (escaped) rendering used for paths in messages and logs.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::text {

bool is_valid_utf8(std::string_view s);

// Decodes one scalar value at s[i] (s must be valid UTF-8); advances i.
char32_t next_code_point(std::string_view s, std::size_t & i);

// Number of Unicode scalar values (s must be valid UTF-8).
std::size_t char_count(std::string_view s);

bool is_white_space(char32_t c);

void append_utf8(std::string & out, char32_t c);
std::u32string to_u32(std::string_view s);  // s must be valid UTF-8
std::string to_utf8(std::u32string_view s);

// Removes White_Space characters (ASCII blanks, U+00A0, U+3000, ...) at both ends.
std::string_view trim(std::string_view s);

// The text between double quotes with the standard escapes ("a\"b", "\n", "\u{1b}").
std::string quoted(std::string_view s);

}  // namespace quorvel::text
