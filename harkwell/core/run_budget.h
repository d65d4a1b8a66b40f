#pragma once
// What one run may ask of the machine for the audio it is given. A model file sizes the front end (hop, FFT,
// window, bands, fixed input lengths) and the encoder (positions, windows, attention spans); a damaged or
// hostile file can make a one-second clip need gigabytes or minutes within each size's own bound. Before a
// run allocates, its family adds the terms its sizes give for this audio length and checks them against a
// budget of a base plus a share per second of audio: over it, the run is refused with a line naming the key
// that asked most, 4 when the file's sizes are over even for one second of audio, else 17.
#include <cstdint>
#include <functional>

#include "harkwell.h"

namespace harkwell::budget {

inline constexpr int64_t kBaseBytes = int64_t{512} << 20;
inline constexpr int64_t kBytesPerSecond = int64_t{64} << 20;
// Elementary operations (FFT butterflies, band sums, attention scores): a real front end does about a million
// a second of audio, a real encoder's scores a few hundred million.
inline constexpr int64_t kBaseWork = int64_t{1} << 33;
inline constexpr int64_t kWorkPerSecond = int64_t{1} << 30;

// Products and sums of file values that saturate at INT64_MAX instead of wrapping; negatives count as 0.
int64_t mul(int64_t a, int64_t b);
int64_t add(int64_t a, int64_t b);
// Whole frames of `hop` over `samples` (at least one), as a front end cuts them.
int64_t frames_of(int64_t samples, int64_t hop);

class RunCost {
public:
    // A front end over `samples` samples (after any padding to a fixed input length): one `n_fft`-point
    // transform every `hop` samples, `n_mels` values a frame kept.
    RunCost & frontend(int64_t samples, int64_t n_fft, int64_t hop, int64_t n_mels, const char * key);
    // `elements` values of `bytes_each` bytes that the run holds at once (features, encoder rows, caches).
    RunCost & tensor(int64_t elements, int64_t bytes_each, const char * key);
    // Scores of `rows` queries against `cols` keys for `heads` heads (of `head_dim`) in each of `layers` layers,
    // one layer's held at a time.
    RunCost & attention(int64_t rows, int64_t cols, int64_t heads, int64_t head_dim, int64_t layers, const char * key);
    // Operations without a buffer of their own (repeated decodes, loops over frames).
    RunCost & work(int64_t ops, const char * key);
    // `one` done `times` times one after another (a stream's windows): its bytes held once, its work repeated.
    RunCost & repeated(const RunCost & one, int64_t times, const char * key);

    int64_t bytes() const { return bytes_; }
    int64_t ops() const { return work_; }
    // The key of the largest term (its share of bytes or work against the budget), or "".
    const char * heaviest() const { return heaviest_; }

private:
    void note(int64_t bytes, int64_t work, const char * key);
    int64_t bytes_ = 0;
    int64_t work_ = 0;
    double heaviest_share_ = 0.0;
    const char * heaviest_ = "";
};

// The terms of a run over `samples` samples of audio.
using CostTerms = std::function<void(RunCost &, int64_t samples)>;

// 0 when the terms for `n_samples` fit the budget of that much audio at `sample_rate`; else one error line
// "<family>: ..." naming the heaviest key and 4 when the terms for one second (or the whole clip when
// shorter) are already over a second's budget, 17 otherwise.
harkwell_status check_run(const char * family, int64_t n_samples, int64_t sample_rate, const CostTerms & terms);

}  // namespace harkwell::budget
