/*
 * Turns device buffers into floats and gathers their first channel under a mutex, so an audio
 * callback can append while another thread takes, copies or clears. The span from convert_samples
 * points into the device data or `scratch`, so it must be used before either changes.
 */
#include "transcribe/capture/sample_buffer.h"

namespace quorvel::transcribe::capture {

std::span<const float> convert_samples(const platform::audio::InputData & data, std::vector<float> & scratch) {
    if (const auto * f = std::get_if<std::span<const float>>(&data)) return *f;
    if (const auto * s = std::get_if<std::span<const std::int16_t>>(&data)) {
        scratch.resize(s->size());
        // 32767 maps to exactly 1, while -32768 lands just below -1.
        for (std::size_t i = 0; i < s->size(); ++i) scratch[i] = static_cast<float>((*s)[i]) / 32767.0f;
    } else {
        const auto & u = std::get<std::span<const std::uint16_t>>(data);
        scratch.resize(u.size());
        // 0 maps to -1 and 65535 to 1; the midpoint 32768 gives about 0.000015, not exactly 0.
        for (std::size_t i = 0; i < u.size(); ++i) scratch[i] = (static_cast<float>(u[i]) / 65535.0f) * 2.0f - 1.0f;
    }
    return scratch;
}

void SampleBuffer::write(std::span<const float> samples, std::uint16_t channels) {
    if (channels == 0) return;
    std::lock_guard lock(mu_);
    if (channels == 1) {
        samples_.insert(samples_.end(), samples.begin(), samples.end());
        return;
    }
    // Stereo input L0 R0 L1 R1 appends L0 and L1.
    for (std::size_t i = 0; i < samples.size(); i += channels) samples_.push_back(samples[i]);
}

std::vector<float> SampleBuffer::take() {
    std::lock_guard lock(mu_);
    // Moves the storage out, so no samples are copied under the lock and the buffer is left empty.
    return std::exchange(samples_, {});
}

std::vector<float> SampleBuffer::copy() const {
    std::lock_guard lock(mu_);
    return samples_;
}

void SampleBuffer::clear() {
    std::lock_guard lock(mu_);
    samples_.clear();
}

std::size_t SampleBuffer::size() const {
    std::lock_guard lock(mu_);
    return samples_.size();
}

}  // namespace quorvel::transcribe::capture
