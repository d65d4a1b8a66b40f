/*
 * Gives each test its own scratch folder and turns the log written there into strings that can be
 * compared. A test takes its folder from test_dir, lays files in it with spit, reads them with
 * slurp and passes resolver_in to code that looks files up by name. Logs starts logging in its
 * constructor and stops it in its destructor, so records must be read while it lives.
 */
#pragma once
// Scratch folders, file helpers and a log capture for the AI-rewriting tests.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/log.h"
#include "paths/path_resolver.h"
#include "test_scratch.h"

namespace ai_test {

namespace fs = std::filesystem;

inline fs::path test_dir() {
    // Null outside a running test, so this may be called only from a test body or its fixture.
    const auto * info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (auto & c : name)
        if (c == '/') c = '_';
    // Parameterised names contain slashes, which would otherwise nest folders.
    return quorvel::test::scratch_dir(name);
}

// A file that cannot be opened reads as an empty string.
inline std::string slurp(const fs::path & p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void spit(const fs::path & p, const std::string & text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

inline quorvel::paths::PathResolver resolver_in(const fs::path & dir) {
    // Holds its own copy of dir, so the resolver may outlive the caller's path.
    return [dir](std::string_view name) -> std::expected<fs::path, std::string> {
        fs::create_directories(dir);
        return dir / std::string(name);
    };
}

// Every record written while this lives (Debug and up), read back as "LEVEL message" lines.
class Logs {
public:
    explicit Logs(const fs::path & dir) : dir_(dir / "logs") {
        fs::create_directories(dir_);
        quorvel::logging::init({.dir = dir_, .to_stdout = false, .min_level = quorvel::logging::Level::Debug});
    }
    ~Logs() { quorvel::logging::shutdown(); }
    // Records are flushed as they are written.
    std::vector<std::string> lines() const {
        std::ifstream in(dir_ / "quorvel.log");
        const std::regex line(R"(^\[[^\]]+\]\[[^\]]+\]\[[^\]]+\]\[([A-Z]+)\] (.*)$)");
        std::vector<std::string> out;
        std::string text;
        while (std::getline(in, text)) {
            std::smatch m;
            // Turns "[a][b][c][INFO] started" into "INFO started". A line without that prefix
            // continues the record before it.
            if (std::regex_match(text, m, line)) out.push_back(std::string(m[1]) + " " + std::string(m[2]));
            else if (!out.empty()) out.back() += "\n" + text;
        }
        return out;
    }
    bool has(const std::string & line) const {
        for (const auto & l : lines())
            if (l == line) return true;
        return false;
    }
    std::string all() const {
        std::string out;
        for (const auto & l : lines()) out += l + "\n";
        return out;
    }

private:
    fs::path dir_;
};

}  // namespace ai_test
