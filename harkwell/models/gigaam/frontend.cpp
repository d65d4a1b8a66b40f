// GigaAM's own log-mel front end: the stored window at the start of each FFT frame (no centring, padding,
// pre-emphasis or dither), a mixed-radix FFT, one mel product over all frames and a clamped natural log.
#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>

#include "core/backend.h"
#include "ggml-backend.h"
#include "models/gigaam/gigaam.h"

namespace harkwell::gigaam {

void mixed_radix_fft(float * in, int n, float * out) {
    if (n == 1) {
        out[0] = in[0];
        out[1] = 0.0f;
        return;
    }
    if (n % 2 == 1) {
        for (int k = 0; k < n; ++k) {
            double re = 0.0, im = 0.0;
            for (int j = 0; j < n; ++j) {
                const double a = -2.0 * std::numbers::pi * static_cast<double>(j) * k / n;
                re += in[j] * std::cos(a);
                im += in[j] * std::sin(a);
            }
            out[2 * k] = static_cast<float>(re);
            out[2 * k + 1] = static_cast<float>(im);
        }
        return;
    }
    const int half = n / 2;
    // The halves go through the scratch above the input, one after the other.
    float * sub = in + n;
    float * even = out + 2 * n;
    float * odd = out + 3 * n;
    for (int i = 0; i < half; ++i) sub[i] = in[2 * i];
    mixed_radix_fft(sub, half, even);
    for (int i = 0; i < half; ++i) sub[i] = in[2 * i + 1];
    mixed_radix_fft(sub, half, odd);
    for (int k = 0; k < half; ++k) {
        const double a = -2.0 * std::numbers::pi * k / n;
        const auto wr = static_cast<float>(std::cos(a)), wi = static_cast<float>(std::sin(a));
        const float ore = odd[2 * k], oim = odd[2 * k + 1];
        const float tr = wr * ore - wi * oim, ti = wr * oim + wi * ore;
        const float er = even[2 * k], ei = even[2 * k + 1];
        out[2 * k] = er + tr;
        out[2 * k + 1] = ei + ti;
        out[2 * (k + half)] = er - tr;
        out[2 * (k + half) + 1] = ei - ti;
    }
}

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
    const int F = (n - win_length) / hop_length + 1;
    n_frames = F;
    out.assign(static_cast<size_t>(F) * num_mels, 0.0f);
    std::vector<float> power(static_cast<size_t>(F) * n_bins, 0.0f);

    const int workers = std::max(1, std::min(n_threads < 1 ? default_n_threads(8) : n_threads, F));
    auto work = [&](int w) {
        std::vector<float> frame(static_cast<size_t>(2) * n_fft, 0.0f);
        std::vector<float> spec(static_cast<size_t>(8) * n_fft, 0.0f);
        for (int t = w; t < F; t += workers) {
            std::fill_n(frame.begin(), n_fft, 0.0f);
            const float * src = pcm + static_cast<int64_t>(t) * hop_length;
            for (int i = 0; i < win_length; ++i) frame[static_cast<size_t>(i)] = src[i] * window[static_cast<size_t>(i)];
            mixed_radix_fft(frame.data(), n_fft, spec.data());
            float * p = power.data() + static_cast<size_t>(t) * n_bins;
            for (int k = 0; k < n_bins; ++k) p[k] = spec[2 * k] * spec[2 * k] + spec[2 * k + 1] * spec[2 * k + 1];
        }
    };
    std::vector<std::thread> threads;
    for (int w = 1; w < workers; ++w) threads.emplace_back(work, w);
    work(0);
    for (auto & th : threads) th.join();

    // [num_mels, F] = filterbank [num_mels, n_bins] x power^T [n_bins, F]
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, num_mels, F, n_bins, 1.0f, filterbank.data(), n_bins,
                power.data(), n_bins, 0.0f, out.data(), F);
    for (float & v : out) v = std::log(std::min(std::max(v, 1e-9f), 1e9f));
    return 0;
}

}  // namespace harkwell::gigaam
