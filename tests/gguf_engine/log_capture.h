/*
 * Sends the app's global logger to a scratch folder while the object lives. Reading stops the
 * logger, loads the whole file and starts the logger again, so each has() call does this too. The
 * destructor shuts logging down, so captures must not overlap.
 */
#pragma once
// Every app log record written while it exists, read back from the log file.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "logging/log.h"
#include "test_scratch.h"

namespace quorvel::test {

class AppLogCapture {
public:
    explicit AppLogCapture(const std::string & name)
        : dir_(quorvel::test::scratch_dir("logs-" + name)) {
        logging::init({.dir = dir_, .to_stdout = false, .min_level = logging::Level::Trace});
    }
    ~AppLogCapture() { logging::shutdown(); }
    std::string text() const {
        logging::shutdown();
        std::ifstream in(dir_ / "quorvel.log", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        logging::init({.dir = dir_, .to_stdout = false, .min_level = logging::Level::Trace});
        return ss.str();
    }
    bool has(const std::string & needle) const { return text().find(needle) != std::string::npos; }

private:
    std::filesystem::path dir_;
};

}  // namespace quorvel::test
