#pragma once
// Sends the log facility to a private file while a test runs and reads it back.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "logging/log.h"
#include "test_scratch.h"

namespace quorvel::test {

class LogText {
public:
    explicit LogText(const std::string & name)
        : dir_(quorvel::test::scratch_dir("logs-" + name)) {
        logging::init({.dir = dir_, .to_stdout = false, .min_level = logging::Level::Debug});
    }
    ~LogText() { logging::shutdown(); }
    // Everything logged so far; logging goes on afterwards.
    std::string text() const {
        logging::shutdown();
        std::ifstream in(dir_ / "quorvel.log");
        std::stringstream ss;
        ss << in.rdbuf();
        logging::init({.dir = dir_, .to_stdout = false, .min_level = logging::Level::Debug});
        return ss.str();
    }

private:
    std::filesystem::path dir_;
};

}  // namespace quorvel::test
