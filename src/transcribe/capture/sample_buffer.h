#pragma once
// What both capture stream kinds share: turning a device buffer into 32-bit floats and keeping
// the first channel of it.
#include <cstdint>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "platform/audio/audio_host.h"

namespace quorvel::transcribe::capture {

// Converts one interleaved device buffer: I16 x / 32767, U16 (x / 65535) * 2 - 1, F32 as is
// (no copy). Integer formats are written into `scratch`, reused between calls so that the audio
// thread allocates only while it grows. Nothing is clamped.
std::span<const float> convert_samples(const platform::audio::InputData & data, std::vector<float> & scratch);

// Mono samples at the device rate, in arrival order; shared with the audio callback.
class SampleBuffer {
public:
    // Appends the first channel of interleaved samples; a trailing partial frame gives its first
    // sample. Zero channels append nothing (and do not lock).
    void write(std::span<const float> samples, std::uint16_t channels);
    std::vector<float> take();
    std::vector<float> copy() const;
    void clear();
    std::size_t size() const;

private:
    mutable std::mutex mu_;
    std::vector<float> samples_;
};

}  // namespace quorvel::transcribe::capture
