#pragma once
// Generated model directories for the ONNX recogniser tests (tools/fixtures/make_asr_models.py):
// tiny networks with the real input and output names whose text is known for any loud input.
#include <unistd.h>

#include <cmath>
#include <expected>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/log.h"
#include "transcribe/asr_model/asr_model.h"

#include "../support/run_program.h"
#include "transcribe/recognizers/model_files.h"
#include "test_scratch.h"

namespace quorvel::test {

namespace fs = std::filesystem;

inline fs::path fixture_root() {
    static const fs::path root = [] {
        return quorvel::test::scratch_dir("onnx_engines");
    }();
    return root;
}

inline void generate(std::vector<std::string> args) {
    args.insert(args.begin(), {QUORVEL_PYTHON, std::string(QUORVEL_SOURCE_DIR) + "/tools/fixtures/make_asr_models.py"});
    ASSERT_EQ(run_program(args), 0) << "fixture generator failed: " << args[2];
}

inline void write_text(const fs::path & file, const std::string & text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

inline std::string read_text(const fs::path & file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::string json_tokens(const std::vector<std::string> & tokens) {
    std::string s = "[";
    for (std::size_t i = 0; i < tokens.size(); ++i) s += (i ? ",\"" : "\"") + tokens[i] + "\"";
    return s + "]";
}

// Chinese vocabulary shared by the Chinese and contextual fixtures; the sequence 3,4,5,6 reads
// "你 好 世 界" (the decoder puts spaces between tokens without word marks).
inline const std::vector<std::string> kZhTokens{"<blank>", "<s>", "</s>", "你", "好", "世", "界", "甲", "乙", "丙", "丁"};
inline const std::vector<std::string> kEnTokens{"<blank>", "<s>", "</s>", "\u2581hello", "\u2581world", "\u2581again"};

// A fresh directory named `dir_name` under a new base for one test.
inline fs::path model_dir(const std::string & test, const std::string & dir_name) {
    const auto d = fixture_root() / test / dir_name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// A lookup that finds only `dir`, and only by its own name.
inline transcribe::ModelDirLookup lookup_for(const fs::path & dir) {
    return [dir](std::string_view name) -> std::optional<fs::path> {
        if (name == dir.filename().string()) return dir;
        return std::nullopt;
    };
}

// One second of loud noise-like sound: every frame is far above the fixtures' loudness threshold.
inline std::vector<float> loud(std::size_t n) {
    std::vector<float> s(n);
    std::uint32_t x = 12345;
    for (auto & v : s) {
        x = x * 1664525u + 1013904223u;
        v = 0.5f * (static_cast<float>(x >> 8) / 8388608.0f - 1.0f);
    }
    return s;
}

// Fills `dest` with a copy of the directory `make` writes once per process under `key`.
template <class Make> fs::path copy_of(const std::string & key, const fs::path & dest, Make make) {
    const auto pristine = fixture_root() / "pristine" / key;
    if (!fs::exists(pristine)) {
        fs::create_directories(pristine);
        make(pristine);
    }
    fs::copy(pristine, dest, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    return dest;
}

inline fs::path fill_paraformer(const fs::path & dir, const std::vector<std::string> & tokens, const std::string & seq,
                                bool contextual = false) {
    write_text(dir / "tokens.json", json_tokens(tokens));
    std::vector<std::string> args{"paraformer", dir.string(), std::to_string(tokens.size()), seq};
    if (contextual) args.push_back("--contextual");
    generate(args);
    return dir;
}

// Every record, Trace included, written while it exists.
class LogCapture {
public:
    explicit LogCapture(const std::string & name) : dir_(fixture_root() / "logs" / name) {
        fs::create_directories(dir_);
        logging::init({.dir = dir_, .to_stdout = false, .min_level = logging::Level::Trace});
    }
    ~LogCapture() { logging::shutdown(); }
    std::string text() const {
        logging::shutdown();
        std::ifstream in(dir_ / "quorvel.log", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        logging::init({.dir = dir_, .to_stdout = false, .min_level = logging::Level::Trace});
        return ss.str();
    }

private:
    fs::path dir_;
};

struct Clip {
    std::vector<float> samples;
    std::uint32_t rate;
};

// Four transcriptions at once, several rounds, give the texts one-at-a-time calls give.
inline void expect_concurrent_matches_sequential(transcribe::AsrModel & engine, const std::vector<Clip> & clips) {
    ASSERT_EQ(clips.size(), 4u);
    std::vector<std::string> sequential;
    for (const auto & c : clips) {
        auto t = engine.transcribe(c.samples, c.rate, {});
        ASSERT_TRUE(t.has_value()) << t.error();
        sequential.push_back(*t);
    }
    for (int round = 0; round < 3; ++round) {
        std::vector<std::string> got(4);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < 4; ++i)
            threads.emplace_back([&, i] {
                auto t = engine.transcribe(clips[i].samples, clips[i].rate, {});
                got[i] = t ? *t : "error: " + t.error().text;
            });
        for (auto & t : threads) t.join();
        EXPECT_EQ(got, sequential) << "round " << round;
    }
}

// The value, or a test failure naming the error.
template <class T, class E> T must(std::expected<T, E> r) {
    if (!r) {
        ADD_FAILURE() << "unexpected error: " << r.error();
        return T{};
    }
    return std::move(*r);
}

inline std::vector<float> silence(std::size_t n) { return std::vector<float>(n, 0.0f); }

inline std::vector<float> concat(std::vector<float> a, const std::vector<float> & b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace quorvel::test
