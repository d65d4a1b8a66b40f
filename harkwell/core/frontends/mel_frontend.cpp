/*
 * Turns mono samples into a band-by-band log-mel matrix. The constructor prepares what depends on
 * the configuration alone: the window laid out over n_fft positions, the filter bank and the range
 * of non-zero bins in each band. compute checks its input, makes a padded, pre-emphasised copy of
 * the signal and deals its frames to workers, which window, transform, project and take
 * logarithms. Power-of-two lengths run in double, four frames at a time, and other lengths in f32,
 * eight at a time; both fill the same matrix. Normalisation then works on that whole matrix, and
 * the caller's outputs are written last.
 */
#include "core/frontends/mel_frontend.h"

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

using frontend::kLanes;
using frontend::LogKind;
using frontend::run_workers;

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr float kLogEps = 5.9604644775390625e-8f;  // 2^-24

// Slaney mel scale: linear below 1 kHz, logarithmic above.
constexpr double kFSp = 66.66666666666667;
// The mel value where the two pieces of the scale meet: 1000 / kFSp is 15, so both formulas agree
// at 1 kHz up to rounding.
constexpr double kMinLogMel = 14.999999999999998;
constexpr double kLogStep = 0.06875177742094912;

// 500 Hz gives 500 / 66.67 = 7.5 mel; 2000 Hz gives 15 + ln(2) / 0.06875, about 25.08. mel_to_hz
// must stay the exact inverse, since the band edges are spaced in mel and converted back.
double hz_to_mel(double f) { return f < 1000.0 ? f / kFSp : kMinLogMel + std::log(f / 1000.0) / kLogStep; }
double mel_to_hz(double m) { return m < kMinLogMel ? m * kFSp : 1000.0 * std::exp((m - kMinLogMel) * kLogStep); }

// Shared by the constructor and compute, so a configuration that was never set up is also never
// run. win_length <= n_fft keeps the centring offset of the window from going negative.
bool sizes_fit(const MelConfig & c) {
    return c.n_fft >= 1 && c.win_length >= 1 && c.win_length <= c.n_fft && c.hop_length >= 1 && c.n_mels >= 1 &&
           c.sample_rate >= 1;
}

enum class Norm { none, global, per_utterance, per_feature };

// An unrecognised name is not an error: it selects per-feature normalisation.
Norm norm_of(const std::string & name) {
    if (name == "none") return Norm::none;
    if (name == "global") return Norm::global;
    if (name == "per_utterance") return Norm::per_utterance;
    return Norm::per_feature;
}

// x[4 i + l] = src[l][i] * window[i]: four windowed frames, interleaved.
HARKWELL_AVX2_CLONES void window4(const double * const * src, const double * window, int n,
                                                               double * x) {
    using D4 = double __attribute__((vector_size(32), aligned(8), may_alias));
    // The vector type is declared with the alignment of one double, so the plain std::vector
    // buffers the callers pass need no 32-byte alignment.
    D4 * v = reinterpret_cast<D4 *>(x);
    for (int i = 0; i < n; ++i) v[i] = D4{src[0][i], src[1][i], src[2][i], src[3][i]} * window[i];
}

// sums[l] = sum over k in [first, end) of double(power[4 k + l]) * row[k], in that order.
HARKWELL_AVX2_CLONES void band_sums4(const float * row, int first, int end,
                                                                  const float * power, double * sums) {
    using F4 = float __attribute__((vector_size(16), aligned(4), may_alias));
    using D4 = double __attribute__((vector_size(32), aligned(8), may_alias));
    // p[k] is bin k of all four frames. The index counts from bin 0, not from first, so power must
    // point at the start of the spectrum.
    const F4 * p = reinterpret_cast<const F4 *>(power);
    D4 e{};
    for (int k = first; k < end; ++k) e += __builtin_convertvector(p[k], D4) * static_cast<double>(row[k]);
    *reinterpret_cast<D4 *>(sums) = e;
}

// The largest of v[0 .. n), -inf for none; a NaN is passed over, as std::max(top, NaN) keeps top.
HARKWELL_AVX2_CLONES float max_of(const float * v, int n) {
    using F8 = float __attribute__((vector_size(32), aligned(4), may_alias));
    F8 top = F8{} - INFINITY;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const F8 x = *reinterpret_cast<const F8 *>(v + i);
        // The order of the comparison matters: with a NaN in x the test is false and the lane
        // keeps its old top.
        top = x > top ? x : top;
    }
    float r = -INFINITY;
    // Folds the eight lanes into one value; the loop after it takes the up to seven values left
    // over.
    for (int k = 0; k < 8; ++k) r = std::max(r, top[k]);
    for (; i < n; ++i) r = std::max(r, v[i]);
    return r;
}

// out[i] = (max(v[i], floor) + 4) / 4, worked in double and rounded once.
HARKWELL_AVX2_CLONES void floor_and_scale(const float * v, int n, double floor, float * out) {
    using F4 = float __attribute__((vector_size(16), aligned(4), may_alias));
    using D4 = double __attribute__((vector_size(32)));
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const D4 x = __builtin_convertvector(*reinterpret_cast<const F4 *>(v + i), D4);
        // With top = 1.5 the floor is -6.5, so -9 becomes (-6.5 + 4) / 4 = -0.625 and 1.5 becomes
        // 1.375. A NaN fails the comparison and passes through, as it does in the scalar tail.
        const D4 y = ((x < floor ? D4{} + floor : x) + 4.0) / 4.0;
        *reinterpret_cast<F4 *>(out + i) = __builtin_convertvector(y, F4);
    }
    for (; i < n; ++i) out[i] = static_cast<float>((std::max(static_cast<double>(v[i]), floor) + 4.0) / 4.0);
}

}  // namespace

// Spaces n_mels + 2 edges evenly in mel; band m rises from edge m to edge m + 1 and falls to edge
// m + 2, so neighbouring bands overlap by half.
std::vector<float> slaney_mel_filterbank(int sample_rate, int n_fft, int n_mels, float f_min, float f_max) {
    const int n_bins = n_fft / 2 + 1;
    std::vector<double> edges(static_cast<std::size_t>(n_mels + 2));
    const double mel_min = hz_to_mel(f_min);
    const double mel_max = hz_to_mel(f_max);
    const double step = (mel_max - mel_min) / (n_mels + 1);
    for (int i = 0; i < n_mels + 2; ++i) edges[static_cast<std::size_t>(i)] = mel_to_hz(mel_min + step * i);
    std::vector<float> bank(static_cast<std::size_t>(n_mels) * static_cast<std::size_t>(n_bins));
    for (int m = 0; m < n_mels; ++m) {
        const double lo = edges[static_cast<std::size_t>(m)];
        const double mid = edges[static_cast<std::size_t>(m + 1)];
        const double hi = edges[static_cast<std::size_t>(m + 2)];
        // Scales each triangle to unit area over Hz, so wide high bands do not outweigh narrow low
        // ones. With edges 0, 100 and 200 Hz the factor is 0.01, and a bin at 50 Hz gets 0.5 *
        // 0.01 = 0.005.
        const double norm = 2.0 / (hi - lo);
        for (int k = 0; k < n_bins; ++k) {
            const double f = static_cast<double>(k) * sample_rate / n_fft;
            // The lower of the two slopes is the triangle, and the clamp makes it zero outside
            // lo..hi. A band that falls between two bins gets a row of zeros.
            const double w = std::max(0.0, std::min((f - lo) / (mid - lo), (hi - f) / (hi - mid)));
            bank[static_cast<std::size_t>(m) * n_bins + k] = static_cast<float>(w * norm);
        }
    }
    return bank;
}

MelFrontend::MelFrontend(const MelConfig & config) : config_(config) {
    if (!sizes_fit(config_)) return;  // compute rejects such a configuration
    const int n_fft = config_.n_fft;
    const int win = config_.win_length;
    n_bins_ = n_fft / 2 + 1;

    window_.assign(static_cast<std::size_t>(n_fft), 0.0);
    if (config_.stored_window.empty()) {
        // Centres a shorter window in the transform: n_fft = 512 with win = 400 leaves 56 zeros on
        // each side.
        const int offset = (n_fft - win) / 2;
        // The symmetric form divides by win - 1 so that both ends reach zero. With win = 1 that
        // divisor is 0, and the single weight is set to 1 instead.
        const int denom = config_.window == "hann_periodic" ? win : win - 1;
        for (int i = 0; i < win; ++i)
            window_[static_cast<std::size_t>(offset + i)] = denom == 0 ? 1.0 : 0.5 - 0.5 * std::cos(kTwoPi * i / denom);
    } else {
        // Without centring, a stored window starts at the frame's first sample, which matches a
        // frame count based on win_length.
        const int offset = config_.pad_mode == "none" ? 0 : (n_fft - win) / 2;
        // A stored window longer than win_length is cut, and a shorter one leaves zeros behind it.
        const int count = std::min<int>(win, static_cast<int>(config_.stored_window.size()));
        for (int i = 0; i < count; ++i)
            window_[static_cast<std::size_t>(offset + i)] = config_.stored_window[static_cast<std::size_t>(i)];
    }

    mel_ = config_.stored_filterbank.empty()
               ? slaney_mel_filterbank(config_.sample_rate, n_fft, config_.n_mels, config_.f_min, config_.f_max)
               : config_.stored_filterbank;

    // A stored bank of another size leaves the band ranges empty; compute makes the same size test
    // before it indexes them.
    if (mel_.size() == static_cast<std::size_t>(config_.n_mels) * static_cast<std::size_t>(n_bins_)) {
        band_first_.assign(static_cast<std::size_t>(config_.n_mels), 0);
        band_end_.assign(static_cast<std::size_t>(config_.n_mels), 0);
        for (int m = 0; m < config_.n_mels; ++m) {
            const float * row = mel_.data() + static_cast<std::size_t>(m) * n_bins_;
            // An all-zero row ends with first == end == n_bins_, an empty range whose sum is 0.
            int first = 0;
            int end = n_bins_;
            while (first < end && row[first] == 0.0f) ++first;
            while (end > first && row[end - 1] == 0.0f) --end;
            band_first_[static_cast<std::size_t>(m)] = first;
            band_end_[static_cast<std::size_t>(m)] = end;
        }
    }
}

// Every early return comes before the assignments at the end, so a failed call leaves the three
// outputs as they were. Members are only read; all working memory is local to the call.
int MelFrontend::compute(const float * pcm, int n_samples, std::vector<float> & out, int & n_mels_out,
                         int & n_frames_out, int n_threads) const {
    const MelConfig & c = config_;
    if (pcm == nullptr || n_samples < 0 || !sizes_fit(c)) return 1;
    // A stored bank of the wrong size would be read past its end.
    if (mel_.size() != static_cast<std::size_t>(c.n_mels) * static_cast<std::size_t>(n_bins_)) return 1;

    const int n = n_samples;
    const int n_fft = c.n_fft;
    const int hop = c.hop_length;
    const int n_mels = c.n_mels;
    const bool centred = c.pad_mode != "none";
    // "none" is included so that the mirroring step below is skipped for it too.
    const bool zero_pad = c.pad_mode == "constant" || c.pad_mode == "none";
    const bool pow2 = fft::is_power_of_two(n_fft);
    const Norm norm = norm_of(c.normalize);

    int frames = 0;
    if (!centred) {
        if (n < c.win_length) return 1;
        // Only whole windows count: 16000 samples with win_length 400 and hop 160 give 15600 / 160
        // + 1 = 98 frames.
        frames = (n - c.win_length) / hop + 1;
    } else {
        // 16000 samples with hop 160 give 101 frames, or 100 with ceil_frame_count.
        frames = c.ceil_frame_count ? (n + hop - 1) / hop : n / hop + 1;
        if (frames < 2) return 1;
        // Mirroring reads sample n_fft / 2 at the front and n - 1 - n_fft / 2 at the back, so both
        // indices must lie inside the signal.
        if (!zero_pad && n < n_fft / 2 + 1) return 1;
    }
    // A hop of one sample under a 65,536-point transform fits each size's own bound and still asks minutes of
    // work for a second of audio: the budget of this much audio decides before anything is allocated.
    if (const harkwell_status st = budget::check_run("mel front end", n, c.sample_rate, [&](budget::RunCost & cost, int64_t samples) {
            // Charges the padded length, half a transform on each side included, in 64 bits so the
            // sum cannot overflow.
            cost.frontend(samples + 2 * int64_t{n_fft / 2}, n_fft, hop, n_mels, "stt.frontend.hop_length with n_fft");
        });
        st != HARKWELL_OK)
        return st;
    // Still needed for uncentred input, where one frame is allowed: these modes drop the last
    // frame and would return none.
    if ((norm == Norm::global || norm == Norm::per_utterance) && frames < 2) return 1;
    // Constant padding keeps the last frame out of the statistics: of 101 frames, 100 are
    // measured. It therefore needs three frames to pass the next test.
    const int stat_frames = c.pad_mode == "constant" ? frames - 1 : frames;
    if (norm == Norm::per_feature && stat_frames < 2) return 1;  // the variance would divide by zero

    // Padded signal; frame t starts at t * hop and spans n_fft positions. Anything the padding rules do
    // not define (the tail of an odd n_fft, for one) stays zero.
    const int lead = (pow2 && !centred) ? 0 : n_fft / 2;
    // The second length keeps the last frame in bounds. With n_fft = 401, hop 160 and 16000
    // samples, the padding gives 16400 values, but frame 100 ends at 16401.
    const std::size_t padded_len = std::max<std::size_t>(static_cast<std::size_t>(lead) * 2 + n,
                                                         static_cast<std::size_t>(frames - 1) * hop + n_fft);
    // Doubles on the power-of-two path, f32 otherwise (its transform takes f32: the same values, half the bytes).
    const auto pad = [&](auto zero) {
        using T = decltype(zero);
        std::vector<T> padded(padded_len, T{0});
        T * y = padded.data() + lead;
        for (int i = 0; i < n; ++i) y[i] = pcm[i];
        if (c.pre_emphasis != 0.0f) {
            const double coef = c.pre_emphasis;
            // Reads from pcm rather than y, so each difference uses the unfiltered neighbour.
            // Sample 0 has no predecessor and stays as it is.
            for (int i = n - 1; i >= 1; --i) {
                if (pow2) y[i] = static_cast<T>(static_cast<double>(pcm[i]) - coef * pcm[i - 1]);
                else y[i] = pcm[i] - c.pre_emphasis * pcm[i - 1];
            }
        }
        if (!zero_pad) {
            // Runs after pre-emphasis, so the mirrored values are the filtered ones. The edge
            // sample is not repeated: y[1] lands just before y[0], and y[n - 2] just after y[n -
            // 1].
            for (int j = 0; j < lead; ++j) {
                padded[static_cast<std::size_t>(j)] = y[lead - j];
                y[n + j] = y[n - 2 - j];
            }
        }
        return padded;
    };
    // Only one of the two buffers is filled; the other stays empty.
    const std::vector<double> padded = pow2 ? pad(0.0) : std::vector<double>{};
    const std::vector<float> padded_f = pow2 ? std::vector<float>{} : pad(0.0f);

    int workers = n_threads > 0 ? default_n_threads(n_threads) : std::min(default_n_threads(0), 8);
    workers = std::max(1, std::min(workers, frames));

    const int n_bins = n_bins_;
    std::vector<float> log_mel(static_cast<std::size_t>(n_mels) * frames);
    const bool log10_path = norm == Norm::global || norm == Norm::per_utterance;

    // Each frame goes through window, transform, projection and logarithm on one worker (the f32 path takes
    // eight at a time). Frames are dealt in runs of kRun so that neighbouring outputs of one band are
    // written by one worker.
    constexpr int kRun = 16;  // a multiple of kLanes
    // 101 frames make 7 runs, the last holding frames 96 to 100.
    const int runs = (frames + kRun - 1) / kRun;
    workers = std::min(workers, runs);
    // Worker w takes runs w, w + workers and so on, so no two workers write the same frame and no
    // lock is needed. The group size must divide kRun, or a group would spill into another
    // worker's run.
    const auto for_my_groups = [&](int w, int size, auto && per_group) {
        for (int r = w; r < runs; r += workers)
            for (int t = r * kRun; t < std::min(frames, (r + 1) * kRun); t += size) per_group(t);
    };
    const auto project8 = [&](const float * power, float * energy) {
        for (int m = 0; m < n_mels; ++m)
            frontend::band_sums8(mel_.data() + static_cast<std::size_t>(m) * n_bins, band_first_[static_cast<std::size_t>(m)],
                                 band_end_[static_cast<std::size_t>(m)], power, energy + static_cast<std::size_t>(m) * kLanes);
    };
    if (pow2) {
        // Four frames at a time, one per double lane, each with the arithmetic of a frame on its own.
        constexpr int kQuad = 4;
        // One constant plan serves all workers; the buffers it writes to are allocated per worker.
        const fft::RealFftPlan plan(n_fft);
        run_workers(workers, [&](int w) {
            std::vector<double> x(static_cast<std::size_t>(n_fft) * kQuad);
            std::vector<double> scratch(static_cast<std::size_t>(n_fft) * kQuad);
            std::vector<float> power(static_cast<std::size_t>(n_bins) * kQuad);
            std::vector<double> sums(static_cast<std::size_t>(n_mels) * kQuad);
            for_my_groups(w, kQuad, [&](int t0) {
                const int count = std::min(kQuad, frames - t0);
                const double * src[kQuad];
                // A short last group points its spare lanes at the last real frame, so nothing is
                // read beyond the padding. With 101 frames, the group at 100 has count 1 and all
                // four lanes read frame 100.
                for (int l = 0; l < kQuad; ++l) src[l] = padded.data() + static_cast<std::size_t>(t0 + std::min(l, count - 1)) * hop;
                window4(src, window_.data(), n_fft, x.data());
                plan.power4(x.data(), scratch.data(), power.data(), kQuad);
                for (int m = 0; m < n_mels; ++m)
                    band_sums4(mel_.data() + static_cast<std::size_t>(m) * n_bins, band_first_[static_cast<std::size_t>(m)],
                               band_end_[static_cast<std::size_t>(m)], power.data(), sums.data() + static_cast<std::size_t>(m) * kQuad);
                for (int l = 0; l < count; ++l)
                    for (int m = 0; m < n_mels; ++m) {
                        // The double sum is rounded to f32 before the logarithm, so the floors
                        // below compare against the rounded energy.
                        const float e = static_cast<float>(sums[static_cast<std::size_t>(m) * kQuad + l]);
                        float & dst = log_mel[static_cast<std::size_t>(m) * frames + t0 + l];
                        // An empty band gives -10 here. On the ln path it gives ln(log_floor), or
                        // about -16.64 from kLogEps when no floor is set.
                        if (log10_path) dst = static_cast<float>(std::log10(std::max(static_cast<double>(e), 1e-10)));
                        else if (c.log_floor > 0.0f) dst = std::log(std::max(e, c.log_floor));
                        else dst = std::log(e + kLogEps);
                    }
            });
        });
    } else {
        // Eight frames at a time, one per lane: the transform, the projection and the logarithm then run
        // on whole vectors, and a band's eight results are neighbours in the output.
        const std::vector<float> window_f(window_.begin(), window_.end());
        const fft::RealFftF32Plan plan(n_fft);
        run_workers(workers, [&](int w) {
            std::vector<float> x(static_cast<std::size_t>(n_fft) * kLanes);
            std::vector<float> scratch(plan.scratch_floats() * kLanes);
            std::vector<float> power(static_cast<std::size_t>(n_bins) * kLanes);
            std::vector<float> energy(static_cast<std::size_t>(n_mels) * kLanes);
            for_my_groups(w, kLanes, [&](int t0) {
                const int count = std::min(kLanes, frames - t0);
                // Lanes past the last frame repeat it; their results are dropped.
                const float * src[kLanes];
                for (int l = 0; l < kLanes; ++l)
                    src[l] = padded_f.data() + static_cast<std::size_t>(t0 + std::min(l, count - 1)) * hop;
                frontend::window8(src, window_f.data(), n_fft, x.data());
                plan.power8(x.data(), scratch.data(), power.data());
                // f32 sums and logarithms: the references of these lengths work in f32 throughout.
                project8(power.data(), energy.data());
                // Works in place over all lanes, spare ones included; only the first count of each
                // band are copied out afterwards.
                frontend::log_of(energy.data(), n_mels * kLanes, log10_path ? LogKind::log10_floor : LogKind::ln_plus,
                                  log10_path ? 1e-10f : kLogEps);
                for (int m = 0; m < n_mels; ++m)
                    std::copy_n(energy.data() + static_cast<std::size_t>(m) * kLanes, count,
                                log_mel.data() + static_cast<std::size_t>(m) * frames + t0);
            });
        });
    }

    int out_frames = frames;
    std::vector<float> result;
    switch (norm) {
    case Norm::none: {
        result = std::move(log_mel);
        // The zeroed frames still count in n_frames_out: 16000 samples at hop 160 return 101
        // frames, with frame 100 zero.
        if (centred) {
            // Frames centred past the last sample hold only padding.
            for (int m = 0; m < n_mels; ++m)
                for (int t = n / hop; t < frames; ++t) result[static_cast<std::size_t>(m) * frames + t] = 0.0f;
        }
        break;
    }
    case Norm::global:
    case Norm::per_utterance: {
        // The last frame is left out of both the peak search and the result, so 101 frames become
        // 100.
        out_frames = frames - 1;
        double top = c.global_log_mel_max;
        if (norm == Norm::per_utterance) {
            top = -INFINITY;
            for (int m = 0; m < n_mels; ++m)
                top = std::max(top, static_cast<double>(max_of(log_mel.data() + static_cast<std::size_t>(m) * frames, out_frames)));
        }
        result.resize(static_cast<std::size_t>(n_mels) * out_frames);
        // The two matrices have different row lengths, frames in log_mel and out_frames in result,
        // so the copy goes row by row. The floor of top - 8 limits a per-utterance result to a
        // span of 2 after the division by 4.
        for (int m = 0; m < n_mels; ++m)
            floor_and_scale(log_mel.data() + static_cast<std::size_t>(m) * frames, out_frames, top - 8.0,
                            result.data() + static_cast<std::size_t>(m) * out_frames);
        break;
    }
    case Norm::per_feature: {
        result = std::move(log_mel);
        for (int m = 0; m < n_mels; ++m) {
            float * row = result.data() + static_cast<std::size_t>(m) * frames;
            double sum = 0.0;
            for (int t = 0; t < stat_frames; ++t) sum += row[t];
            const float mean = static_cast<float>(sum / stat_frames);
            double sq = 0.0;
            for (int t = 0; t < stat_frames; ++t) sq += static_cast<double>(row[t] - mean) * (row[t] - mean);
            // Sample deviation, dividing by one less than the count. Values 1 and 3 have mean 2
            // and sd 1.414, and become about -0.707 and 0.707.
            const float sd = std::sqrt(static_cast<float>(sq / (stat_frames - 1)));
            // The small addend keeps a constant band, whose sd is 0, from dividing by zero; such a
            // band becomes all zeros.
            for (int t = 0; t < stat_frames; ++t) row[t] = (row[t] - mean) / (sd + 1e-5f);
            // The frame left out of the statistics is cleared rather than normalised.
            if (stat_frames < frames) row[frames - 1] = 0.0f;
        }
        break;
    }
    }

    out = std::move(result);
    n_mels_out = n_mels;
    n_frames_out = out_frames;
    return 0;
}

}  // namespace harkwell
