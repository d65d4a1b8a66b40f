#pragma once
// Test helper: real speech made at test time with espeak-ng and sox, as 32-bit float samples.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run_program.h"
#include "test_scratch.h"

namespace quorvel::test {

inline std::vector<float> read_f32(const std::filesystem::path & path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<float> v;
    float x;
    while (in.read(reinterpret_cast<char *>(&x), sizeof x)) v.push_back(x);
    return v;
}

inline void write_f32(const std::filesystem::path & path, const std::vector<float> & v) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

// `text` spoken by espeak-ng, resampled by sox to `rate` Hz mono, leading and trailing silence cut.
// Empty when either program is missing or fails.
inline std::vector<float> espeak_speech(const std::string & text, int rate = 16000) {
    const auto dir = process_dir();
    const auto wav = dir / "espeak.wav";
    const auto raw = dir / "speech.f32";
    if (run_program({"espeak-ng", "-v", "en", "-s", "150", "-w", wav.string(), text}) != 0) return {};
    // silence 1 ... : trim the start; reverse + silence + reverse: trim the end.
    if (run_program({"sox", wav.string(), "-t", "f32", "-r", std::to_string(rate), "-c", "1", raw.string(), "silence",
                     "1", "0.01", "0.5%", "reverse", "silence", "1", "0.01", "0.5%", "reverse"}) != 0)
        return {};
    return read_f32(raw);
}

}  // namespace quorvel::test
