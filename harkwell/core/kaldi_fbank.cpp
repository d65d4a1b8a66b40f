/*
 * Turns PCM samples into rows of log-mel features. The constructor derives the FFT size, the mel
 * weights, the limits of each band and the window from the parameters; compute is const, reads
 * these tables and keeps its working buffers local. A frame goes through mean removal,
 * pre-emphasis, windowing, a power spectrum, the mel projection and a floored logarithm. When all
 * frames are done, neighbouring ones are stacked into wider rows, which may then be shifted and
 * scaled.
 */
#include "core/kaldi_fbank.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/fft.h"

namespace harkwell {
namespace {

// Applied before the logarithm, so a silent band gives ln(2^-23), about -15.94, instead of minus
// infinity.
constexpr float kEnergyFloor = 1.1920929e-7f;  // 2^-23
constexpr float kPreemph = 0.97f;
constexpr double kLowFreq = 20.0;

// Band edges are spaced evenly on this scale and mapped back to hertz by the inverse; 20 Hz is
// about 31.75 mel.
double mel_scale(double f) { return 1127.0 * std::log(1.0 + f / 700.0); }
double inverse_mel_scale(double m) { return 700.0 * (std::exp(m / 1127.0) - 1.0); }

}  // namespace

KaldiFbankFrontend::KaldiFbankFrontend(KaldiFbankParams params) : params_(std::move(params)) {
    // A negative length becomes 0 here because it would turn into a huge size in the window's
    // resize. The object is still built, and compute refuses such parameters.
    const int frame_length = std::max(params_.frame_length, 0);
    while (fft_size_ < frame_length) fft_size_ <<= 1;

    const int num_mels = std::max(params_.num_mels, 0);
    // A real signal's spectrum is symmetric, so bins 0 to N/2 are enough: 257 for an FFT of 512.
    const int n_bins = fft_size_ / 2 + 1;
    mel_.assign(static_cast<std::size_t>(num_mels) * n_bins, 0.0f);
    const float nyquist = 0.5f * static_cast<float>(params_.sample_rate);  // halved in single precision
    const double mel_low = mel_scale(kLowFreq);
    const double mel_high = mel_scale(nyquist);
    // Overlapping triangles for num_mels bands need num_mels + 2 edge points, hence num_mels + 1
    // equal steps: 81 for 80 bands. A band's centre is the left edge of the next one.
    const double delta = (mel_high - mel_low) / (num_mels + 1);
    for (int b = 0; b < num_mels; ++b) {
        const double left = inverse_mel_scale(mel_low + b * delta);
        const double centre = inverse_mel_scale(mel_low + (b + 1) * delta);
        const double right = inverse_mel_scale(mel_low + (b + 2) * delta);
        for (int k = 0; k < n_bins; ++k) {
            // The frequency of bin k in hertz: at 16000 Hz with an FFT of 512, bin 1 lies at 31.25
            // Hz.
            const double f = static_cast<double>(k) * params_.sample_rate / fft_size_;
            if (!(f > left && f < right)) continue;
            // The slopes are linear in hertz; only the edge points are spaced in mel.
            const double w = f <= centre ? (f - left) / (centre - left) : (right - f) / (right - centre);
            mel_[static_cast<std::size_t>(b) * n_bins + k] = static_cast<float>(std::max(0.0, w));
        }
    }

    // The projection sums only the bins inside a band: the zeros outside change no sum.
    band_first_.assign(static_cast<std::size_t>(num_mels), 0);
    band_end_.assign(static_cast<std::size_t>(num_mels), 0);
    for (int b = 0; b < num_mels; ++b) {
        const float * w = mel_.data() + static_cast<std::size_t>(b) * n_bins;
        // A band too narrow to contain a bin ends with first == end == n_bins, so its sum is empty
        // and its feature is the energy floor.
        int first = 0;
        int end = n_bins;
        while (first < end && w[first] == 0.0f) ++first;
        while (end > first && w[end - 1] == 0.0f) --end;
        band_first_[static_cast<std::size_t>(b)] = first;
        band_end_[static_cast<std::size_t>(b)] = end;
    }

    // A symmetric Hamming window, 0.08 at both ends. Length 1 is handled apart because the formula
    // would divide by zero.
    window_.resize(static_cast<std::size_t>(frame_length));
    for (int i = 0; i < frame_length; ++i)
        window_[static_cast<std::size_t>(i)] =
            frame_length == 1
                ? 1.0f
                : static_cast<float>(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * i / (frame_length - 1)));
}

// Fills `out` with [rows x feat_dim] values and returns the row count. Null input, parameters
// below 1 or fewer samples than one frame give 0 and an empty `out`.
int KaldiFbankFrontend::compute(const float * pcm, int n_samples, std::vector<float> & out) const {
    const KaldiFbankParams & p = params_;
    out.clear();
    if (pcm == nullptr || p.frame_length < 1 || p.frame_shift < 1 || p.num_mels < 1 || p.lfr_m < 1 || p.lfr_n < 1 ||
        p.feat_dim < 1 || n_samples < p.frame_length)
        return 0;

    const int len = p.frame_length;
    const int n_bins = fft_size_ / 2 + 1;
    // Only whole frames count, and leftover samples at the end are dropped: 16000 samples with
    // length 400 and shift 160 give 1 + 97 = 98 frames.
    const int frames = 1 + (n_samples - len) / p.frame_shift;
    const float scale = p.upscale_samples ? 32768.0f : 1.0f;

    // Real input: a double real FFT of half the work where the size allows, the textbook one below that.
    const bool real_fft = fft_size_ >= 4;
    // Both plans are constructed whichever is used, so the idle one gets a token size.
    const fft::Radix2Plan plan(real_fft ? 1 : fft_size_);
    const fft::RealFftPlan real_plan(real_fft ? fft_size_ : 4);
    std::vector<float> frame(static_cast<std::size_t>(len));
    std::vector<double> re(static_cast<std::size_t>(2 * fft_size_), 0.0);  // input, then the real FFT's scratch
    std::vector<double> im(static_cast<std::size_t>(fft_size_));
    std::vector<float> power(static_cast<std::size_t>(n_bins));
    std::vector<float> feats(static_cast<std::size_t>(frames) * p.num_mels);  // [frames, num_mels]

    for (int t = 0; t < frames; ++t) {
        const float * src = pcm + static_cast<std::size_t>(t) * p.frame_shift;
        double sum = 0.0;
        for (int i = 0; i < len; ++i) {
            frame[static_cast<std::size_t>(i)] = src[i] * scale;
            sum += frame[static_cast<std::size_t>(i)];
        }
        const float mean = static_cast<float>(sum / len);
        for (float & v : frame) v -= mean;
        // Backwards, so each step sees the previous sample before it changes.
        for (int i = len - 1; i >= 1; --i) frame[static_cast<std::size_t>(i)] -= kPreemph * frame[static_cast<std::size_t>(i - 1)];
        // The first sample has no predecessor and stands in for its own. This must follow the
        // loop, since frame[1] needs the unscaled frame[0].
        frame[0] *= 1.0f - kPreemph;
        for (int i = 0; i < len; ++i) frame[static_cast<std::size_t>(i)] *= window_[static_cast<std::size_t>(i)];

        if (real_fft) {
            std::copy(frame.begin(), frame.end(), re.begin());  // the rest stays zero
            real_plan.power(re.data(), re.data() + fft_size_, power.data());
        } else {
            plan.transform(frame.data(), len, re.data(), im.data());
            for (int k = 0; k < n_bins; ++k)
                power[static_cast<std::size_t>(k)] = static_cast<float>(re[static_cast<std::size_t>(k)] * re[static_cast<std::size_t>(k)] +
                                                                        im[static_cast<std::size_t>(k)] * im[static_cast<std::size_t>(k)]);
        }

        for (int b = 0; b < p.num_mels; ++b) {
            const float * w = mel_.data() + static_cast<std::size_t>(b) * n_bins;
            float e = 0.0f;
            for (int k = band_first_[static_cast<std::size_t>(b)]; k < band_end_[static_cast<std::size_t>(b)]; ++k)
                e += w[k] * power[static_cast<std::size_t>(k)];
            feats[static_cast<std::size_t>(t) * p.num_mels + b] = std::log(std::max(e, kEnergyFloor));
        }
    }

    // Rounds up, so the last frames still get a row: 98 frames with lfr_n = 6 give 103 / 6 = 17
    // rows.
    const int rows = (frames - 1 + p.lfr_n) / p.lfr_n;
    const int pad = (p.lfr_m - 1) / 2;
    out.assign(static_cast<std::size_t>(rows) * p.feat_dim, 0.0f);
    for (int r = 0; r < rows; ++r) {
        float * row = out.data() + static_cast<std::size_t>(r) * p.feat_dim;
        for (int j = 0; j < p.lfr_m; ++j) {
            // Frame indices past either end repeat the edge frame. With lfr_m = 7, lfr_n = 6 and
            // 98 frames, row 0 stacks frames 0, 0, 0, 0, 1, 2, 3 and row 16 stacks 93 to 97, 97,
            // 97.
            const int src = std::clamp(r * p.lfr_n + j - pad, 0, frames - 1);
            const int begin = j * p.num_mels;
            if (begin >= p.feat_dim) break;  // never write past a row narrower than the stack
            // The last slice is cut to fit feat_dim. If feat_dim is wider than the stack, the
            // remaining columns keep the zeros from assign.
            const int count = std::min(p.num_mels, p.feat_dim - begin);
            std::copy_n(feats.data() + static_cast<std::size_t>(src) * p.num_mels, count, row + begin);
        }
    }
    const auto dim = static_cast<std::size_t>(p.feat_dim);
    // Skipped without a message unless both vectors cover a full row. The shift is added, not
    // subtracted, and comes before the scale.
    if (p.apply_cmvn && p.cmvn_shift.size() >= dim && p.cmvn_scale.size() >= dim) {
        for (int r = 0; r < rows; ++r) {
            float * row = out.data() + static_cast<std::size_t>(r) * p.feat_dim;
            for (std::size_t c = 0; c < dim; ++c) row[c] = (row[c] + p.cmvn_shift[c]) * p.cmvn_scale[c];
        }
    }
    return rows;
}

}  // namespace harkwell
