#pragma once
// Log-mel spectrogram features from mono f32 PCM for the families with a Fourier front end. A family fills
// a MelConfig from its "stt.frontend." keys (and stored filter bank / window tensors), builds the front
// end once at load time and calls `compute` per utterance. No state between calls; `compute` is const and
// may run on several threads at once.
#include <cstdint>
#include <string>
#include <vector>

namespace harkwell {

struct MelConfig {
    int32_t sample_rate = 16000;
    int32_t n_mels = 128;
    int32_t n_fft = 512;       // n_bins = n_fft / 2 + 1
    int32_t win_length = 400;  // at most n_fft
    int32_t hop_length = 160;
    float pre_emphasis = 0.97f;  // exactly 0 switches it off
    float f_min = 0.0f;
    float f_max = 8000.0f;
    std::string pad_mode = "reflect";        // "none" (no centring), "constant" (zeros), else reflect
    std::string window = "hann_symmetric";   // "hann_periodic", else symmetric Hann
    std::string normalize = "per_feature";   // "none", "global", "per_utterance", else per feature
    float global_log_mel_max = 1.5f;
    std::vector<float> stored_filterbank;  // n_mels rows of n_bins, row-major; empty: Slaney mel bank
    float log_floor = 0.0f;                // > 0: ln(max(E, log_floor)) on the power-of-two path
    std::vector<float> stored_window;      // empty: Hann of win_length
    bool ceil_frame_count = false;         // centred frame count ceil(n/hop) instead of floor(n/hop) + 1
};

class MelFrontend {
public:
    explicit MelFrontend(const MelConfig & config);

    // Features in mel-major order: band m's frames are out[m*F .. m*F + F - 1]. 0, or 1 (and `out` and
    // the counts untouched) for a null `pcm`, too short an input, "global"/"per_utterance" with fewer
    // than two frames, per-feature normalisation over fewer than two frames, or a configuration whose
    // sizes do not fit (win_length above n_fft, a size below 1); 17 or 4 (budget::check_run) when these sizes
    // ask more work or memory than the run budget of this much audio. `n_threads` <= 0: the library default,
    // at most 8.
    int compute(const float * pcm, int n_samples, std::vector<float> & out, int & n_mels_out, int & n_frames_out,
                int n_threads) const;

    const MelConfig & config() const { return config_; }
    int n_bins() const { return n_bins_; }
    const std::vector<double> & window() const { return window_; }    // n_fft values
    const std::vector<float> & mel_filters() const { return mel_; }   // n_mels x n_bins

private:
    MelConfig config_;
    int n_bins_ = 0;
    std::vector<double> window_;
    std::vector<float> mel_;
    // Bins [band_first_[m], band_end_[m]) hold every non-zero weight of band m: the projection skips
    // the zeros, which changes no sum.
    std::vector<int> band_first_;
    std::vector<int> band_end_;
};

// The Slaney-scale, Slaney-normalised triangular bank the front end builds when none is stored.
std::vector<float> slaney_mel_filterbank(int sample_rate, int n_fft, int n_mels, float f_min, float f_max);

}  // namespace harkwell
