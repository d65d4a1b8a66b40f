#pragma once
// The library's one logging routine. Every line of the core, the families and ggml goes through the
// callback installed by harkwell_log_set.
#include <cstdarg>

#include "harkwell.h"

namespace harkwell {

// printf-style; the formatted text is cut to 1023 characters.
void log_msg(harkwell_log_level level, const char * format, ...) __attribute__((format(printf, 2, 3)));
void log_vmsg(harkwell_log_level level, const char * format, std::va_list args);
// Dispatches an already formatted text (no cut, no formatting).
void log_text(harkwell_log_level level, const char * text);

}  // namespace harkwell
