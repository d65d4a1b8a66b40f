#pragma once
// Collects the library's log lines while alive; afterwards the library is silenced.
#include <string>
#include <utility>
#include <vector>

#include "harkwell.h"

namespace harkwell::testing {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture & operator=(const LogCapture &) = delete;

    const std::vector<std::pair<int, std::string>> & lines() const { return lines_; }
    // True when some line contains `needle`.
    bool has(const std::string & needle) const;
    // All lines joined with '\n', for failure messages.
    std::string dump() const;

private:
    static void on_log(harkwell_log_level level, const char * text, void * self);
    std::vector<std::pair<int, std::string>> lines_;
};

}  // namespace harkwell::testing
