/*
 * Computes forward, unscaled Fourier transforms, in double precision for power-of-two sizes and in
 * float for sizes with an odd factor. Two plain functions serve as references, and the plan
 * classes do the same kind of work with tables built once in their constructors. A plan's
 * transform methods are const and write to buffers of the caller, so one plan can serve several
 * threads if each brings its own buffers. The paths share a pattern: reorder the input, then
 * combine short transforms into longer ones.
 */
#include "core/fft.h"

#include <cmath>
#include <numbers>
#include <utility>

// The transforms in AVX2 where the machine has it. Not with FMA: a fused multiply-add rounds once where
// the plain products round twice, and the planned transforms must keep the values of the reference ones.
#define HARKWELL_FFT_KERNEL __attribute__((target_clones("avx2", "default")))

namespace harkwell::fft {
namespace {

using cd = std::complex<double>;

// Smallest number of bits whose power of two reaches n: 8 gives 3, and 1 gives 0.
int log2_of(int n) {
    int bits = 0;
    while ((1 << bits) < n) ++bits;
    return bits;
}

}  // namespace

// n must be a power of two, at least 2, since the n real samples are handled as n/2 complex points
// and the passes double in length.
RealFftPlan::RealFftPlan(int n) : n_(n) {
    const int half = n / 2;
    const int bits = log2_of(half);
    bit_reverse_.resize(static_cast<std::size_t>(half));
    for (int i = 0; i < half; ++i) {
        int r = 0;
        // Mirrors the low bits of i: with half = 8 there are 3 bits, so 3 (011) goes to 6 (110).
        for (int b = 0; b < bits; ++b)
            if (i & (1 << b)) r |= 1 << (bits - 1 - b);
        bit_reverse_[static_cast<std::size_t>(i)] = r;
    }
    pass_re_.assign(static_cast<std::size_t>(std::max(half, 1)), 0.0);
    pass_im_.assign(static_cast<std::size_t>(std::max(half, 1)), 0.0);
    // The factors of the pass with half-length h sit at indices h to 2h - 1, so no offset table is
    // needed. With half = 16, h = 4 fills 4 to 7 and h = 8 fills 8 to 15; entries 0 to 3 stay zero
    // and unread.
    for (int h = 4; h < half; h <<= 1) {
        for (int k = 0; k < h; ++k) {
            const double angle = -std::numbers::pi * k / h;
            pass_re_[static_cast<std::size_t>(h + k)] = std::cos(angle);
            pass_im_[static_cast<std::size_t>(h + k)] = std::sin(angle);
        }
    }
    // One entry more than half, because the output includes the bin at k = half, where the factor
    // is -1.
    post_re_.resize(static_cast<std::size_t>(half + 1));
    post_im_.resize(static_cast<std::size_t>(half + 1));
    for (int k = 0; k <= half; ++k) {
        post_re_[static_cast<std::size_t>(k)] = std::cos(-2.0 * std::numbers::pi * k / n);
        post_im_[static_cast<std::size_t>(k)] = std::sin(-2.0 * std::numbers::pi * k / n);
    }
}

// Reads n samples, needs n doubles of scratch and writes n/2 + 1 values. The input must not
// overlap the scratch, which is filled while samples are still being read.
HARKWELL_FFT_KERNEL void RealFftPlan::power(const double * input, double * scratch, float * power) const {
    const int half = n_ / 2;
    // Even samples as real parts and odd samples as imaginary parts of n/2 complex points, kept as two
    // planes so the passes vectorise.
    double * re = scratch;
    double * im = scratch + half;
    for (int i = 0; i < half; ++i) {
        // Bit reversal is its own inverse, so scattering to j gives the same order as gathering
        // from j.
        const int j = bit_reverse_[static_cast<std::size_t>(i)];
        re[j] = input[2 * i];
        im[j] = input[2 * i + 1];
    }
    // Passes of half-length 1 and 2 need no multiplications.
    if (half >= 2) {
        for (int s = 0; s < half; s += 2) {
            const double ar = re[s], ai = im[s], br = re[s + 1], bi = im[s + 1];
            re[s] = ar + br, im[s] = ai + bi;
            re[s + 1] = ar - br, im[s + 1] = ai - bi;
        }
    }
    if (half >= 4) {
        for (int s = 0; s < half; s += 4) {
            double ar = re[s], ai = im[s], br = re[s + 2], bi = im[s + 2];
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
            double * __restrict ur = re + s;
            double * __restrict ui = im + s;
            double * __restrict vr = re + s + h;
            double * __restrict vi = im + s + h;
            for (int k = 0; k < h; ++k) {
                const double tr = wr[k] * vr[k] - wi[k] * vi[k];
                const double ti = wr[k] * vi[k] + wi[k] * vr[k];
                // The lower half is written first because it needs the old upper value, which the
                // two lines after it overwrite.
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
        // Z repeats after half points, so index half wraps to 0. With half = 8, k = 3 pairs points
        // 3 and 5, while k = 0 and k = 8 both use point 0 twice.
        const int a = k == half ? 0 : k;
        const int b = k == 0 ? 0 : half - k;
        const double er = 0.5 * (re[a] + re[b]);
        const double ei = 0.5 * (im[a] - im[b]);
        const double or_ = 0.5 * (im[a] + im[b]);
        const double oi = -0.5 * (re[a] - re[b]);
        // For the input 1, 2, 3, 4 the passes leave Z_0 = 4 + 6i. Bin 0 is then 4 + 6 = 10 with
        // power 100, and bin 2 is 4 - 6 = -2 with power 4.
        const double xr = er + post_re_[static_cast<std::size_t>(k)] * or_ - post_im_[static_cast<std::size_t>(k)] * oi;
        const double xi = ei + post_re_[static_cast<std::size_t>(k)] * oi + post_im_[static_cast<std::size_t>(k)] * or_;
        power[k] = static_cast<float>(xr * xr + xi * xi);
    }
}

// Transforms n complex points in place; n must be a power of two.
void radix2_inplace(std::complex<double> * data, int n) {
    for (int i = 1, j = 0; i < n; ++i) {
        // j counts in bit-reversed order by carrying from the top bit down: for n = 8 it runs 4,
        // 2, 6, 1, 5, 3, 7. Swapping only when i < j keeps a pair from being swapped back.
        int bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(data[i], data[j]);
    }
    for (int len = 2; len <= n; len <<= 1) {
        const cd step = std::polar(1.0, -2.0 * std::numbers::pi / len);
        for (int start = 0; start < n; start += len) {
            cd w(1.0, 0.0);
            for (int k = 0; k < len / 2; ++k) {
                const cd u = data[start + k];
                const cd t = w * data[start + k + len / 2];
                data[start + k] = u + t;
                data[start + k + len / 2] = u - t;
                // The factor is built up by multiplication, so its rounding error grows with k.
                // Radix2Plan repeats this, and computing each factor directly would change the
                // last digits.
                w *= step;
            }
        }
    }
}

// Halves n until it is odd, then sums directly. Both buffers hold more than the data: x needs up
// to 2n floats and is overwritten from x[n] on, and out needs up to 6n, of which the first 2n are
// the result as re, im pairs.
void mixed_radix_fft_f32(float * x, int n, const float * cos_table, const float * sin_table, int table_n, float * out) {
    if (n == 1) {
        out[0] = x[0];
        out[1] = 0.0f;
        return;
    }
    // n must divide table_n, as the tables hold one full turn in table_n steps. With table_n = 400
    // and n = 100, every fourth entry is used.
    const int stride = table_n / n;
    if (n % 2 == 1) {
        for (int k = 0; k < n; ++k) {
            float re = 0.0f;
            float im = 0.0f;
            for (int j = 0; j < n; ++j) {
                // The product is formed in 64 bits, and the remainder brings the angle back into
                // one turn.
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
    float * even_out = out + 2 * n;
    float * odd_out = even_out + n;
    for (int i = 0; i < half; ++i) sub[i] = x[2 * i];
    // This call uses the space from odd_out on as its own scratch, so it must finish before the
    // odd half is stored there. The odd call writes from odd_out upwards and leaves the even
    // result intact.
    mixed_radix_fft_f32(sub, half, cos_table, sin_table, table_n, even_out);
    for (int i = 0; i < half; ++i) sub[i] = x[2 * i + 1];
    mixed_radix_fft_f32(sub, half, cos_table, sin_table, table_n, odd_out);
    for (int k = 0; k < half; ++k) {
        const auto idx = static_cast<std::size_t>(k * stride);
        const float c = cos_table[idx];
        const float s = -sin_table[idx];
        const float ore = odd_out[2 * k];
        const float oim = odd_out[2 * k + 1];
        const float tre = ore * c - oim * s;
        const float tim = ore * s + oim * c;
        out[2 * k] = even_out[2 * k] + tre;
        out[2 * k + 1] = even_out[2 * k + 1] + tim;
        out[2 * (k + half)] = even_out[2 * k] - tre;
        out[2 * (k + half) + 1] = even_out[2 * k + 1] - tim;
    }
}

}  // namespace harkwell::fft

namespace harkwell::fft {

// Entry 0 is not visited by the loop and keeps the zero from resize, which is its correct place.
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
        const cd step = std::polar(1.0, -2.0 * std::numbers::pi / len);
        cd w(1.0, 0.0);
        for (int k = 0; k < len / 2; ++k) {
            tw_re_.push_back(w.real());
            tw_im_.push_back(w.imag());
            w *= step;
        }
    }
}

// Missing samples count as zeros: with n = 512 and count = 400, sources 400 to 511 give 0. Samples
// past n are not read. re and im need n doubles each.
HARKWELL_FFT_KERNEL void Radix2Plan::transform(const float * input, int count, double * re, double * im) const {
    const int n = n_;
    for (int i = 0; i < n; ++i) {
        const int src = bit_reverse_[static_cast<std::size_t>(i)];
        re[i] = src < count ? static_cast<double>(input[src]) : 0.0;
        im[i] = 0.0;
    }
    for (int len = 2; len <= n; len <<= 1) {
        const int half = len / 2;
        // The passes before this one stored 1 + 2 + ... + half/2 = half - 1 factors. For len = 8
        // the offset is 3 and entries 3 to 6 are used.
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

// Splits n into an odd leaf and a power of two: 400 becomes 16 leaves of 25. n must be positive,
// because halving zero would not end, and must divide table_n.
MixedRadixPlan::MixedRadixPlan(int n, const float * cos_table, const float * sin_table, int table_n) : n_(n) {
    leaf_ = n;
    while (leaf_ % 2 == 0) {
        leaf_ /= 2;
        leaves_ *= 2;
    }
    const int levels = log2_of(leaves_);
    // The recursion splits even from odd samples at every level, so the leaf in block position b
    // holds the samples at offset bit-reverse(b) with stride 2^levels.
    leaf_offset_.resize(static_cast<std::size_t>(leaves_));
    for (int b = 0; b < leaves_; ++b) {
        int r = 0;
        for (int bit = 0; bit < levels; ++bit)
            if (b & (1 << bit)) r |= 1 << (levels - 1 - bit);
        leaf_offset_[static_cast<std::size_t>(b)] = r;
    }
    const int m = leaf_;
    const long long leaf_stride = table_n / m;
    dft_cos_.resize(static_cast<std::size_t>(m) * m);
    dft_sin_.resize(static_cast<std::size_t>(m) * m);
    for (int j = 0; j < m; ++j)
        for (int k = 0; k < m; ++k) {
            const auto idx = static_cast<std::size_t>((static_cast<long long>(j) * k * leaf_stride) % table_n);
            // One row per sample j with k running along it, so the inner loop of power reads
            // consecutive entries.
            dft_cos_[static_cast<std::size_t>(j) * m + k] = cos_table[idx];
            dft_sin_[static_cast<std::size_t>(j) * m + k] = sin_table[idx];
        }
    for (int len = 2 * m; len <= n; len *= 2) {
        const int stride = table_n / len;
        for (int k = 0; k < len / 2; ++k) {
            level_cos_.push_back(cos_table[static_cast<std::size_t>(k * stride)]);
            // The sine is stored negated here but not in dft_sin_, which is why the leaves
            // subtract their sine term and the combinations use the usual complex product.
            level_sin_.push_back(-sin_table[static_cast<std::size_t>(k * stride)]);
        }
    }
}

// scratch needs 4n + m floats: two pairs of planes and one gathered leaf, so 1625 for n = 400. The
// output has n/2 + 1 values.
HARKWELL_FFT_KERNEL void MixedRadixPlan::power(const float * input, float * scratch, float * power) const {
    const int n = n_;
    const int m = leaf_;
    float * re = scratch;
    float * im = re + n;
    float * re2 = im + n;
    float * im2 = re2 + n;
    float * gathered = im2 + n;
    // Leaves: direct sums over j in order, all k at once.
    for (int b = 0; b < leaves_; ++b) {
        const int offset = leaf_offset_[static_cast<std::size_t>(b)];
        // For n = 12 there are 4 leaves of 3, and block 1 has offset 2, so it takes samples 2, 6
        // and 10.
        for (int j = 0; j < m; ++j) gathered[j] = input[offset + j * leaves_];
        float * __restrict out_re = re + static_cast<std::size_t>(b) * m;
        float * __restrict out_im = im + static_cast<std::size_t>(b) * m;
        for (int k = 0; k < m; ++k) out_re[k] = out_im[k] = 0.0f;
        for (int j = 0; j < m; ++j) {
            const float x = gathered[j];
            const float * __restrict c = dft_cos_.data() + static_cast<std::size_t>(j) * m;
            const float * __restrict s = dft_sin_.data() + static_cast<std::size_t>(j) * m;
            for (int k = 0; k < m; ++k) {
                out_re[k] += x * c[k];
                out_im[k] -= x * s[k];
            }
        }
    }
    // Radix-2 combinations up to n, as the recursion returns from its levels.
    for (int len = 2 * m; len <= n; len *= 2) {
        const int half = len / 2;
        // Shorter levels stored m + 2m + ... = half - m factors before these. With m = 25 and len
        // = 200 the offset is 75, after the 25 and 50 of the two levels below.
        const float * __restrict wc = level_cos_.data() + (half - m);
        const float * __restrict ws = level_sin_.data() + (half - m);
        for (int q = 0; q < n; q += len) {
            const float * __restrict er = re + q;
            const float * __restrict ei = im + q;
            const float * __restrict or_ = re + q + half;
            const float * __restrict oi = im + q + half;
            float * __restrict dr = re2 + q;
            float * __restrict di = im2 + q;
            for (int k = 0; k < half; ++k) {
                const float tre = or_[k] * wc[k] - oi[k] * ws[k];
                const float tim = or_[k] * ws[k] + oi[k] * wc[k];
                dr[k] = er[k] + tre;
                di[k] = ei[k] + tim;
                dr[k + half] = er[k] - tre;
                di[k + half] = ei[k] - tim;
            }
        }
        // A level reads one pair of planes and writes the other, so after the swap re and im hold
        // the newest result. An odd n runs no level and uses the leaf output directly.
        std::swap(re, re2);
        std::swap(im, im2);
    }
    // The input is real, so the bins above n/2 mirror those below and are left out.
    for (int k = 0; k <= n / 2; ++k) power[k] = re[k] * re[k] + im[k] * im[k];
}

}  // namespace harkwell::fft
