#include "support/log_capture.h"

#include "core/backend.h"

namespace harkwell::testing {

LogCapture::LogCapture() {
    // The library logs its CPU backend once per process on first use; having that happen here keeps the
    // line out of every capture, so a test that counts lines holds whether it runs first or alone.
    harkwell::ensure_global_init();
    harkwell_log_set(&LogCapture::on_log, this);
}
LogCapture::~LogCapture() { harkwell_log_set(nullptr, nullptr); }

void LogCapture::on_log(harkwell_log_level level, const char * text, void * self) {
    static_cast<LogCapture *>(self)->lines_.emplace_back(level, text);
}

bool LogCapture::has(const std::string & needle) const {
    for (const auto & [level, text] : lines_)
        if (text.find(needle) != std::string::npos) return true;
    return false;
}

std::string LogCapture::dump() const {
    std::string out;
    for (const auto & [level, text] : lines_) out += std::to_string(level) + " " + text + "\n";
    return out;
}

}  // namespace harkwell::testing
