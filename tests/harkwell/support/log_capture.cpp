#include "support/log_capture.h"

namespace harkwell::testing {

LogCapture::LogCapture() { harkwell_log_set(&LogCapture::on_log, this); }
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
