#pragma once
// The FFTs of the front ends: a double-precision real FFT for power-of-two lengths, the textbook radix-2
// complex FFT that the filter-bank front end is defined by, and a mixed-radix f32 transform for lengths
// that are not powers of two (400 = 16 x 25, for instance).
#include <complex>
#include <cstddef>
#include <vector>

namespace harkwell::fft {

inline bool is_power_of_two(int n) { return n > 0 && (n & (n - 1)) == 0; }

// Power spectrum |X_k|^2, k = 0 .. n/2, of n real inputs (n a power of two, at least 2), through a
// complex FFT of n/2 points. Twiddles are built once per plan; `transform` only reads the plan, so one
// plan serves many threads, each with its own scratch.
class RealFftPlan {
public:
    explicit RealFftPlan(int n);
    int size() const { return n_; }
    // `scratch` holds at least n doubles; `power` receives n/2 + 1 values.
    void power(const double * input, double * scratch, float * power) const;

private:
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

// mixed_radix_fft_f32 with its tables laid out once per length: the same arithmetic in the same order,
// so the same values bit for bit, without recursion or index arithmetic per term. Only the bins
// 0 .. n/2 of a real input are produced.
class MixedRadixPlan {
public:
    // cos/sin tables of `table_n` entries as mixed_radix_fft_f32 takes them; table_n a multiple of n.
    MixedRadixPlan(int n, const float * cos_table, const float * sin_table, int table_n);
    int size() const { return n_; }
    // Scratch of at least scratch_floats() floats. `power` receives |X_k|^2, k = 0 .. n/2.
    std::size_t scratch_floats() const { return static_cast<std::size_t>(5 * n_); }
    void power(const float * input, float * scratch, float * power) const;

private:
    int n_;
    int leaf_ = 1;      // odd part m of n = 2^levels * m
    int leaves_ = 1;    // 2^levels
    std::vector<int> leaf_offset_;        // input offset of the leaf in block position b
    std::vector<float> dft_cos_;          // [j][k]: cos_table[(j k stride) mod table_n], leaf length
    std::vector<float> dft_sin_;
    std::vector<float> level_cos_;        // combine level of length L: L/2 twiddles from index L/2 - leaf_
    std::vector<float> level_sin_;        // (already negated as the recursion uses them)
};

// X_k = sum_j x_j e^(-2 pi i jk/n) into n interleaved complex values. `x` holds 2n floats (the upper
// half is scratch), `out` 8n floats (past the first 2n is scratch). Even lengths split into even and odd
// samples; odd lengths are summed directly. Twiddles come from tables of `table_n` entries (table_n a
// multiple of n).
void mixed_radix_fft_f32(float * x, int n, const float * cos_table, const float * sin_table, int table_n, float * out);

}  // namespace harkwell::fft
