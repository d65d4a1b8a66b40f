/*
 * Computes the spectrum of a real signal by packing it into half as many complex values,
 * transforming those and splitting the result into the bins of the real signal. The constructor
 * fills the tables; forward and power_below_nyquist then each run half_size_fft into the caller's
 * scratch and finish with QUORVEL_SPLIT. power_below_nyquist_lanes does the same arithmetic for
 * eight signals at once through lanes_power, which repeats those steps on vectors. The lane
 * results are meant to equal the scalar ones bit for bit, so a change in the order of operations
 * on one side has to be made on the other.
 */
#include "transcribe/frontend/real_fft.h"

#include <cmath>
#include <numbers>

namespace quorvel::transcribe {

RealFft::RealFft(std::size_t n) : n_(n), half_(n / 2) {
    // bits becomes log2(half_): 3 for a half size of 8, and 0 for n = 2, where the table is the
    // single entry 0.
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) < half_) ++bits;
    bitrev_.resize(half_);
    for (std::size_t i = 0; i < half_; ++i) {
        std::size_t r = 0;
        // Mirrors the low bits of i: with half_ 8, i = 3 (011) gives 6 (110). A power of two keeps
        // r below half_; with half_ 6, i = 3 would also give 6 and index past the buffers.
        for (std::size_t b = 0; b < bits; ++b)
            if (i & (std::size_t{1} << b)) r |= std::size_t{1} << (bits - 1 - b);
        bitrev_[i] = r;
    }
    // Twiddles are computed in double so that rounding does not build up across the stages.
    for (std::size_t len = 8; len <= half_; len <<= 1)
        for (std::size_t k = 0; k < len / 2; ++k) {
            // The stages lie end to end, 4 entries for len 8, then 8 for len 16, and half_size_fft
            // walks them in this order. A half size below 8 leaves the tables empty.
            const double a = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(len);
            tw_re_.push_back(static_cast<float>(std::cos(a)));
            tw_im_.push_back(static_cast<float>(std::sin(a)));
        }
    for (std::size_t k = 0; k <= half_; ++k) {
        // The divisor is the full length n_, not half_: the odd samples lie one sample after the
        // even ones, and this is the phase that shift has at bin k of the full transform.
        const double a = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n_);
        split_re_.push_back(static_cast<float>(std::cos(a)));
        split_im_.push_back(static_cast<float>(std::sin(a)));
    }
}

void RealFft::half_size_fft(std::span<const float> in, Scratch & s) const {
    const std::size_t m = half_;
    float * __restrict re = s.re.data();
    float * __restrict im = s.im.data();
    // Even samples as real parts, odd samples as imaginary parts, straight into bit-reversed order.
    for (std::size_t k = 0; k < m; ++k) {
        // Writing to the reversed place equals reading from it, since the reversal is its own
        // inverse. The input is left unchanged.
        re[bitrev_[k]] = in[2 * k];
        im[bitrev_[k]] = in[2 * k + 1];
    }
    // For n = 2 the single packed value is already its own transform.
    if (m < 2) return;
    if (m == 2) {
        // Element 0 is overwritten before the second line needs it, hence the copies. This size is
        // handled apart because the radix-4 pass below touches four elements at a time.
        const float r0 = re[0], i0 = im[0];
        re[0] = r0 + re[1], im[0] = i0 + im[1];
        re[1] = r0 - re[1], im[1] = i0 - im[1];
        return;
    }
    // The first two stages together as one radix-4 pass: their twiddles are 1 and -i only.
    for (std::size_t b = 0; b < m; b += 4) {
        // a and b are the sum and difference of the first pair, c and d those of the second: the
        // length-2 stage. The lines below join them into the length-4 stage.
        const float ar = re[b] + re[b + 1], ai = im[b] + im[b + 1];
        const float br = re[b] - re[b + 1], bi = im[b] - im[b + 1];
        const float cr = re[b + 2] + re[b + 3], ci = im[b + 2] + im[b + 3];
        const float dr = re[b + 2] - re[b + 3], di = im[b + 2] - im[b + 3];
        re[b] = ar + cr, im[b] = ai + ci;
        re[b + 2] = ar - cr, im[b + 2] = ai - ci;
        // (dr + i di) * -i = di - i dr
        re[b + 1] = br + di, im[b + 1] = bi - dr;
        re[b + 3] = br - di, im[b + 3] = bi + dr;
    }
    const float * tw_re = tw_re_.data();
    const float * tw_im = tw_im_.data();
    // Starts at 8 because the pass above has finished lengths 2 and 4; for m = 4 the loop does not
    // run.
    for (std::size_t len = 8; len <= m; len <<= 1) {
        const std::size_t h = len / 2;
        for (std::size_t start = 0; start < m; start += len) {
            float * __restrict a_re = re + start;
            float * __restrict a_im = im + start;
            float * __restrict b_re = a_re + h;
            float * __restrict b_im = a_im + h;
            for (std::size_t k = 0; k < h; ++k) {
                const float tr = b_re[k] * tw_re[k] - b_im[k] * tw_im[k];
                const float ti = b_re[k] * tw_im[k] + b_im[k] * tw_re[k];
                // The b half is written first, while a still holds the value both results need.
                b_re[k] = a_re[k] - tr;
                b_im[k] = a_im[k] - ti;
                a_re[k] += tr;
                a_im[k] += ti;
            }
        }
        // On to the next stage's twiddles, which follow the h entries just used.
        tw_re += h;
        tw_im += h;
    }
}

// X[k] from the half-size transform Z of the packed signal: with A = Z[k], B = conj(Z[m-k]),
// even part E = (A + B)/2, odd part O = (A - B)/(2i), X[k] = E + w^k O with w = exp(-2*pi*i/n).
#define QUORVEL_SPLIT(k, xr, xi)                                               \
    const float ar = re[k], ai = im[k];                                        \
    const float br = re[m - (k)], bi = -im[m - (k)];                           \
    const float er = 0.5f * (ar + br), ei = 0.5f * (ai + bi);                  \
    const float orr = 0.5f * (ai - bi), oi = -0.5f * (ar - br);                \
    const float xr = er + orr * split_re_[k] - oi * split_im_[k];              \
    const float xi = ei + orr * split_im_[k] + oi * split_re_[k]

void RealFft::forward(std::span<const float> in, std::span<std::complex<float>> out, Scratch & s) const {
    half_size_fft(in, s);
    const std::size_t m = half_;
    const float * re = s.re.data();
    const float * im = s.im.data();
    // Z[0] holds the sum of the even samples as its real part and that of the odd ones as its
    // imaginary part, so their sum is bin 0 and their difference the Nyquist bin. For 1 2 3 4 they
    // are 4 and 6, giving 10 and -2. The split formula cannot serve here: k = 0 would read element
    // m, past the end of the scratch.
    out[0] = {re[0] + im[0], 0.0f};
    out[m] = {re[0] - im[0], 0.0f};
    for (std::size_t k = 1; k < m; ++k) {
        QUORVEL_SPLIT(k, xr, xi);
        out[k] = {xr, xi};
    }
}

void RealFft::power_below_nyquist(std::span<const float> in, std::span<float> power, Scratch & s) const {
    half_size_fft(in, s);
    const std::size_t m = half_;
    const float * re = s.re.data();
    const float * im = s.im.data();
    const float dc = re[0] + im[0];
    power[0] = dc * dc;
    // Stops at m - 1, so power needs m values and the Nyquist bin is not written. For the input 1
    // 2 3 4, X[1] is -2 + 2i and power[1] is 8, up to rounding.
    for (std::size_t k = 1; k < m; ++k) {
        QUORVEL_SPLIT(k, xr, xi);
        power[k] = xr * xr + xi * xi;
    }
}

#undef QUORVEL_SPLIT

namespace {

// Eight lanes with GCC's vector extensions, unaligned. Built for AVX2 where the CPU has it (without FMA: every
// product and sum rounds on its own, as in the scalar code) and for the baseline otherwise.
using V8 = float __attribute__((vector_size(32), aligned(4), may_alias));
// The casts in lanes_power make vector k cover floats 8k to 8k + 7, which is the layout [k *
// kLanes + l] only while the two sizes agree.
static_assert(RealFft::kLanes * sizeof(float) == sizeof(V8));

// Borrowed pointers into one RealFft's tables, so that a free function can read them; valid only
// as long as that object lives.
struct LanePlan {
    std::size_t m;
    const std::size_t * bitrev;
    const float *tw_re, *tw_im, *split_re, *split_im;
};

// power_below_nyquist's steps with a lane vector in place of each value (see half_size_fft and QUORVEL_SPLIT).
QUORVEL_AVX2_CLONES
void lanes_power(const LanePlan & p, const float * in_f, float * power_f, float * re_f, float * im_f) {
    const std::size_t m = p.m;
    const V8 * in = reinterpret_cast<const V8 *>(in_f);
    V8 * power = reinterpret_cast<V8 *>(power_f);
    V8 * __restrict re = reinterpret_cast<V8 *>(re_f);
    V8 * __restrict im = reinterpret_cast<V8 *>(im_f);
    // Whole vectors move, so the eight signals share one permutation and never mix.
    for (std::size_t k = 0; k < m; ++k) {
        re[p.bitrev[k]] = in[2 * k];
        im[p.bitrev[k]] = in[2 * k + 1];
    }
    // Unlike half_size_fft there is no early return: for m = 1 both branches are skipped, but the
    // power step at the end still has to run.
    if (m == 2) {
        const V8 r0 = re[0], i0 = im[0];
        re[0] = r0 + re[1], im[0] = i0 + im[1];
        re[1] = r0 - re[1], im[1] = i0 - im[1];
    } else if (m > 2) {
        for (std::size_t b = 0; b < m; b += 4) {
            const V8 ar = re[b] + re[b + 1], ai = im[b] + im[b + 1];
            const V8 br = re[b] - re[b + 1], bi = im[b] - im[b + 1];
            const V8 cr = re[b + 2] + re[b + 3], ci = im[b + 2] + im[b + 3];
            const V8 dr = re[b + 2] - re[b + 3], di = im[b + 2] - im[b + 3];
            re[b] = ar + cr, im[b] = ai + ci;
            re[b + 2] = ar - cr, im[b + 2] = ai - ci;
            re[b + 1] = br + di, im[b + 1] = bi - dr;
            re[b + 3] = br - di, im[b + 3] = bi + dr;
        }
        const float * tw_re = p.tw_re;
        const float * tw_im = p.tw_im;
        for (std::size_t len = 8; len <= m; len <<= 1) {
            const std::size_t h = len / 2;
            for (std::size_t start = 0; start < m; start += len) {
                V8 * a_re = re + start;
                V8 * a_im = im + start;
                V8 * b_re = a_re + h;
                V8 * b_im = a_im + h;
                for (std::size_t k = 0; k < h; ++k) {
                    // The twiddle is one float applied to all eight lanes, since every signal is
                    // at the same k.
                    const V8 tr = b_re[k] * tw_re[k] - b_im[k] * tw_im[k];
                    const V8 ti = b_re[k] * tw_im[k] + b_im[k] * tw_re[k];
                    b_re[k] = a_re[k] - tr;
                    b_im[k] = a_im[k] - ti;
                    a_re[k] += tr;
                    a_im[k] += ti;
                }
            }
            tw_re += h;
            tw_im += h;
        }
    }
    const V8 dc = re[0] + im[0];
    power[0] = dc * dc;
    for (std::size_t k = 1; k < m; ++k) {
        // QUORVEL_SPLIT written out for vectors; the terms keep the macro's order because
        // regrouping them would change the rounding.
        const V8 ar = re[k], ai = im[k];
        const V8 br = re[m - k], bi = -im[m - k];
        const V8 er = 0.5f * (ar + br), ei = 0.5f * (ai + bi);
        const V8 orr = 0.5f * (ai - bi), oi = -0.5f * (ar - br);
        const V8 xr = er + orr * p.split_re[k] - oi * p.split_im[k];
        const V8 xi = ei + orr * p.split_im[k] + oi * p.split_re[k];
        power[k] = xr * xr + xi * xi;
    }
}

}  // namespace

void RealFft::power_below_nyquist_lanes(const float * in, float * power, Scratch & s) const {
    // The scratch must come from make_lane_scratch: lanes_power writes half_ * kLanes floats to
    // each buffer, eight times what make_scratch provides.
    const LanePlan plan{half_, bitrev_.data(), tw_re_.data(), tw_im_.data(), split_re_.data(), split_im_.data()};
    lanes_power(plan, in, power, s.re.data(), s.im.data());
}

}  // namespace quorvel::transcribe
