#pragma once
// What a model directory's config.yaml may ask of the front end. Real models use 16 kHz, 80 mel
// filters and LFR 7/6 (recognisers) or 5/1 (the detector); the bounds leave ample room for others
// while keeping every size derived from them small: a frame is at most 4,800 samples (FFT 8,192), a
// stacked row at most 1,024 x 64 = 65,536 values, and no product of them can wrap.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quorvel::transcribe {

inline constexpr std::uint32_t kMinSampleRate = 100;     // below, a 10 ms shift is no whole sample
inline constexpr std::uint32_t kMaxSampleRate = 192'000;
inline constexpr std::size_t kMaxMels = 1024;
inline constexpr std::size_t kMaxLfrM = 64;
inline constexpr std::size_t kMaxLfrN = 64;

// a * b, or none when it does not fit in a size_t.
inline std::optional<std::size_t> checked_mul(std::size_t a, std::size_t b) {
    std::size_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
    return out;
}

}  // namespace quorvel::transcribe
