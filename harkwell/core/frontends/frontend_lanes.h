#pragma once
// What the Fourier front ends share: their workers, and the band sums and logarithms they run on eight
// frames at once (frame l of a group in lane l, bin k of it at [8 k + l]).
#include "core/threads.h"

namespace harkwell::frontend {

constexpr int kLanes = 8;

// Runs work(w) for w = 0 .. workers-1, worker 0 on the calling thread (run_on_threads: a worker's exception comes
// back on the calling thread once all are joined).
template <class Work>
void run_workers(int workers, const Work & work) {
    run_on_threads(workers, [&work](int w) { work(w); });
}

// energy[l] = sum over k in [first, end) of power[8 k + l] * row[k], summed in that order.
void band_sums8(const float * row, int first, int end, const float * power, float * energy);

// x[8 i + l] = src[l][i] * window[i], i < n: eight windowed frames, interleaved.
void window8(const float * const * src, const float * window, int n, float * x);

enum class LogKind {
    log10_floor,  // log10(max(v, value))
    ln_plus,      // ln(v + value)
    ln_floor,     // ln(max(v, value))
};
// v[i] becomes the logarithm `kind` names, eight at a time, within a few f32 ulps of std::log.
void log_of(float * v, int n, LogKind kind, float value);

}  // namespace harkwell::frontend
