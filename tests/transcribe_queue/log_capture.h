#pragma once
// Every record the log facility writes while this lives, read back as (level, target, message).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "logging/log.h"
#include "test_scratch.h"

namespace quorvel::testing {

struct LogRecord {
    std::string level;
    std::string target;
    std::string message;
};

class LogCapture {
public:
    LogCapture() : dir_(quorvel::test::scratch_dir("queue-logs")) {
        logging::init({.dir = dir_, .to_stdout = false, .min_level = logging::Level::Debug});
    }
    ~LogCapture() { logging::shutdown(); }

    // Stops logging; what was written, one record per line.
    std::vector<LogRecord> finish() {
        logging::shutdown();
        std::ifstream in(dir_ / "quorvel.log");
        const std::regex line(R"(^\[[^\]]+\]\[[^\]]+\]\[([^\]]+)\]\[([A-Z]+)\] (.*)$)");
        std::vector<LogRecord> out;
        std::string text;
        while (std::getline(in, text)) {
            std::smatch m;
            if (std::regex_match(text, m, line)) out.push_back({m[2], m[1], m[3]});
        }
        return out;
    }

    // The records whose message starts with `prefix`.
    static std::vector<LogRecord> matching(const std::vector<LogRecord> & all, const std::string & prefix) {
        std::vector<LogRecord> out;
        for (const auto & r : all)
            if (r.message.starts_with(prefix)) out.push_back(r);
        return out;
    }

private:
    std::filesystem::path dir_;
};

}  // namespace quorvel::testing
