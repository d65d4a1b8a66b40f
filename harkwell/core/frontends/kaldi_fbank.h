#pragma once
// Kaldi-style log-mel filter-bank features with low-frame-rate stacking, for the SANM-encoder families:
// snip-edges framing, DC removal, pre-emphasis, Hamming window, power spectrum, HTK mel bands with a
// natural-log floor, then LFR rows and an optional CMVN. No dither, no resampling.
#include <cstdint>
#include <vector>

#include "harkwell.h"

namespace harkwell {

struct KaldiFbankParams {
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t frame_length = 0;  // window length in samples
    int32_t frame_shift = 0;
    int32_t lfr_m = 0;         // frames stacked into one row
    int32_t lfr_n = 0;         // frame step between rows
    int32_t feat_dim = 0;      // lfr_m * num_mels
    bool upscale_samples = true;  // samples times 32768 before analysis
    bool apply_cmvn = false;
    std::vector<float> cmvn_shift;  // added to each column
    std::vector<float> cmvn_scale;  // then multiplies it
};

// The filter bank of a family's front-end record (num_mels, sample_rate, win_length, hop_length, lfr_m, lfr_n,
// upscale_samples) giving rows feat_dim wide; CMVN is the caller's.
template <class HParams>
KaldiFbankParams fbank_params_of(const HParams & hp, int32_t feat_dim) {
    KaldiFbankParams p;
    p.num_mels = hp.num_mels;
    p.sample_rate = hp.sample_rate;
    p.frame_length = hp.win_length;
    p.frame_shift = hp.hop_length;
    p.lfr_m = hp.lfr_m;
    p.lfr_n = hp.lfr_n;
    p.feat_dim = feat_dim;
    p.upscale_samples = hp.upscale_samples;
    return p;
}

class KaldiFbankFrontend {
public:
    explicit KaldiFbankFrontend(KaldiFbankParams params);

    // Overwrites `out` with T_lfr rows of feat_dim values (row-major) and returns T_lfr; 0 with `out`
    // empty for a null `pcm` or fewer than frame_length samples. CMVN is skipped when its vectors are
    // shorter than feat_dim; columns beyond lfr_m * num_mels stay zero, and stacking stops at feat_dim.
    // Frames are split across `n_threads` workers (values below 1 mean one).
    int compute(const float * pcm, int n_samples, std::vector<float> & out, int n_threads = 1) const;
    // 0 when the front end's work and memory for `n_samples` fit the run budget; else 17 or 4 after a line
    // naming the key (budget::check_run). Called before compute.
    harkwell_status fits_budget(int n_samples) const;

    const KaldiFbankParams & params() const { return params_; }
    int fft_size() const { return fft_size_; }
    const std::vector<float> & mel_weights() const { return mel_; }  // num_mels x (fft_size/2 + 1)
    const std::vector<float> & window() const { return window_; }

private:
    KaldiFbankParams params_;
    int32_t fft_size_ = 1;
    std::vector<float> mel_;
    std::vector<float> window_;
    std::vector<int> band_first_;  // bins [first, end) of band b hold all its non-zero weights
    std::vector<int> band_end_;
};

}  // namespace harkwell
