#pragma once
// The FFTs of the front ends: a double-precision real FFT for power-of-two lengths, the textbook radix-2
// complex FFT that the filter-bank front end is defined by, and an f32 real FFT for other lengths
// (400 = 2 x 200 = 2 x 4 x 2 x 5 x 5, for instance), next to the recursive mixed-radix transform that
// defines the values it is checked against.
#include <complex>
#include <cstddef>
#include <vector>

namespace harkwell::fft {

inline bool is_power_of_two(int n) { return n > 0 && (n & (n - 1)) == 0; }

// Multiply-adds of one n-point power spectrum through the plan that takes n: about n log2 n for a power of
// two, the points times the sum of the radices otherwise, so a length with a large prime factor (65,521
// summed directly) costs what it does and not what a power of two would.
long long transform_ops(int n);

// Power spectrum |X_k|^2, k = 0 .. n/2, of n real inputs (n a power of two, at least 2), through a
// complex FFT of n/2 points. Twiddles are built once per plan; `transform` only reads the plan, so one
// plan serves many threads, each with its own scratch.
class RealFftPlan {
public:
    explicit RealFftPlan(int n);
    int size() const { return n_; }
    // `scratch` holds at least n doubles; `power` receives n/2 + 1 values.
    void power(const double * input, double * scratch, float * power) const;
    // Four signals at once, signal l in lane l: sample i at input[4 i + l], bin k at power[stride k + l]
    // (stride a multiple of 4); `scratch` holds 4 n doubles. Each lane gets the values `power` gives.
    void power4(const double * input, double * scratch, float * power, int stride) const;

private:
    using DoubleLanes = double __attribute__((vector_size(32), aligned(8), may_alias));
    using FloatLanes = float __attribute__((vector_size(16), aligned(4), may_alias));
    template <class V, class P> void power_of(const V * input, V * scratch, P * power, int stride) const;
    int n_;
    std::vector<int> bit_reverse_;  // n/2 entries
    // Per pass of half-length h (h >= 4): e^(-2 pi i k / 2h), k < h, at index h + k; contiguous per pass.
    std::vector<double> pass_re_;
    std::vector<double> pass_im_;
    // e^(-2 pi i k / n), k <= n/2, to untangle the two real halves.
    std::vector<double> post_re_;
    std::vector<double> post_im_;
};

// In-place iterative radix-2 decimation in time (n a power of two): bit-reversal permutation, then
// passes of length 2, 4, ... n whose twiddle starts at 1 and advances by multiplication.
void radix2_inplace(std::complex<double> * data, int n);

// radix2_inplace with its permutation and twiddles worked out once: the twiddles come from the same
// running multiplication, so the results are bit for bit those of radix2_inplace, at a fraction of the
// cost. Real input only, as the filter bank feeds it.
class Radix2Plan {
public:
    explicit Radix2Plan(int n);
    int size() const { return n_; }
    // The first `count` (<= n) inputs are real samples, the rest zero. `re` and `im` hold n doubles each;
    // they receive the spectrum.
    void transform(const float * input, int count, double * re, double * im) const;

private:
    int n_;
    std::vector<int> bit_reverse_;
    std::vector<double> tw_re_;  // pass of length len: its len/2 twiddles start at index len/2 - 1
    std::vector<double> tw_im_;
};

// Power spectrum |X_k|^2, k = 0 .. n/2, of n real f32 inputs, for any length: an even length goes through
// a complex FFT of n/2 points (self-sorting, in passes of radix 4, 2, 3 and 5, any other prime factor
// summed directly), an odd one through a complex FFT of n points. Twiddles are worked out in double once
// per plan; `power` only reads the plan, so one plan serves many threads, each with its own scratch.
class RealFftF32Plan {
public:
    explicit RealFftF32Plan(int n);
    int size() const { return n_; }
    std::size_t scratch_floats() const { return static_cast<std::size_t>(4 * m_ + 8); }
    // `power` receives n/2 + 1 values.
    void power(const float * input, float * scratch, float * power) const;
    // Eight signals at once, signal l in lane l: sample i of it at input[8 i + l], bin k of its power at
    // power[8 k + l]; `scratch` holds 8 x scratch_floats(). Each lane gets the values `power` gives.
    void power8(const float * input, float * scratch, float * power) const;

private:
    using Lanes = float __attribute__((vector_size(32), aligned(4), may_alias));
    template <class V> void power_of(const V * input, V * scratch, V * power) const;
    template <class V> void transform(V * re, V * im, V * re2, V * im2) const;  // result in re, im
    struct Pass {
        int radix;
        int span;                 // product of the radices before this pass
        std::size_t twiddle = 0;  // (radix - 1) x span values from here: w^(r k), row r - 1, column k
    };
    int n_;
    int m_;  // points of the complex transform
    std::vector<Pass> passes_;
    std::vector<float> tw_re_, tw_im_;
    std::vector<float> root_re_, root_im_;  // e^(-2 pi i j / p) of a directly summed radix p, per pass
    std::vector<float> post_re_, post_im_;  // e^(-2 pi i k / n), k <= n/2, to untangle the two real halves
};

// X_k = sum_j x_j e^(-2 pi i jk/n) into n interleaved complex values. `x` holds 2n floats (the upper
// half is scratch), `out` 8n floats (past the first 2n is scratch). Even lengths split into even and odd
// samples; odd lengths are summed directly. Twiddles come from tables of `table_n` entries (table_n a
// multiple of n).
void mixed_radix_fft_f32(float * x, int n, const float * cos_table, const float * sin_table, int table_n, float * out);

}  // namespace harkwell::fft
