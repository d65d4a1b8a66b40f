#pragma once
// UTF-8 text helpers shared by the modules: Unicode White_Space trimming, scalar-value counts,
// validation, and the quoted (escaped) rendering used for paths in messages and logs.
//
// Decoding is lenient: engines and files can hand on malformed bytes, so a stray continuation byte,
// a cut-off or overlong sequence, a surrogate or a value past U+10FFFF reads as U+FFFD (one for each
// maximal malformed part, at least one byte) and the caller keeps going. Nothing here throws.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::text {

bool is_valid_utf8(std::string_view s);

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes one scalar value at s[i] (i < s.size()); advances i past it.
char32_t next_code_point(std::string_view s, std::size_t & i);
// Decodes the scalar value that ends at s[end] (0 < end <= s.size()); moves end back to its start.
char32_t prev_code_point(std::string_view s, std::size_t & end);

// Number of scalar values as next_code_point reads them.
std::size_t char_count(std::string_view s);

bool is_white_space(char32_t c);

void append_utf8(std::string & out, char32_t c);
std::u32string to_u32(std::string_view s);
std::string to_utf8(std::u32string_view s);

// Removes White_Space characters (ASCII blanks, U+00A0, U+3000, ...) at both ends.
std::string_view trim(std::string_view s);

// The text between double quotes with the standard escapes ("a\"b", "\n", "\u{1b}").
std::string quoted(std::string_view s);

}  // namespace quorvel::text
