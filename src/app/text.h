#pragma once
#include <string_view>

namespace quorvel::app {

// Removes Unicode white space (ASCII blanks, NBSP, the U+2000 range, ideographic space, ...) from
// both ends of UTF-8 text.
std::string_view trim_whitespace(std::string_view s);

}  // namespace quorvel::app
