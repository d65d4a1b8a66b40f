/*
 * Computes spectra of real and complex sequences, as plans that keep their tables and as free
 * functions that work from the raw definition. A plan's constructor settles the input order and
 * the twiddles for one length; its const methods then only read those tables and work in buffers
 * the caller supplies. The real-input power plans pack even and odd samples into a half-length
 * complex transform where the length is even, run the passes, and separate the two interleaved
 * spectra at the end. Their bodies are templates over the element type, so one body handles a
 * single signal or several signals held in vector lanes. Radix2Plan instead mirrors radix2_inplace
 * step by step, and the two must change together or their values drift apart.
 */
#include "core/frontends/fft.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "core/cpu_clones.h"

// The transforms in AVX2 where the machine has it. Not with FMA: a fused multiply-add rounds once where
// the plain products round twice, and the planned transforms must keep the values of the reference ones.
#define HARKWELL_FFT_KERNEL HARKWELL_AVX2_CLONES

namespace harkwell::fft {
namespace {

using cd = std::complex<double>;

// A plain double prefers this non-template overload, and a vector of doubles falls to the template
// below. That lets power_of end in the same expression for both element types.
[[gnu::always_inline]] inline float to_f32(double v) { return static_cast<float>(v); }
template <class V> [[gnu::always_inline]] inline auto to_f32(V v) {  // four double lanes
    using F4 = float __attribute__((vector_size(16)));
    // The element counts on both sides must match, so this compiles only for vectors of exactly
    // four doubles.
    return __builtin_convertvector(v, F4);
}

// Smallest exponent whose power of two reaches n: 1 gives 0, 256 gives 8, and 200 would also give
// 8. It is an exact logarithm only when n is a power of two.
int log2_of(int n) {
    int bits = 0;
    while ((1 << bits) < n) ++bits;
    return bits;
}

}  // namespace

// The tables assume n is a power of two and at least 2; nothing here checks it. The complex
// transform has n/2 points, so bit reversal runs over one bit fewer than n itself would need.
RealFftPlan::RealFftPlan(int n) : n_(n) {
    const int half = n / 2;
    const int bits = log2_of(half);
    bit_reverse_.resize(static_cast<std::size_t>(half));
    for (int i = 0; i < half; ++i) {
        int r = 0;
        // Mirrors the low `bits` bits of i. With n = 8 there are 4 points and 2 bits, so i = 0, 1,
        // 2, 3 map to 0, 2, 1, 3.
        for (int b = 0; b < bits; ++b)
            if (i & (1 << b)) r |= 1 << (bits - 1 - b);
        bit_reverse_[static_cast<std::size_t>(i)] = r;
    }
    // A pass of half-length h uses indices h to 2h - 1, and the largest h is half/2, so `half`
    // entries hold every pass without overlap. For half = 16, h = 4 fills 4..7 and h = 8 fills
    // 8..15. Entries 0..3 stay zero and are not read, because the first two passes have their
    // twiddles written into the code.
    pass_re_.assign(static_cast<std::size_t>(std::max(half, 1)), 0.0);
    pass_im_.assign(static_cast<std::size_t>(std::max(half, 1)), 0.0);
    for (int h = 4; h < half; h <<= 1) {
        for (int k = 0; k < h; ++k) {
            const double angle = -std::numbers::pi * k / h;
            pass_re_[static_cast<std::size_t>(h + k)] = std::cos(angle);
            pass_im_[static_cast<std::size_t>(h + k)] = std::sin(angle);
        }
    }
    post_re_.resize(static_cast<std::size_t>(half + 1));
    post_im_.resize(static_cast<std::size_t>(half + 1));
    // The range includes k = half, where the factor is -1, because the spectrum has n/2 + 1 bins
    // and the last one needs its own untangling factor.
    for (int k = 0; k <= half; ++k) {
        post_re_[static_cast<std::size_t>(k)] = std::cos(-2.0 * std::numbers::pi * k / n);
        post_im_[static_cast<std::size_t>(k)] = std::sin(-2.0 * std::numbers::pi * k / n);
    }
}

// V is the element type of the samples and P that of the results; arithmetic on a vector V acts on
// each lane separately, so lanes never mix. `scratch` needs n elements of V, half for each plane,
// and `stride` counts elements of P between successive bins.
template <class V, class P>
[[gnu::always_inline]] inline void RealFftPlan::power_of(const V * input, V * scratch, P * power, int stride) const {
    const int half = n_ / 2;
    // Even samples as real parts and odd samples as imaginary parts of n/2 complex points, kept as two
    // planes so the passes vectorise.
    V * re = scratch;
    V * im = scratch + half;
    for (int i = 0; i < half; ++i) {
        // Placing samples in bit-reversed positions on the way in lets the passes work in place
        // and finish in natural order. Input is only read.
        const int j = bit_reverse_[static_cast<std::size_t>(i)];
        re[j] = input[2 * i];
        im[j] = input[2 * i + 1];
    }
    // Passes of half-length 1 and 2 need no multiplications.
    if (half >= 2) {
        for (int s = 0; s < half; s += 2) {
            const V ar = re[s], ai = im[s], br = re[s + 1], bi = im[s + 1];
            re[s] = ar + br, im[s] = ai + bi;
            re[s + 1] = ar - br, im[s + 1] = ai - bi;
        }
    }
    if (half >= 4) {
        for (int s = 0; s < half; s += 4) {
            // With four points per block the twiddles are 1 for the pair (s, s + 2) and -i for the
            // pair (s + 1, s + 3), so exchanging parts and flipping a sign replaces the products.
            V ar = re[s], ai = im[s], br = re[s + 2], bi = im[s + 2];
            re[s] = ar + br, im[s] = ai + bi;
            re[s + 2] = ar - br, im[s + 2] = ai - bi;
            // twiddle -i: (br, bi) -> (bi, -br)
            ar = re[s + 1], ai = im[s + 1], br = im[s + 3], bi = -re[s + 3];
            re[s + 1] = ar + br, im[s + 1] = ai + bi;
            re[s + 3] = ar - br, im[s + 3] = ai - bi;
        }
    }
    for (int h = 4; h < half; h <<= 1) {
        const double * __restrict wr = pass_re_.data() + h;
        const double * __restrict wi = pass_im_.data() + h;
        for (int s = 0; s < half; s += 2 * h) {
            // The four pointers cover disjoint ranges: two separate planes, and within each plane
            // two runs of h elements. The __restrict promises depend on that, so k must stay below
            // h.
            V * __restrict ur = re + s;
            V * __restrict ui = im + s;
            V * __restrict vr = re + s + h;
            V * __restrict vi = im + s + h;
            for (int k = 0; k < h; ++k) {
                // Both products are formed before vr[k] and vi[k] are overwritten, since each
                // result needs both old parts.
                const V tr = vr[k] * wr[k] - vi[k] * wi[k];
                const V ti = vi[k] * wr[k] + vr[k] * wi[k];
                vr[k] = ur[k] - tr;
                vi[k] = ui[k] - ti;
                ur[k] += tr;
                ui[k] += ti;
            }
        }
    }
    // Untangle the two real transforms: X_k = E_k + e^(-2 pi i k/n) O_k, with
    // E_k = (Z_k + conj Z_(h-k)) / 2 and O_k = (Z_k - conj Z_(h-k)) / 2i.
    for (int k = 0; k <= half; ++k) {
        // Z repeats with period `half`, so k = half reads Z_0 and k = 0 pairs with itself. At both
        // ends the formula then reduces to re[0] + im[0] for bin 0 and re[0] - im[0] for bin n/2,
        // the sum and the alternating sum of the input.
        const int a = k == half ? 0 : k;
        const int b = k == 0 ? 0 : half - k;
        const V er = 0.5 * (re[a] + re[b]);
        const V ei = 0.5 * (im[a] - im[b]);
        // Dividing by 2i swaps the parts: the imaginary sum becomes the real part of O_k, and the
        // real difference becomes its imaginary part with the sign turned.
        const V or_ = 0.5 * (im[a] + im[b]);
        const V oi = -0.5 * (re[a] - re[b]);
        const double pr = post_re_[static_cast<std::size_t>(k)], pi = post_im_[static_cast<std::size_t>(k)];
        const V xr = er + or_ * pr - oi * pi;
        const V xi = ei + oi * pr + or_ * pi;
        power[static_cast<std::size_t>(k) * stride] = to_f32(xr * xr + xi * xi);
    }
}

// The body is forced inline into this wrapper, so it is compiled for whatever target the kernel
// attribute selects here.
HARKWELL_FFT_KERNEL void RealFftPlan::power(const double * input, double * scratch, float * power) const {
    power_of(input, scratch, power, 1);
}

// Four signals at once, interleaved sample by sample: sample i of signal t sits at input[4 i + t],
// and `scratch` holds 4n doubles. `stride` is in floats and must be a multiple of 4, as the
// division drops any remainder; with stride 8, bin k of the four signals lands at power[8k] to
// power[8k + 3].
HARKWELL_FFT_KERNEL void RealFftPlan::power4(const double * input, double * scratch, float * power, int stride) const {
    power_of(reinterpret_cast<const DoubleLanes *>(input), reinterpret_cast<DoubleLanes *>(scratch),
             reinterpret_cast<FloatLanes *>(power), stride / 4);
}

void radix2_inplace(std::complex<double> * data, int n) {
    // j counts in bit-reversed order: one is added at the top bit and the carry travels downwards.
    // For n = 8 it runs 4, 2, 6, 1, 5, 3, 7.
    for (int i = 1, j = 0; i < n; ++i) {
        int bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        // Reversal is its own inverse, so each pair turns up twice; swapping only when i < j keeps
        // the second visit from undoing the first.
        if (i < j) std::swap(data[i], data[j]);
    }
    for (int len = 2; len <= n; len <<= 1) {
        const cd step = std::polar(1.0, -2.0 * std::numbers::pi / len);
        for (int start = 0; start < n; start += len) {
            // The product restarts at 1 in every block, so all blocks of a pass see the same
            // rounded twiddles. Radix2Plan relies on this to store a single copy per pass.
            cd w(1.0, 0.0);
            for (int k = 0; k < len / 2; ++k) {
                const cd u = data[start + k];
                const cd t = w * data[start + k + len / 2];
                data[start + k] = u + t;
                data[start + k + len / 2] = u - t;
                w *= step;
            }
        }
    }
}

// Relative cost estimate for a transform of length n, not an exact operation count. A power of two
// costs n log2 n, so 512 gives 4608. Other lengths cost m times the sum of the radices, plus n for
// the ends: 400 has m = 200 = 2·2·2·5·5, hence 200·16 + 400 = 3600.
long long transform_ops(int n) {
    if (n < 2) return 1;
    long long log2 = 0;
    for (int v = n; v > 1; v >>= 1) ++log2;
    if (is_power_of_two(n)) return static_cast<long long>(n) * log2;
    // The factors RealFftF32Plan splits its complex transform of m points into.
    const int m = n % 2 == 0 ? n / 2 : n;
    long long radices = 0;
    int rest = m;
    // Trial division stops once p squared exceeds what is left; any remainder above 1 is then a
    // prime and is added below. Counting a radix 4 as 2 + 2 leaves the sum unchanged, so splitting
    // into primes is enough.
    for (int p = 2; rest > 1 && static_cast<long long>(p) * p <= rest; p += p == 2 ? 1 : 2)
        while (rest % p == 0) radices += p, rest /= p;
    if (rest > 1) radices += rest;
    return static_cast<long long>(m) * radices + n;
}

void mixed_radix_fft_f32(float * x, int n, const float * cos_table, const float * sin_table, int table_n, float * out) {
    if (n == 1) {
        out[0] = x[0];
        out[1] = 0.0f;
        return;
    }
    // Step in the shared table that corresponds to one n-th of a turn. It is exact only when
    // table_n is a multiple of n, and the recursion keeps that true because each half length still
    // divides table_n.
    const int stride = table_n / n;
    if (n % 2 == 1) {
        for (int k = 0; k < n; ++k) {
            float re = 0.0f;
            float im = 0.0f;
            for (int j = 0; j < n; ++j) {
                // Starting the product from a long long keeps all of it in 64 bits, and the
                // remainder drops whole turns. With n = 25 and table_n = 400, j = 3 and k = 20
                // give 960, which folds to entry 160, or 0.4 of a turn.
                const auto idx = static_cast<std::size_t>((static_cast<long long>(j) * k * stride) % table_n);
                re += x[j] * cos_table[idx];
                im -= x[j] * sin_table[idx];
            }
            out[2 * k] = re;
            out[2 * k + 1] = im;
        }
        return;
    }
    const int half = n / 2;
    // The even half goes to the scratch above the input and is transformed first; the odd half then
    // reuses that scratch.
    float * sub = x + n;
    // The even result takes n floats from out + 2n, and the odd result starts right after it. The
    // even call's own scratch runs across odd_out, so it must finish first; the odd call writes
    // only from odd_out upwards and leaves the even result intact.
    float * even_out = out + 2 * n;
    float * odd_out = even_out + n;
    for (int i = 0; i < half; ++i) sub[i] = x[2 * i];
    mixed_radix_fft_f32(sub, half, cos_table, sin_table, table_n, even_out);
    for (int i = 0; i < half; ++i) sub[i] = x[2 * i + 1];
    mixed_radix_fft_f32(sub, half, cos_table, sin_table, table_n, odd_out);
    for (int k = 0; k < half; ++k) {
        // k stays below n/2, so the index is under half the table and needs no remainder.
        const auto idx = static_cast<std::size_t>(k * stride);
        const float c = cos_table[idx];
        const float s = -sin_table[idx];
        const float ore = odd_out[2 * k];
        const float oim = odd_out[2 * k + 1];
        const float tre = ore * c - oim * s;
        const float tim = ore * s + oim * c;
        out[2 * k] = even_out[2 * k] + tre;
        out[2 * k + 1] = even_out[2 * k + 1] + tim;
        // Moving k on by n/2 only negates the twiddle, so the same product is subtracted to give
        // the upper half of the bins.
        out[2 * (k + half)] = even_out[2 * k] - tre;
        out[2 * (k + half) + 1] = even_out[2 * k + 1] - tim;
    }
}

}  // namespace harkwell::fft

namespace harkwell::fft {

// Stores the permutation as a lookup rather than as swaps, using the same reversed counter as
// radix2_inplace. Entry 0 is not visited by the loop and keeps the zero that resize gave it, which
// is its correct value.
Radix2Plan::Radix2Plan(int n) : n_(n) {
    bit_reverse_.resize(static_cast<std::size_t>(n));
    for (int i = 1, j = 0; i < n; ++i) {
        int bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        bit_reverse_[static_cast<std::size_t>(i)] = j;
    }
    // The running product radix2_inplace forms, kept: its rounding is part of the results.
    for (int len = 2; len <= n; len <<= 1) {
        // Passes are appended in order, with 1, 2, 4, ... entries, so the pass of length len
        // starts at len/2 - 1: for len = 8 that is index 3, after 1 + 2 entries. Calling cos and
        // sin for each k would round differently and change the results.
        const cd step = std::polar(1.0, -2.0 * std::numbers::pi / len);
        cd w(1.0, 0.0);
        for (int k = 0; k < len / 2; ++k) {
            tw_re_.push_back(w.real());
            tw_im_.push_back(w.imag());
            w *= step;
        }
    }
}

HARKWELL_FFT_KERNEL void Radix2Plan::transform(const float * input, int count, double * re, double * im) const {
    const int n = n_;
    for (int i = 0; i < n; ++i) {
        const int src = bit_reverse_[static_cast<std::size_t>(i)];
        // Positions whose source lies at or past `count` become zero, so a short frame is padded
        // without reading beyond it: with n = 512 and count = 400, sources 400 to 511 are not
        // touched.
        re[i] = src < count ? static_cast<double>(input[src]) : 0.0;
        im[i] = 0.0;
    }
    for (int len = 2; len <= n; len <<= 1) {
        const int half = len / 2;
        const double * __restrict wr = tw_re_.data() + half - 1;
        const double * __restrict wi = tw_im_.data() + half - 1;
        for (int start = 0; start < n; start += len) {
            double * __restrict ur = re + start;
            double * __restrict ui = im + start;
            double * __restrict vr = re + start + half;
            double * __restrict vi = im + start + half;
            for (int k = 0; k < half; ++k) {
                const double tr = wr[k] * vr[k] - wi[k] * vi[k];
                const double ti = wr[k] * vi[k] + wi[k] * vr[k];
                // The upper values are saved first because ur[k] and ui[k] are overwritten before
                // the differences are taken.
                const double a = ur[k];
                const double b = ui[k];
                ur[k] = a + tr;
                ui[k] = b + ti;
                vr[k] = a - tr;
                vi[k] = b - ti;
            }
        }
    }
}

// Lengths below 1 are treated as 1. Even lengths run a complex transform of n/2 points, odd ones
// use all n points. m_ is computed from n_, so n_ has to be declared ahead of m_ in the class.
RealFftF32Plan::RealFftF32Plan(int n) : n_(std::max(n, 1)), m_(n_ % 2 == 0 ? n_ / 2 : n_) {
    // Radix 4 first and the odd ones last: the later passes have long runs of contiguous columns.
    int rest = m_;
    std::vector<int> radices;
    while (rest % 4 == 0) radices.push_back(4), rest /= 4;
    while (rest % 2 == 0) radices.push_back(2), rest /= 2;
    // Smaller factors are already divided out, so a composite p cannot divide what remains and
    // each radix found here is prime. For n = 400, m_ = 200 gives the radices 4, 2, 5, 5.
    for (int p = 3; rest > 1; p += 2)
        while (rest % p == 0) radices.push_back(p), rest /= p;
    int span = 1;
    for (const int p : radices) {
        // The table size is taken before this pass adds its twiddles, so it marks where they
        // begin. The factor for input r and column k sits at offset (r - 1) span + k; r = 0 is
        // left out because its factor is 1.
        Pass pass{p, span, tw_re_.size()};
        for (int r = 1; r < p; ++r)
            for (int k = 0; k < span; ++k) {
                const double angle = -2.0 * std::numbers::pi * r * k / (static_cast<double>(span) * p);
                tw_re_.push_back(static_cast<float>(std::cos(angle)));
                tw_im_.push_back(static_cast<float>(std::sin(angle)));
            }
        passes_.push_back(pass);
        span *= p;
    }
    // Only radices above 5 need a table of roots, as the smaller ones have their butterflies
    // written out. The tables follow pass order, one per pass even when a radix repeats, and
    // transform steps through them the same way.
    for (const int p : radices) {
        if (p <= 5) continue;
        for (int j = 0; j < p; ++j) {
            root_re_.push_back(static_cast<float>(std::cos(-2.0 * std::numbers::pi * j / p)));
            root_im_.push_back(static_cast<float>(std::sin(-2.0 * std::numbers::pi * j / p)));
        }
    }
    if (n_ % 2 == 0)
        for (int k = 0; k <= m_; ++k) {
            // n = 2 m_, so -pi k / m_ is the same angle as -2 pi k / n.
            post_re_.push_back(static_cast<float>(std::cos(-std::numbers::pi * k / m_)));
            post_im_.push_back(static_cast<float>(std::sin(-std::numbers::pi * k / m_)));
        }
}

// One self-sorting pass per radix p over blocks of `span` columns: column k of block b takes the p inputs
// b span + k + r m / p, turns them by w^(r k) and writes their p-point DFT to b span p + k + r span.
template <class V>
[[gnu::always_inline]] inline void RealFftF32Plan::transform(V * re, V * im, V * re2, V * im2) const {
    const int m = m_;
    std::size_t root = 0;
    for (const Pass & pass : passes_) {
        // blocks times span equals stride, so the p inputs of a column lie one p-th of the array
        // apart and the last read is m - 1. For m = 200 the passes have (radix, span, stride) of
        // (4, 1, 50), (2, 4, 100), (5, 8, 40) and (5, 40, 40).
        const int p = pass.radix, span = pass.span, blocks = m / (p * span), stride = m / p;
        const float * __restrict wr = tw_re_.data() + pass.twiddle;
        const float * __restrict wi = tw_im_.data() + pass.twiddle;
        for (int b = 0; b < blocks; ++b) {
            // Each pass reads one pair of buffers and writes the other, which the __restrict
            // qualifiers depend on; the caller's four buffers must not overlap.
            const V * __restrict xr = re + static_cast<std::size_t>(b) * span;
            const V * __restrict xi = im + static_cast<std::size_t>(b) * span;
            V * __restrict yr = re2 + static_cast<std::size_t>(b) * span * p;
            V * __restrict yi = im2 + static_cast<std::size_t>(b) * span * p;
            if (p == 2) {
                for (int k = 0; k < span; ++k) {
                    const auto ar = xr[k], ai = xi[k];
                    const auto br = xr[k + stride] * wr[k] - xi[k + stride] * wi[k];
                    const auto bi = xr[k + stride] * wi[k] + xi[k + stride] * wr[k];
                    yr[k] = ar + br, yi[k] = ai + bi;
                    yr[k + span] = ar - br, yi[k + span] = ai - bi;
                }
            } else if (p == 4) {
                const float *w1r = wr, *w1i = wi, *w2r = wr + span, *w2i = wi + span, *w3r = wr + 2 * span,
                            *w3i = wi + 2 * span;
                for (int k = 0; k < span; ++k) {
                    const auto ar = xr[k], ai = xi[k];
                    const auto br = xr[k + stride] * w1r[k] - xi[k + stride] * w1i[k];
                    const auto bi = xr[k + stride] * w1i[k] + xi[k + stride] * w1r[k];
                    const auto cr = xr[k + 2 * stride] * w2r[k] - xi[k + 2 * stride] * w2i[k];
                    const auto ci = xr[k + 2 * stride] * w2i[k] + xi[k + 2 * stride] * w2r[k];
                    const auto dr = xr[k + 3 * stride] * w3r[k] - xi[k + 3 * stride] * w3i[k];
                    const auto di = xr[k + 3 * stride] * w3i[k] + xi[k + 3 * stride] * w3r[k];
                    // After the twiddles a four-point DFT needs only additions: two-point
                    // transforms of (a, c) and (b, d), then one more round in which multiplying by
                    // i is just an exchange of parts.
                    const auto s0r = ar + cr, s0i = ai + ci, d0r = ar - cr, d0i = ai - ci;
                    const auto s1r = br + dr, s1i = bi + di, d1r = br - dr, d1i = bi - di;
                    yr[k] = s0r + s1r, yi[k] = s0i + s1i;
                    yr[k + span] = d0r + d1i, yi[k + span] = d0i - d1r;  // d0 - i d1
                    yr[k + 2 * span] = s0r - s1r, yi[k + 2 * span] = s0i - s1i;
                    yr[k + 3 * span] = d0r - d1i, yi[k + 3 * span] = d0i + d1r;  // d0 + i d1
                }
            } else if (p == 3) {
                // c1 is cos(2 pi / 3) and s1 is -sin(2 pi / 3). Inputs 1 and 2 have equal cosines
                // and opposite sines, so bins 1 and 2 share mr and mi and differ only in the sign
                // of the s1 terms.
                constexpr float c1 = -0.5f, s1 = -0.86602540378443864676f;
                for (int k = 0; k < span; ++k) {
                    const auto ar = xr[k], ai = xi[k];
                    const auto br = xr[k + stride] * wr[k] - xi[k + stride] * wi[k];
                    const auto bi = xr[k + stride] * wi[k] + xi[k + stride] * wr[k];
                    const auto cr = xr[k + 2 * stride] * wr[k + span] - xi[k + 2 * stride] * wi[k + span];
                    const auto ci = xr[k + 2 * stride] * wi[k + span] + xi[k + 2 * stride] * wr[k + span];
                    const auto tr = br + cr, ti = bi + ci, ur = br - cr, ui = bi - ci;
                    yr[k] = ar + tr, yi[k] = ai + ti;
                    const auto mr = ar + c1 * tr, mi = ai + c1 * ti;
                    yr[k + span] = mr - s1 * ui, yi[k + span] = mi + s1 * ur;
                    yr[k + 2 * span] = mr + s1 * ui, yi[k + 2 * span] = mi - s1 * ur;
                }
            } else if (p == 5) {
                constexpr float c1 = 0.30901699437494742410f, c2 = -0.80901699437494742410f;
                constexpr float s1 = -0.95105651629515357212f, s2 = -0.58778525229247312917f;
                for (int k = 0; k < span; ++k) {
                    V vr[5], vi[5];
                    vr[0] = xr[k], vi[0] = xi[k];
                    for (int r = 1; r < 5; ++r) {
                        const V x0 = xr[k + r * stride], x1 = xi[k + r * stride];
                        const float tr = wr[k + (r - 1) * span], ti = wi[k + (r - 1) * span];
                        vr[r] = x0 * tr - x1 * ti, vi[r] = x0 * ti + x1 * tr;
                    }
                    const auto ar = vr[1] + vr[4], ai = vi[1] + vi[4], br = vr[1] - vr[4], bi = vi[1] - vi[4];
                    const auto cr = vr[2] + vr[3], ci = vi[2] + vi[3], dr = vr[2] - vr[3], di = vi[2] - vi[3];
                    yr[k] = vr[0] + ar + cr, yi[k] = vi[0] + ai + ci;
                    // Inputs 1 and 4, and likewise 2 and 3, have equal cosines and opposite sines,
                    // so bins 1 and 4 share m1 and n1, and bins 2 and 3 share m2 and n2. For bin 2
                    // the angle of input 2 is 288 degrees, whose cosine is that of 72 and whose
                    // sine is its negative; hence c1 and c2 trade places and s1 is subtracted.
                    const auto m1r = vr[0] + c1 * ar + c2 * cr, m1i = vi[0] + c1 * ai + c2 * ci;
                    const auto m2r = vr[0] + c2 * ar + c1 * cr, m2i = vi[0] + c2 * ai + c1 * ci;
                    const auto n1r = s1 * br + s2 * dr, n1i = s1 * bi + s2 * di;  // times -i below
                    const auto n2r = s2 * br - s1 * dr, n2i = s2 * bi - s1 * di;
                    yr[k + span] = m1r - n1i, yi[k + span] = m1i + n1r;
                    yr[k + 4 * span] = m1r + n1i, yi[k + 4 * span] = m1i - n1r;
                    yr[k + 2 * span] = m2r - n2i, yi[k + 2 * span] = m2i + n2r;
                    yr[k + 3 * span] = m2r + n2i, yi[k + 3 * span] = m2i - n2r;
                }
            } else {
                // Any other prime radix is summed directly, at p squared products per column, so a
                // large prime factor dominates the run time.
                const float * __restrict rr = root_re_.data() + root;
                const float * __restrict ri = root_im_.data() + root;
                for (int k = 0; k < span; ++k)
                    for (int q = 0; q < p; ++q) {
                        V sr = V{}, si = V{};
                        for (int r = 0; r < p; ++r) {
                            V x0 = xr[k + r * stride], x1 = xi[k + r * stride];
                            if (r > 0) {
                                const float tr = wr[k + (r - 1) * span], ti = wi[k + (r - 1) * span];
                                const auto t = x0 * tr - x1 * ti;
                                x1 = x0 * ti + x1 * tr;
                                x0 = t;
                            }
                            // Roots repeat every p steps, so the exponent is folded into the
                            // table: p = 7, r = 3, q = 5 gives 15 mod 7 = 1.
                            const int e = static_cast<int>((static_cast<long long>(r) * q) % p);
                            sr += x0 * rr[e] - x1 * ri[e];
                            si += x0 * ri[e] + x1 * rr[e];
                        }
                        yr[k + q * span] = sr, yi[k + q * span] = si;
                    }
            }
        }
        // Moves on only for passes that own a root table, in step with how the constructor filled
        // it.
        if (p > 5) root += static_cast<std::size_t>(p);
        // Swaps the local pointers only; the caller's pointers keep their meaning, which is why an
        // odd number of passes needs the copy below.
        std::swap(re, re2);
        std::swap(im, im2);
    }
    if (passes_.size() % 2 == 1) {  // the result is in the second buffers
        // After an odd number of swaps re2 and im2 name the caller's first buffers, so callers
        // find the result there whatever the pass count. For n = 6, m is 3 and its one pass takes
        // this copy; the four passes of n = 400 do not.
        std::copy(re, re + m, re2);
        std::copy(im, im + m, im2);
    }
}

// `scratch` is cut into four runs of m elements: 2n elements for even n, 4n for odd n. `power`
// receives n/2 + 1 elements, rounding n/2 down.
template <class V>
[[gnu::always_inline]] inline void RealFftF32Plan::power_of(const V * input, V * scratch, V * power) const {
    const int m = m_;
    V * re = scratch;
    V * im = re + m;
    V * re2 = im + m;
    V * im2 = re2 + m;
    // An odd length cannot be paired into half as many complex points, so the samples go in with
    // zero imaginary parts. The input is real, so the bins above n/2 mirror those below and are
    // left out.
    if (n_ % 2 != 0) {
        for (int j = 0; j < m; ++j) re[j] = input[j], im[j] = V{};
        transform(re, im, re2, im2);
        for (int k = 0; k <= n_ / 2; ++k) power[k] = re[k] * re[k] + im[k] * im[k];
        return;
    }
    // Even samples as real parts, odd ones as imaginary parts; then X_k = E_k + e^(-2 pi i k / n) O_k with
    // E_k = (Z_k + conj Z_(m-k)) / 2 and O_k = (Z_k - conj Z_(m-k)) / 2i.
    for (int j = 0; j < m; ++j) re[j] = input[2 * j], im[j] = input[2 * j + 1];
    transform(re, im, re2, im2);
    for (int k = 0; k <= m; ++k) {
        // The indices wrap at m as in RealFftPlan::power_of. The minus sign on im[b] makes (cr,
        // ci) the conjugate of Z_(m-k), so the lines below follow the formulas for E_k and O_k
        // directly.
        const int a = k == m ? 0 : k, b = k == 0 ? 0 : m - k;
        const V zr = re[a], zi = im[a], cr = re[b], ci = -im[b];
        const V er = 0.5f * (zr + cr), ei = 0.5f * (zi + ci);
        const V or_ = 0.5f * (zi - ci), oi = -0.5f * (zr - cr);
        const V xr = er + post_re_[k] * or_ - post_im_[k] * oi;
        const V xi = ei + post_re_[k] * oi + post_im_[k] * or_;
        power[k] = xr * xr + xi * xi;
    }
}

HARKWELL_FFT_KERNEL void RealFftF32Plan::power(const float * input, float * scratch, float * power) const {
    power_of(input, scratch, power);
}

// Every element is a whole Lanes vector, so the signals are interleaved lane by lane in `input`
// and in `power`, and the scratch size counts Lanes rather than floats.
HARKWELL_FFT_KERNEL void RealFftF32Plan::power8(const float * input, float * scratch, float * power) const {
    power_of(reinterpret_cast<const Lanes *>(input), reinterpret_cast<Lanes *>(scratch),
                       reinterpret_cast<Lanes *>(power));
}

}  // namespace harkwell::fft
