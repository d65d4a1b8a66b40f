// GigaAM's own log-mel front end: the stored window at the start of each FFT frame (no centring, padding,
// pre-emphasis or dither), a real FFT, one mel product over all frames and a clamped natural log.
#include <cblas.h>

#include <algorithm>
#include <cmath>

#include "core/backend.h"
#include "core/blas_buffers.h"
#include "core/frontends/fft.h"
#include "core/frontends/frontend_lanes.h"
#include "core/run_budget.h"
#include "ggml-backend.h"
#include "models/gigaam/gigaam.h"

namespace harkwell::gigaam {

void GigaamMelFrontend::init(const GigaamHParams & hp, const GigaamWeights & w) {
    n_bins = hp.n_fft / 2 + 1;
    num_mels = hp.num_mels;
    n_fft = hp.n_fft;
    win_length = hp.win_length;
    hop_length = hp.hop_length;
    window.assign(static_cast<size_t>(win_length), 0.0f);
    if (w.window != nullptr) ggml_backend_tensor_get(w.window, window.data(), 0, window.size() * sizeof(float));
    filterbank.assign(static_cast<size_t>(num_mels) * n_bins, 0.0f);
    if (w.mel_filterbank != nullptr)
        ggml_backend_tensor_get(w.mel_filterbank, filterbank.data(), 0, filterbank.size() * sizeof(float));
}

int GigaamMelFrontend::compute(const float * pcm, uint64_t n_samples, std::vector<float> & out, int32_t & n_frames,
                               int n_threads) const {
    if (pcm == nullptr) return 1;
    const auto n = static_cast<int32_t>(n_samples);
    if (win_length > n) return 1;
    // The budget of this much audio, before the frames and their power spectra are allocated.
    if (const harkwell_status st = budget::check_run("gigaam", n, 16000, [&](budget::RunCost & cost, int64_t samples) {
            cost.frontend(samples, n_fft, hop_length, num_mels, "stt.frontend.hop_length with n_fft");
            cost.tensor(budget::mul(budget::frames_of(samples, hop_length), n_bins), 4, "stt.frontend.n_fft");
        });
        st != HARKWELL_OK)
        return st;
    const int F = (n - win_length) / hop_length + 1;
    n_frames = F;
    out.assign(static_cast<size_t>(F) * num_mels, 0.0f);
    std::vector<float> power(static_cast<size_t>(F) * n_bins, 0.0f);

    // Frames go eight at a time through a planned real FFT, one per lane; lanes past the last frame
    // repeat it and are dropped.
    using frontend::kLanes;
    const fft::RealFftF32Plan plan(n_fft);
    const int groups = (F + kLanes - 1) / kLanes;
    const int workers = std::max(1, std::min(default_n_threads(n_threads < 1 ? 8 : n_threads), groups));
    frontend::run_workers(workers, [&](int w) {
        std::vector<float> x(static_cast<size_t>(n_fft) * kLanes, 0.0f);  // past win_length stays zero
        std::vector<float> scratch(plan.scratch_floats() * kLanes);
        std::vector<float> lanes(static_cast<size_t>(n_bins) * kLanes);
        for (int g = w; g < groups; g += workers) {
            const int t0 = g * kLanes;
            const int count = std::min(kLanes, F - t0);
            const float * src[kLanes];
            for (int l = 0; l < kLanes; ++l) src[l] = pcm + static_cast<int64_t>(t0 + std::min(l, count - 1)) * hop_length;
            frontend::window8(src, window.data(), win_length, x.data());
            plan.power8(x.data(), scratch.data(), lanes.data());
            for (int l = 0; l < count; ++l) {
                float * p = power.data() + static_cast<size_t>(t0 + l) * n_bins;
                for (int k = 0; k < n_bins; ++k) p[k] = lanes[static_cast<size_t>(k) * kLanes + l];
            }
        }
    });

    // [num_mels, F] = filterbank [num_mels, n_bins] x power^T [n_bins, F]
    const core::BlasSlot slot;
    core::require(slot);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, num_mels, F, n_bins, 1.0f, filterbank.data(), n_bins,
                power.data(), n_bins, 0.0f, out.data(), F);
    for (float & v : out) v = std::log(std::min(std::max(v, 1e-9f), 1e9f));
    return 0;
}

}  // namespace harkwell::gigaam
