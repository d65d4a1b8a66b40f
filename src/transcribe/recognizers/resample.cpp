/*
 * Changes a signal's sample rate by mapping each output index back to a fractional input position
 * and blending the two samples around it.
 */
#include "transcribe/recognizers/resample.h"

#include <cmath>
#include <cstddef>

namespace quorvel::transcribe {

std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t from_rate, std::uint32_t to_rate) {
    if (samples.empty() || from_rate == to_rate) return {samples.begin(), samples.end()};
    if (from_rate == 0) return {};
    const double ratio = static_cast<double>(to_rate) / static_cast<double>(from_rate);
    const auto length = static_cast<std::size_t>(std::ceil(static_cast<double>(samples.size()) * ratio));
    std::vector<float> out;
    out.reserve(length);
    const std::size_t n = samples.size();
    for (std::size_t i = 0; i < length; ++i) {
        // From 8000 to 16000 the ratio is 2, so output 3 reads position 1.5, halfway between
        // samples 1 and 2. With 4 inputs, output 7 reads 3.5 and repeats sample 3.
        const double p = static_cast<double>(i) / ratio;
        const auto k = static_cast<std::size_t>(std::floor(p));
        const auto f = static_cast<float>(p - static_cast<double>(k));
        const float s0 = k < n ? samples[k] : 0.0f;
        const float s1 = k + 1 < n ? samples[k + 1] : s0;
        out.push_back((s1 - s0) * f + s0);
    }
    return out;
}

}  // namespace quorvel::transcribe
