/*
 * Passes the library's log lines to a sink supplied by the application, through one callback that
 * maps the level, asks the sink whether it wants the line, and cleans up the text.
 */
#include "harkwell_cpp/logging.h"

#include <optional>
#include <string>

#include "harkwell.h"
#include "harkwell_cpp/text.h"

namespace harkwell_cpp::logging {
namespace {

// Constructed on first use and read without a lock, so the sink has to be in place before log
// lines arrive.
Sink & sink() {
    static Sink s;
    return s;
}

std::optional<Level> map_level(int level) {
    switch (level) {
    case HARKWELL_LOG_INFO: return Level::Info;
    case HARKWELL_LOG_WARN: return Level::Warn;
    case HARKWELL_LOG_ERROR: return Level::Error;
    case HARKWELL_LOG_DEBUG: return Level::Debug;
    case HARKWELL_LOG_CONT: return Level::Info;
    default: return std::nullopt;
    }
}

void c_trampoline(harkwell_log_level level, const char * text, void * user) { log_trampoline(level, text, user); }

}  // namespace

void log_trampoline(int level, const char * raw, void *) {
    // Never let anything escape into the library.
    try {
        if (raw == nullptr) return;
        const auto mapped = map_level(level);
        if (!mapped) return;
        const Sink & s = sink();
        // An unset enabled function admits all mapped levels, while an unset write function drops
        // the line.
        if (!s.write || (s.enabled && !s.enabled(*mapped))) return;
        std::string message = text::from_c(raw);
        while (!message.empty() && message.back() == '\n') message.pop_back();
        s.write(*mapped, kTarget, kModulePath, message);
    } catch (...) {
    }
}

void init_logging(Sink s) {
    // The sink is stored before the callback is registered, so the first forwarded line already
    // finds it.
    sink() = std::move(s);
    harkwell_log_set(c_trampoline, nullptr);
}

}  // namespace harkwell_cpp::logging
