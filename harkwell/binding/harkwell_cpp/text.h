#pragma once
// Text crossing the C boundary: owned UTF-8 copies of library texts, and NUL-terminated copies of ours.
#include <string>
#include <string_view>

#include "harkwell_cpp/error.h"

namespace harkwell_cpp::text {

// Copies a library text; invalid UTF-8 sequences become U+FFFD; null becomes "".
std::string from_c(const char * text);
std::string utf8_lossy(std::string_view bytes);
// A copy safe to hand over as a C string: an interior zero byte is the interior-NUL error.
error::Result<std::string> to_c(std::string_view text);

}  // namespace harkwell_cpp::text
