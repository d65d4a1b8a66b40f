#pragma once
// Media files made at test time with Debian's espeak-ng, sox and ffmpeg programs (argument vectors,
// no shell), in the test's scratch folder.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run_program.h"
#include "speech.h"

namespace quorvel::test {

namespace fs = std::filesystem;

// ffmpeg, quiet and overwriting: `args` are what goes between the common options and the output.
inline bool ffmpeg(std::vector<std::string> args, const fs::path & out) {
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(out.string());
    return run_program(argv) == 0 && fs::exists(out);
}

// One espeak-ng sentence as a 22,050 Hz mono 16-bit WAV; empty path on failure.
inline fs::path espeak_wav(const std::string & name, const std::string & text) {
    const auto path = process_dir() / name;
    if (run_program({"espeak-ng", "-v", "en", "-s", "150", "-w", path.string(), text}) != 0) return {};
    return path;
}

// A raw float file at 16 kHz mono made by sox from `in`: the reference the decoder is held to.
inline std::vector<float> sox_16k(const fs::path & in) {
    const auto raw = process_dir() / (in.stem().string() + ".ref.f32");
    if (run_program({"sox", in.string(), "-t", "f32", "-r", "16000", "-c", "1", raw.string()}) != 0) return {};
    return read_f32(raw);
}

// Writes 32-bit float samples at `rate` as a 16-bit WAV through sox.
inline bool write_wav(const fs::path & path, const std::vector<float> & samples, int rate) {
    const auto raw = path.string() + ".f32";
    write_f32(raw, samples);
    return run_program({"sox", "-t", "f32", "-r", std::to_string(rate), "-c", "1", raw, "-b", "16", path.string()}) == 0;
}

inline void write_bytes(const fs::path & path, const std::string & bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A 16-bit mono PCM WAV at any rate, header and all, written directly (sox refuses odd rates such
// as 1 Hz, which make a tiny file of hours).
inline void write_pcm_wav(const fs::path & path, std::uint32_t rate, const std::vector<std::int16_t> & samples) {
    auto le = [](std::string & s, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    const auto data = static_cast<std::uint32_t>(samples.size() * 2);
    std::string out = "RIFF";
    le(out, 36 + data, 4);
    out += "WAVEfmt ";
    le(out, 16, 4);
    le(out, 1, 2);         // PCM
    le(out, 1, 2);         // mono
    le(out, rate, 4);
    le(out, rate * 2, 4);  // bytes per second
    le(out, 2, 2);         // block align
    le(out, 16, 2);        // bits
    out += "data";
    le(out, data, 4);
    for (auto s : samples) le(out, static_cast<std::uint16_t>(s), 2);
    write_bytes(path, out);
}

}  // namespace quorvel::test
