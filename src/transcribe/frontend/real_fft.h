#pragma once
// Forward FFT of a real signal whose length is a power of two, computed as a complex FFT of half
// the length plus one split step. Planned once (bit reversal and twiddles), then read-only: one plan
// serves any number of threads, each with its own scratch buffer.
#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace quorvel::transcribe {

class RealFft {
public:
    // `n` must be a power of two and at least 2.
    explicit RealFft(std::size_t n);

    std::size_t size() const { return n_; }

    // out[k] = sum_t in[t] * exp(-2*pi*i*k*t/n) for k = 0 .. n/2 (no normalisation).
    // `in` holds n values, `out` n/2 + 1; `scratch` holds n/2 values and is overwritten.
    void forward(std::span<const float> in, std::span<std::complex<float>> out,
                 std::span<std::complex<float>> scratch) const;

private:
    void complex_fft(std::span<std::complex<float>> data) const;  // size n/2, in place

    std::size_t n_;
    std::size_t half_;
    std::vector<std::size_t> bitrev_;              // permutation of the half-size FFT
    std::vector<std::complex<float>> twiddles_;    // exp(-2*pi*i*k/half), k < half/2
    std::vector<std::complex<float>> split_;       // exp(-2*pi*i*k/n), k <= half
};

}  // namespace quorvel::transcribe
