#pragma once
// Linear resampling without a low-pass filter: the Paraformer engines accept any rate and bring it
// to 16 kHz this way (downsampling by a whole factor picks every n-th sample).
#include <cstdint>
#include <span>
#include <vector>

namespace quorvel::transcribe {

// Output length ceil(n * to / from); output i interpolates at i * from / to, holding the last input
// sample past the end. Empty input or equal rates give a copy. A `from_rate` of 0 gives an empty result.
std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t from_rate, std::uint32_t to_rate);

}  // namespace quorvel::transcribe
