/*
 * Formats log lines into a fixed stack buffer and hands them to one process-wide callback, or to
 * stderr until harkwell_log_set has run. The printf-style entry points format first and then meet
 * ggml's own lines, which arrive through a bridge, in log_text. Setting the callback also installs
 * that bridge.
 */
#include "core/log.h"

#include <cstdio>
#include <cstring>

#include "ggml.h"

namespace harkwell {
namespace {

// Stands in for a null callback given to harkwell_log_set, so that a null g_callback keeps one
// meaning: nothing set yet, write to stderr.
void noop_callback(harkwell_log_level, const char *, void *) {}

// Process-wide by design: set before other threads log.
harkwell_log_callback g_callback = nullptr;
void * g_user_data = nullptr;

constexpr std::size_t kLineBytes = 1024;

harkwell_log_level from_ggml(ggml_log_level level) {
    switch (static_cast<int>(level)) {
    case GGML_LOG_LEVEL_NONE: return HARKWELL_LOG_NONE;
    case GGML_LOG_LEVEL_DEBUG: return HARKWELL_LOG_DEBUG;
    case GGML_LOG_LEVEL_INFO: return HARKWELL_LOG_INFO;
    case GGML_LOG_LEVEL_WARN: return HARKWELL_LOG_WARN;
    case GGML_LOG_LEVEL_ERROR: return HARKWELL_LOG_ERROR;
    case GGML_LOG_LEVEL_CONT: return HARKWELL_LOG_CONT;
    // A level outside the known values is still delivered, as INFO.
    default: return HARKWELL_LOG_INFO;
    }
}

void ggml_bridge(ggml_log_level level, const char * text, void *) {
    if (text == nullptr) return;
    char buf[kLineBytes];
    std::snprintf(buf, sizeof buf, "%s", text);
    // Only one newline goes: ggml ends its lines with one, anything more is the sender's.
    std::size_t n = std::strlen(buf);
    if (n > 0 && buf[n - 1] == '\n') buf[n - 1] = '\0';
    log_text(from_ggml(level), buf);
}

}  // namespace

void log_text(harkwell_log_level level, const char * text) {
    harkwell_log_callback cb = g_callback;
    if (cb == nullptr) {
        std::fprintf(stderr, "%s\n", text);
        return;
    }
    if (cb == noop_callback) return;
    // ggml's C code can be the caller through ggml_bridge, so an exception from the callback must
    // not unwind past this point.
    try {
        cb(level, text, g_user_data);
    } catch (...) {
        std::fprintf(stderr, "harkwell: log callback threw; message dropped: %s\n", text);
    }
}

void log_vmsg(harkwell_log_level level, const char * format, std::va_list args) {
    char buf[kLineBytes];
    std::vsnprintf(buf, sizeof buf, format, args);
    log_text(level, buf);
}

void log_msg(harkwell_log_level level, const char * format, ...) {
    std::va_list args;
    va_start(args, format);
    log_vmsg(level, format, args);
    va_end(args);
}

}  // namespace harkwell

extern "C" void harkwell_log_set(harkwell_log_callback callback, void * user_data) {
    harkwell::g_callback = callback != nullptr ? callback : harkwell::noop_callback;
    harkwell::g_user_data = user_data;
    ggml_log_set(harkwell::ggml_bridge, nullptr);
}
