#pragma once
// Log mel filter-bank features in the manner of Kaldi's fbank: 25 ms frames every 10 ms, a symmetric
// Hamming window, power spectrum, triangular mel filters and a natural log with a 1e-10 floor.
// Unlike Kaldi, dither, DC removal and pre-emphasis run once over the whole signal, and only the
// power bins below Nyquist are used.
//
// A signal too long to hold its features whole (hours of a file) is taken a run of frames at a
// time: `dc_offset` once over all samples, then `compute_frames` for each run. Without dither the
// runs equal the rows of `compute`.
//
// `compute` keeps nothing between calls: one extractor may serve several threads at once. Only the
// dither's random generator is per thread.
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "transcribe/frontend/array2.h"

namespace quorvel::transcribe {

class RealFft;

// The non-zero stretch of one triangular filter over the power bins.
struct MelFilterBank {
    std::size_t start_bin = 0;
    std::vector<float> weights;  // for bins start_bin, start_bin + 1, ...
};

class FbankExtractor {
public:
    // `sample_rate` in Hz; `dither` is the standard deviation of the Gaussian noise added to every
    // sample, in 16-bit sample units (0 turns it off; a negative or non-finite value counts as 0).
    // A rate or filter count outside frontend_limits.h builds an extractor whose `compute` fails.
    static FbankExtractor with_dither(float sample_rate, std::size_t n_mels, float dither);

    // [frames, n_mels] log energies of `samples` (nominally -1..1, at the extractor's rate), or
    // "音频太短，无法提取特征" when there are fewer samples than one frame. The input is not modified.
    std::expected<Array2f, std::string> compute(std::span<const float> samples) const;

    // Frames `compute` makes of `n` samples (0 below one frame).
    std::size_t frame_count(std::size_t n) const;
    // The mean that DC removal takes off every scaled sample of `samples` (0 when it is off).
    float dc_offset(std::span<const float> samples) const;
    // Rows [first, first + count) of `compute(samples)`, given dc_offset(samples); the same errors.
    std::expected<Array2f, std::string> compute_frames(std::span<const float> samples, std::size_t first, std::size_t count,
                                                       float offset) const;

    std::size_t frame_length() const { return frame_length_; }
    std::size_t frame_shift() const { return frame_shift_; }
    std::size_t fft_size() const { return fft_size_; }
    std::size_t n_mels() const { return n_mels_; }
    float dither() const { return dither_; }
    const std::vector<MelFilterBank> & mel_banks() const { return mel_banks_; }
    const std::vector<float> & window() const { return window_; }

private:
    FbankExtractor() = default;
    std::expected<void, std::string> check(std::size_t n) const;
    // 16-bit scale plus dither.
    std::vector<float> scaled(std::span<const float> samples) const;
    // DC removal then pre-emphasis, in place; x[0] keeps its value (the signal's first sample, or
    // the one before a run of frames, which only feeds the emphasis of x[1]).
    void emphasise(std::vector<float> & x, float offset) const;
    // `count` frames of prepared samples starting at `x`.
    Array2f frames_of(const float * x, std::size_t count) const;

    std::vector<MelFilterBank> mel_banks_;
    std::vector<float> window_;
    std::shared_ptr<const RealFft> fft_;
    std::size_t frame_length_ = 0;
    std::size_t frame_shift_ = 0;
    std::size_t fft_size_ = 0;
    std::size_t n_mels_ = 0;
    float sample_rate_ = 0.0f;
    float dither_ = 0.0f;
    float preemph_coeff_ = 0.97f;
    bool remove_dc_offset_ = true;
};

inline constexpr const char * kAudioTooShort = "音频太短，无法提取特征";

}  // namespace quorvel::transcribe
