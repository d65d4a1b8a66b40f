#pragma once
// Forward FFT of a real signal whose length is a power of two, computed as a complex FFT of half
// the length plus one split step. Planned once (bit reversal and per-stage twiddles), then
// read-only: one plan serves any number of threads, each with its own scratch buffers.
#include <complex>
#include <cstddef>
#include <span>
#include <vector>

// Kernels built for AVX2 and for the x86-64 baseline, chosen as the program loads; a ThreadSanitizer build has the
// baseline only (the choice would run instrumented code before the sanitizer's runtime has started).
#if defined(__SANITIZE_THREAD__)
#define QUORVEL_AVX2_CLONES
#else
#define QUORVEL_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#endif

namespace quorvel::transcribe {

class RealFft {
public:
    // `n` must be a power of two and at least 2.
    explicit RealFft(std::size_t n);

    std::size_t size() const { return n_; }

    // Working memory of one caller: separate real and imaginary parts so the butterflies vectorise.
    struct Scratch {
        std::vector<float> re, im;
    };
    Scratch make_scratch() const { return {std::vector<float>(half_), std::vector<float>(half_)}; }

    // out[k] = sum_t in[t] * exp(-2*pi*i*k*t/n) for k = 0 .. n/2 (no normalisation).
    // `in` holds n values, `out` n/2 + 1.
    void forward(std::span<const float> in, std::span<std::complex<float>> out, Scratch & scratch) const;

    // Only |out[k]|^2 for k = 0 .. n/2 - 1 (the power bins below Nyquist), into `power`.
    void power_below_nyquist(std::span<const float> in, std::span<float> power, Scratch & scratch) const;

    // kLanes signals at once, one in each lane: value t of signal l at in[t * kLanes + l] (n * kLanes values),
    // power bin k of signal l into power[k * kLanes + l] (n/2 * kLanes). Each lane takes exactly the steps
    // power_below_nyquist takes for its signal, so its powers are that call's bit for bit; the lanes make the
    // butterflies of every stage whole vectors.
    static constexpr std::size_t kLanes = 8;
    Scratch make_lane_scratch() const { return {std::vector<float>(half_ * kLanes), std::vector<float>(half_ * kLanes)}; }
    void power_below_nyquist_lanes(const float * in, float * power, Scratch & scratch) const;

private:
    void half_size_fft(std::span<const float> in, Scratch & s) const;  // packed, bit-reversed, in place

    std::size_t n_;
    std::size_t half_;
    std::vector<std::size_t> bitrev_;  // permutation of the half-size FFT
    // Twiddles of every stage of length >= 8, stage after stage: exp(-2*pi*i*k/len), k < len/2.
    std::vector<float> tw_re_, tw_im_;
    // Split step: exp(-2*pi*i*k/n), k <= half.
    std::vector<float> split_re_, split_im_;
};

}  // namespace quorvel::transcribe
