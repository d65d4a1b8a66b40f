// The run budget: terms from the file's sizes, saturating arithmetic, one check before a run allocates.
#include "core/run_budget.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "core/frontends/fft.h"
#include "core/log.h"

namespace harkwell::budget {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

int64_t budget_bytes(int64_t samples, int64_t rate) {
    return add(kBaseBytes, mul(kBytesPerSecond, (samples + rate - 1) / rate));
}
int64_t budget_work(int64_t samples, int64_t rate) { return add(kBaseWork, mul(kWorkPerSecond, (samples + rate - 1) / rate)); }

}  // namespace

int64_t mul(int64_t a, int64_t b) {
    if (a <= 0 || b <= 0) return 0;
    int64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}

int64_t add(int64_t a, int64_t b) {
    a = std::max<int64_t>(a, 0);
    b = std::max<int64_t>(b, 0);
    return a > kMax - b ? kMax : a + b;
}

int64_t frames_of(int64_t samples, int64_t hop) {
    if (hop <= 0) return kMax;
    return std::max<int64_t>(samples, 0) / hop + 1;
}

void RunCost::note(int64_t bytes, int64_t work, const char * key) {
    bytes_ = add(bytes_, bytes);
    work_ = add(work_, work);
    // Shares against the base budget: comparable between bytes and operations.
    const double share = std::max(static_cast<double>(bytes) / static_cast<double>(kBaseBytes),
                                  static_cast<double>(work) / static_cast<double>(kBaseWork));
    if (key != nullptr && share > heaviest_share_) {
        heaviest_share_ = share;
        heaviest_ = key;
    }
}

RunCost & RunCost::frontend(int64_t samples, int64_t n_fft, int64_t hop, int64_t n_mels, const char * key) {
    const int64_t frames = frames_of(samples, hop);
    const int64_t fft = std::clamp<int64_t>(n_fft, 2, std::numeric_limits<int>::max());
    const int64_t log2 = std::bit_width(static_cast<uint64_t>(fft));
    // Each frame: a transform, its power spectrum and the band sums; kept: the bands (and the samples). A length
    // that is not a power of two costs what its factors make it.
    const int64_t transform = fft::is_power_of_two(static_cast<int>(fft)) ? mul(fft, log2)
                                                                           : fft::transform_ops(static_cast<int>(fft));
    const int64_t per_frame = add(transform, mul(fft / 2 + 1, std::max<int64_t>(n_mels, 1)));
    note(add(mul(mul(frames, std::max<int64_t>(n_mels, 1)), 4), mul(samples, 4)), mul(frames, per_frame), key);
    return *this;
}

RunCost & RunCost::tensor(int64_t elements, int64_t bytes_each, const char * key) {
    note(mul(elements, bytes_each), elements, key);
    return *this;
}

RunCost & RunCost::attention(int64_t rows, int64_t cols, int64_t heads, int64_t head_dim, int64_t layers,
                             const char * key) {
    // The graph holds one layer's scores at a time. Their products scale with the weights, as every encoder's
    // do, and are left to the file's size; the scores' count is the part a window or span key inflates.
    const int64_t scores = mul(mul(rows, cols), heads);
    (void)head_dim;
    note(mul(scores, 4), mul(scores, std::max<int64_t>(layers, 1)), key);
    return *this;
}

RunCost & RunCost::work(int64_t ops, const char * key) {
    note(0, ops, key);
    return *this;
}

RunCost & RunCost::repeated(const RunCost & one, int64_t times, const char * key) {
    note(one.bytes(), mul(one.ops(), times), key);
    return *this;
}

harkwell_status check_run(const char * family, int64_t n_samples, int64_t sample_rate, const CostTerms & terms) {
    const int64_t rate = std::max<int64_t>(sample_rate, 1);
    RunCost cost;
    terms(cost, n_samples);
    if (cost.bytes() <= budget_bytes(n_samples, rate) && cost.ops() <= budget_work(n_samples, rate)) return HARKWELL_OK;
    const int64_t one = std::min(n_samples, rate);
    RunCost first;
    terms(first, one);
    const bool file_at_fault = first.bytes() > budget_bytes(one, rate) || first.ops() > budget_work(one, rate);
    if (file_at_fault) {
        log_msg(HARKWELL_LOG_ERROR,
                "%s: the file's %s asks %lld MiB and %lld million operations for %lld ms of audio (budget %lld MiB, "
                "%lld million): the model's sizes do not fit together",
                family, first.heaviest(), static_cast<long long>(first.bytes() >> 20),
                static_cast<long long>(first.ops() / 1000000), static_cast<long long>(one * 1000 / rate),
                static_cast<long long>(budget_bytes(one, rate) >> 20),
                static_cast<long long>(budget_work(one, rate) / 1000000));
        return HARKWELL_ERR_GGUF_LOAD;
    }
    log_msg(HARKWELL_LOG_ERROR,
            "%s: %lld ms of audio would need %lld MiB and %lld million operations (budget %lld MiB, %lld million), "
            "most for %s; the input is too long for this model (see harkwell_capabilities.max_audio_ms)",
            family, static_cast<long long>(n_samples * 1000 / rate), static_cast<long long>(cost.bytes() >> 20),
            static_cast<long long>(cost.ops() / 1000000), static_cast<long long>(budget_bytes(n_samples, rate) >> 20),
            static_cast<long long>(budget_work(n_samples, rate) / 1000000), cost.heaviest());
    return HARKWELL_ERR_INPUT_TOO_LONG;
}

}  // namespace harkwell::budget
