#include "transcribe/frontend/fbank_extractor.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "logging/log.h"
#include "transcribe/frontend/frontend_limits.h"
#include "transcribe/frontend/real_fft.h"

namespace quorvel::transcribe {
namespace {

const logging::Logger & log() {
    static const logging::Logger l{"quorvel_lib::transcribe::fbank_extractor"};
    return l;
}

// 20 Hz on the mel scale below: the lower edge of the first filter.
constexpr float kLowMel = 31.748642f;
constexpr float kFloor = 1e-10f;

float mel_of(float hz) { return 1127.0f * std::log(1.0f + hz / 700.0f); }

std::size_t truncate_to_size(float v) { return v > 0.0f ? static_cast<std::size_t>(v) : 0; }

std::mt19937_64 & thread_rng() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return rng;
}

}  // namespace

FbankExtractor FbankExtractor::with_dither(float sample_rate, std::size_t n_mels, float dither) {
    FbankExtractor f;
    f.sample_rate_ = sample_rate;
    f.n_mels_ = n_mels;
    f.frame_length_ = truncate_to_size(0.025f * sample_rate);
    f.frame_shift_ = truncate_to_size(0.01f * sample_rate);
    f.fft_size_ = 1;
    while (f.fft_size_ < f.frame_length_) f.fft_size_ *= 2;
    if (!(dither >= 0.0f) || !std::isfinite(dither)) {
        log().warn("Fbank dither 无效，按 0 处理: dither={}", dither);
        dither = 0.0f;
    }
    f.dither_ = dither;
    log().debug("初始化 Fbank 提取器（对齐kaldi_native_fbank）: sr={}, frame_len={}, frame_shift={}, fft={}, n_mels={}, dither={}",
                sample_rate, f.frame_length_, f.frame_shift_, f.fft_size_, n_mels, dither);
    // Outside the front end's limits nothing is built (a huge rate or filter count would take
    // minutes and gigabytes here); `compute` then refuses every call.
    if (!(sample_rate >= static_cast<float>(kMinSampleRate) && sample_rate <= static_cast<float>(kMaxSampleRate)) ||
        n_mels > kMaxMels) {
        log().warn("Fbank 参数超出范围，不构建滤波器组: sr={}, n_mels={}", sample_rate, n_mels);
        f.frame_length_ = f.frame_shift_ = f.fft_size_ = 0;
        return f;
    }

    const float high_mel = mel_of(0.5f * sample_rate);
    const float delta = (high_mel - kLowMel) / static_cast<float>(n_mels + 1);
    const float bin_width = sample_rate / static_cast<float>(f.fft_size_);
    const std::size_t n_bins = f.fft_size_ / 2;
    std::vector<float> bin_mel(n_bins);
    for (std::size_t j = 0; j < n_bins; ++j) bin_mel[j] = mel_of(static_cast<float>(j) * bin_width);

    f.mel_banks_.reserve(n_mels);
    for (std::size_t m = 0; m < n_mels; ++m) {
        const float left = static_cast<float>(m) * delta + kLowMel;
        const float centre = static_cast<float>(m + 1) * delta + kLowMel;
        const float right = static_cast<float>(m + 2) * delta + kLowMel;
        MelFilterBank bank;
        bool started = false;
        std::size_t last = 0;
        std::vector<float> all(n_bins, 0.0f);
        for (std::size_t j = 0; j < n_bins; ++j) {
            const float mel = bin_mel[j];
            if (!(left < mel && mel < right)) continue;
            all[j] = mel <= centre ? (mel - left) / (centre - left) : (right - mel) / (right - centre);
            if (!started) bank.start_bin = j;
            started = true;
            last = j;
        }
        if (started)
            bank.weights.assign(all.begin() + static_cast<std::ptrdiff_t>(bank.start_bin),
                                all.begin() + static_cast<std::ptrdiff_t>(last) + 1);
        else
            bank.weights = {0.0f};  // no bin inside: the column stays at the floor
        f.mel_banks_.push_back(std::move(bank));
    }

    f.window_.resize(f.frame_length_);
    const double denom = f.frame_length_ > 1 ? static_cast<double>(f.frame_length_ - 1) : 1.0;
    for (std::size_t n = 0; n < f.frame_length_; ++n)
        f.window_[n] = static_cast<float>(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / denom));

    if (f.fft_size_ >= 2) f.fft_ = std::make_shared<const RealFft>(f.fft_size_);
    return f;
}

std::expected<void, std::string> FbankExtractor::check(std::size_t n) const {
    // Built outside the limits (a rate below 100 Hz has no whole-sample frame shift): no features.
    if (frame_shift_ == 0 || !fft_)
        return std::unexpected(fmt::format("Fbank 参数超出范围，无法提取特征: sr={}, n_mels={}", sample_rate_, n_mels_));
    if (n < frame_length_ || n == 0) return std::unexpected(std::string(kAudioTooShort));
    return {};
}

std::size_t FbankExtractor::frame_count(std::size_t n) const {
    if (frame_shift_ == 0 || n < frame_length_ || n == 0) return 0;
    return 1 + (n - frame_length_) / frame_shift_;
}

std::vector<float> FbankExtractor::scaled(std::span<const float> samples) const {
    std::vector<float> x(samples.size());
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = samples[i] * 32768.0f;
    if (dither_ > 0.0f) {
        auto & rng = thread_rng();
        std::normal_distribution<double> normal(0.0, 1.0);
        for (auto & v : x) v += static_cast<float>(normal(rng) * dither_);
    }
    return x;
}

float FbankExtractor::dc_offset(std::span<const float> samples) const {
    if (!remove_dc_offset_ || samples.empty()) return 0.0f;
    // Summed in order as `compute` sums its scaled samples, so that both subtract the same value.
    float sum = 0.0f;
    for (float s : samples) sum += s * 32768.0f;
    return sum / static_cast<float>(samples.size());
}

void FbankExtractor::emphasise(std::vector<float> & x, float offset) const {
    if (remove_dc_offset_)
        for (auto & v : x) v -= offset;
    // Walk downwards so that each step uses the previous sample before its own emphasis.
    if (x.size() >= 2 && preemph_coeff_ > 0.0f)
        for (std::size_t i = x.size() - 1; i >= 1; --i) x[i] -= preemph_coeff_ * x[i - 1];
}

namespace {

constexpr std::size_t kLanes = RealFft::kLanes;
using V8 = float __attribute__((vector_size(32), aligned(4), may_alias));

// Each filter's energy of kLanes frames at once, lane by lane the sum the filter's weights make in order.
QUORVEL_AVX2_CLONES
void lane_energies(const std::vector<MelFilterBank> & banks, const float * power_f, float * energy_f) {
    const V8 * power = reinterpret_cast<const V8 *>(power_f);
    V8 * energy = reinterpret_cast<V8 *>(energy_f);
    for (std::size_t m = 0; m < banks.size(); ++m) {
        const MelFilterBank & bank = banks[m];
        const V8 * p = power + bank.start_bin;
        V8 e = {};
        for (std::size_t j = 0; j < bank.weights.size(); ++j) e += bank.weights[j] * p[j];
        energy[m] = e;
    }
}

}  // namespace

// Frames kLanes at a time, each in a lane of the transform and the filters (the lanes past the last frame hold
// zeros and are dropped): the same steps for each frame as one frame at a time, in whole vectors.
Array2f FbankExtractor::frames_of(const float * x, std::size_t count) const {
    Array2f out(count, n_mels_);
    std::vector<float> frames(fft_size_ * kLanes, 0.0f), power(fft_size_ / 2 * kLanes), energy(n_mels_ * kLanes);
    auto scratch = fft_->make_lane_scratch();
    for (std::size_t t0 = 0; t0 < count; t0 += kLanes) {
        const std::size_t lanes = std::min(kLanes, count - t0);
        for (std::size_t l = 0; l < kLanes; ++l) {
            if (l < lanes) {
                const float * src = x + (t0 + l) * frame_shift_;
                for (std::size_t k = 0; k < frame_length_; ++k) frames[k * kLanes + l] = src[k] * window_[k];
            } else {
                for (std::size_t k = 0; k < frame_length_; ++k) frames[k * kLanes + l] = 0.0f;
            }
        }
        fft_->power_below_nyquist_lanes(frames.data(), power.data(), scratch);
        lane_energies(mel_banks_, power.data(), energy.data());
        for (std::size_t l = 0; l < lanes; ++l) {
            auto row = out.row(t0 + l);
            for (std::size_t m = 0; m < n_mels_; ++m) row[m] = std::log(std::max(energy[m * kLanes + l], kFloor));
        }
    }
    return out;
}

std::expected<Array2f, std::string> FbankExtractor::compute(std::span<const float> samples) const {
    if (auto ok = check(samples.size()); !ok) return std::unexpected(ok.error());
    auto x = scaled(samples);
    float mean = 0.0f;
    if (remove_dc_offset_) {
        float sum = 0.0f;
        for (float v : x) sum += v;
        mean = sum / static_cast<float>(x.size());
    }
    emphasise(x, mean);
    const std::size_t frames = frame_count(samples.size());
    auto out = frames_of(x.data(), frames);
    log().write(logging::Level::Trace, fmt::format("Fbank 特征提取完成: {} 帧 x {} 维", frames, n_mels_));
    return out;
}

std::expected<Array2f, std::string> FbankExtractor::compute_frames(std::span<const float> samples, std::size_t first,
                                                                   std::size_t count, float offset) const {
    if (auto ok = check(samples.size()); !ok) return std::unexpected(ok.error());
    const std::size_t total = frame_count(samples.size());
    if (first >= total || count == 0) return Array2f(0, n_mels_);
    count = std::min(count, total - first);
    // The sample before the run feeds the emphasis of its first sample.
    const std::size_t begin = first * frame_shift_;
    const std::size_t lead = begin > 0 ? 1 : 0;
    const std::size_t end = (first + count - 1) * frame_shift_ + frame_length_;
    auto x = scaled(samples.subspan(begin - lead, end - begin + lead));
    emphasise(x, offset);
    return frames_of(x.data() + lead, count);
}

}  // namespace quorvel::transcribe
