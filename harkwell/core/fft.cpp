#include "core/fft.h"

#include <cmath>
#include <numbers>

namespace harkwell::fft {
namespace {

using cd = std::complex<double>;

int log2_of(int n) {
    int bits = 0;
    while ((1 << bits) < n) ++bits;
    return bits;
}

}  // namespace

RealFftPlan::RealFftPlan(int n) : n_(n) {
    const int half = n / 2;
    const int bits = log2_of(half);
    bit_reverse_.resize(static_cast<std::size_t>(half));
    for (int i = 0; i < half; ++i) {
        int r = 0;
        for (int b = 0; b < bits; ++b)
            if (i & (1 << b)) r |= 1 << (bits - 1 - b);
        bit_reverse_[static_cast<std::size_t>(i)] = r;
    }
    w_half_.resize(static_cast<std::size_t>(std::max(half / 2, 1)));
    for (int k = 0; k < static_cast<int>(w_half_.size()); ++k)
        w_half_[static_cast<std::size_t>(k)] = std::polar(1.0, -2.0 * std::numbers::pi * k / half);
    w_full_.resize(static_cast<std::size_t>(half + 1));
    for (int k = 0; k <= half; ++k) w_full_[static_cast<std::size_t>(k)] = std::polar(1.0, -2.0 * std::numbers::pi * k / n);
}

void RealFftPlan::power(const double * input, double * scratch, float * power) const {
    const int half = n_ / 2;
    // Even samples as real parts and odd samples as imaginary parts of n/2 complex points.
    auto * z = reinterpret_cast<cd *>(scratch);
    for (int i = 0; i < half; ++i) {
        const int j = bit_reverse_[static_cast<std::size_t>(i)];
        z[j] = cd(input[2 * i], input[2 * i + 1]);
    }
    for (int len = 2; len <= half; len <<= 1) {
        const int step = half / len;
        const int h = len / 2;
        for (int start = 0; start < half; start += len) {
            for (int k = 0; k < h; ++k) {
                const cd t = w_half_[static_cast<std::size_t>(k * step)] * z[start + k + h];
                const cd u = z[start + k];
                z[start + k] = u + t;
                z[start + k + h] = u - t;
            }
        }
    }
    // Untangle the two real transforms: X_k = E_k + e^(-2 pi i k/n) O_k.
    for (int k = 0; k <= half; ++k) {
        const cd a = z[k == half ? 0 : k];
        const cd b = std::conj(z[k == 0 ? 0 : half - k]);
        const cd even = 0.5 * (a + b);
        const cd odd = cd(0.0, -0.5) * (a - b);
        const cd x = even + w_full_[static_cast<std::size_t>(k)] * odd;
        power[k] = static_cast<float>(std::norm(x));
    }
}

void radix2_inplace(std::complex<double> * data, int n) {
    for (int i = 1, j = 0; i < n; ++i) {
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
                w *= step;
            }
        }
    }
}

void mixed_radix_fft_f32(float * x, int n, const float * cos_table, const float * sin_table, int table_n, float * out) {
    if (n == 1) {
        out[0] = x[0];
        out[1] = 0.0f;
        return;
    }
    const int stride = table_n / n;
    if (n % 2 == 1) {
        for (int k = 0; k < n; ++k) {
            float re = 0.0f;
            float im = 0.0f;
            for (int j = 0; j < n; ++j) {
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
