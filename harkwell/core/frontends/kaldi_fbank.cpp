#include "core/frontends/kaldi_fbank.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/backend.h"
#include "core/cpu_clones.h"
#include "core/frontends/fft.h"
#include "core/frontends/frontend_lanes.h"
#include "core/run_budget.h"

namespace harkwell {
namespace {

constexpr float kEnergyFloor = 1.1920929e-7f;  // 2^-23
constexpr float kPreemph = 0.97f;
constexpr double kLowFreq = 20.0;

double mel_scale(double f) { return 1127.0 * std::log(1.0 + f / 700.0); }
double inverse_mel_scale(double m) { return 700.0 * (std::exp(m / 1127.0) - 1.0); }

// Eight frames as the analysis takes them, frame l from src[l]: scaled, their mean removed, pre-emphasised
// and windowed in f32, then widened for the transform, frames 0-3 into lo[4 i + l] and 4-7 into
// hi[4 i + l - 4], i < len. Each lane's arithmetic is that of one frame on its own. `frames` is scratch of
// 8 len floats.
HARKWELL_AVX2_CLONES void prepare8(const float * const * src, int len, float scale,
                                                                const float * window, float * frames, double * lo,
                                                                double * hi) {
    using F8 = float __attribute__((vector_size(32), aligned(4), may_alias));
    using D4 = double __attribute__((vector_size(32), aligned(8), may_alias));
    using F4 = float __attribute__((vector_size(16)));
    F8 * v = reinterpret_cast<F8 *>(frames);
    D4 sum_lo{}, sum_hi{};
    for (int i = 0; i < len; ++i) {
        const F8 s = F8{src[0][i], src[1][i], src[2][i], src[3][i], src[4][i], src[5][i], src[6][i], src[7][i]} * scale;
        v[i] = s;
        sum_lo += __builtin_convertvector(F4{s[0], s[1], s[2], s[3]}, D4);
        sum_hi += __builtin_convertvector(F4{s[4], s[5], s[6], s[7]}, D4);
    }
    const F4 mean_lo = __builtin_convertvector(sum_lo / len, F4), mean_hi = __builtin_convertvector(sum_hi / len, F4);
    const F8 mean{mean_lo[0], mean_lo[1], mean_lo[2], mean_lo[3], mean_hi[0], mean_hi[1], mean_hi[2], mean_hi[3]};
    for (int i = 0; i < len; ++i) v[i] -= mean;
    // Backwards, so each step sees the previous sample before it changes.
    for (int i = len - 1; i >= 1; --i) v[i] -= kPreemph * v[i - 1];
    v[0] *= 1.0f - kPreemph;
    D4 * out_lo = reinterpret_cast<D4 *>(lo);
    D4 * out_hi = reinterpret_cast<D4 *>(hi);
    for (int i = 0; i < len; ++i) {
        const F8 y = v[i] * window[i];
        out_lo[i] = __builtin_convertvector(F4{y[0], y[1], y[2], y[3]}, D4);
        out_hi[i] = __builtin_convertvector(F4{y[4], y[5], y[6], y[7]}, D4);
    }
}

}  // namespace

KaldiFbankFrontend::KaldiFbankFrontend(KaldiFbankParams params) : params_(std::move(params)) {
    const int frame_length = std::max(params_.frame_length, 0);
    while (fft_size_ < frame_length) fft_size_ <<= 1;

    const int num_mels = std::max(params_.num_mels, 0);
    const int n_bins = fft_size_ / 2 + 1;
    mel_.assign(static_cast<std::size_t>(num_mels) * n_bins, 0.0f);
    const float nyquist = 0.5f * static_cast<float>(params_.sample_rate);  // halved in single precision
    const double mel_low = mel_scale(kLowFreq);
    const double mel_high = mel_scale(nyquist);
    const double delta = (mel_high - mel_low) / (num_mels + 1);
    for (int b = 0; b < num_mels; ++b) {
        const double left = inverse_mel_scale(mel_low + b * delta);
        const double centre = inverse_mel_scale(mel_low + (b + 1) * delta);
        const double right = inverse_mel_scale(mel_low + (b + 2) * delta);
        for (int k = 0; k < n_bins; ++k) {
            const double f = static_cast<double>(k) * params_.sample_rate / fft_size_;
            if (!(f > left && f < right)) continue;
            const double w = f <= centre ? (f - left) / (centre - left) : (right - f) / (right - centre);
            mel_[static_cast<std::size_t>(b) * n_bins + k] = static_cast<float>(std::max(0.0, w));
        }
    }

    // The projection sums only the bins inside a band: the zeros outside change no sum.
    band_first_.assign(static_cast<std::size_t>(num_mels), 0);
    band_end_.assign(static_cast<std::size_t>(num_mels), 0);
    for (int b = 0; b < num_mels; ++b) {
        const float * w = mel_.data() + static_cast<std::size_t>(b) * n_bins;
        int first = 0;
        int end = n_bins;
        while (first < end && w[first] == 0.0f) ++first;
        while (end > first && w[end - 1] == 0.0f) --end;
        band_first_[static_cast<std::size_t>(b)] = first;
        band_end_[static_cast<std::size_t>(b)] = end;
    }

    window_.resize(static_cast<std::size_t>(frame_length));
    for (int i = 0; i < frame_length; ++i)
        window_[static_cast<std::size_t>(i)] =
            frame_length == 1
                ? 1.0f
                : static_cast<float>(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * i / (frame_length - 1)));
}

harkwell_status KaldiFbankFrontend::fits_budget(int n_samples) const {
    const KaldiFbankParams & p = params_;
    return budget::check_run("fbank front end", n_samples, p.sample_rate, [&](budget::RunCost & cost, int64_t samples) {
        cost.frontend(samples, fft_size_, p.frame_shift, p.num_mels, "stt.frontend.hop_length with n_fft");
        // The stacked rows: one every lfr_n frames, feat_dim values each.
        const int64_t rows = budget::frames_of(budget::frames_of(samples, p.frame_shift), p.lfr_n);
        cost.tensor(budget::mul(rows, p.feat_dim), 4, "stt.frontend.lfr_n");
    });
}

int KaldiFbankFrontend::compute(const float * pcm, int n_samples, std::vector<float> & out, int n_threads) const {
    const KaldiFbankParams & p = params_;
    out.clear();
    if (pcm == nullptr || p.frame_length < 1 || p.frame_shift < 1 || p.num_mels < 1 || p.lfr_m < 1 || p.lfr_n < 1 ||
        p.feat_dim < 1 || n_samples < p.frame_length)
        return 0;

    const int len = p.frame_length;
    const int n_bins = fft_size_ / 2 + 1;
    const int frames = 1 + (n_samples - len) / p.frame_shift;
    const float scale = p.upscale_samples ? 32768.0f : 1.0f;

    // Frames go eight at a time through the real FFT, one per lane; lanes past the last frame repeat
    // it and are dropped. Runs of kRun frames are dealt round the workers.
    using frontend::kLanes;
    const int plan_n = std::max(fft_size_, 2);  // a one-point transform is the two-point one of x0, 0
    const fft::RealFftPlan plan(plan_n);
    std::vector<float> feats(static_cast<std::size_t>(frames) * p.num_mels);  // [frames, num_mels]
    constexpr int kRun = 32;  // a multiple of kLanes
    const int runs = (frames + kRun - 1) / kRun;
    const int workers = std::clamp(default_n_threads(std::max(n_threads, 1)), 1, runs);
    frontend::run_workers(workers, [&](int w) {
        std::vector<float> prepared(static_cast<std::size_t>(len) * kLanes);
        // Frames 0-3 and 4-7 of a group, four lanes each; past len stays zero.
        std::vector<double> lo(static_cast<std::size_t>(plan_n) * 4, 0.0), hi(lo);
        std::vector<double> scratch(static_cast<std::size_t>(plan_n) * 4);
        std::vector<float> power(static_cast<std::size_t>(plan_n / 2 + 1) * kLanes);
        std::vector<float> energy(static_cast<std::size_t>(p.num_mels) * kLanes);
        for (int r = w; r < runs; r += workers) {
            for (int t0 = r * kRun; t0 < std::min(frames, (r + 1) * kRun); t0 += kLanes) {
                const int count = std::min(kLanes, frames - t0);
                const float * src[kLanes];
                for (int l = 0; l < kLanes; ++l) src[l] = pcm + static_cast<std::size_t>(t0 + std::min(l, count - 1)) * p.frame_shift;
                prepare8(src, len, scale, window_.data(), prepared.data(), lo.data(), hi.data());
                plan.power4(lo.data(), scratch.data(), power.data(), kLanes);
                plan.power4(hi.data(), scratch.data(), power.data() + 4, kLanes);
                for (int b = 0; b < p.num_mels; ++b)
                    frontend::band_sums8(mel_.data() + static_cast<std::size_t>(b) * n_bins, band_first_[static_cast<std::size_t>(b)],
                                         band_end_[static_cast<std::size_t>(b)], power.data(),
                                         energy.data() + static_cast<std::size_t>(b) * kLanes);
                frontend::log_of(energy.data(), p.num_mels * kLanes, frontend::LogKind::ln_floor, kEnergyFloor);
                for (int l = 0; l < count; ++l)
                    for (int b = 0; b < p.num_mels; ++b)
                        feats[static_cast<std::size_t>(t0 + l) * p.num_mels + b] = energy[static_cast<std::size_t>(b) * kLanes + l];
            }
        }
    });

    const int rows = (frames - 1) / p.lfr_n + 1;  // frames >= 1: no sum that a huge lfr_n could overflow
    const int pad = (p.lfr_m - 1) / 2;
    out.assign(static_cast<std::size_t>(rows) * p.feat_dim, 0.0f);
    for (int r = 0; r < rows; ++r) {
        float * row = out.data() + static_cast<std::size_t>(r) * p.feat_dim;
        for (int j = 0; j < p.lfr_m; ++j) {
            const int src = std::clamp(r * p.lfr_n + j - pad, 0, frames - 1);
            const int begin = j * p.num_mels;
            if (begin >= p.feat_dim) break;  // never write past a row narrower than the stack
            const int count = std::min(p.num_mels, p.feat_dim - begin);
            std::copy_n(feats.data() + static_cast<std::size_t>(src) * p.num_mels, count, row + begin);
        }
    }
    const auto dim = static_cast<std::size_t>(p.feat_dim);
    if (p.apply_cmvn && p.cmvn_shift.size() >= dim && p.cmvn_scale.size() >= dim) {
        for (int r = 0; r < rows; ++r) {
            float * row = out.data() + static_cast<std::size_t>(r) * p.feat_dim;
            for (std::size_t c = 0; c < dim; ++c) row[c] = (row[c] + p.cmvn_shift[c]) * p.cmvn_scale[c];
        }
    }
    return rows;
}

}  // namespace harkwell
