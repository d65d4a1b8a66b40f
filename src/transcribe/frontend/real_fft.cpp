#include "transcribe/frontend/real_fft.h"

#include <cmath>
#include <numbers>

namespace quorvel::transcribe {

RealFft::RealFft(std::size_t n) : n_(n), half_(n / 2) {
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) < half_) ++bits;
    bitrev_.resize(half_);
    for (std::size_t i = 0; i < half_; ++i) {
        std::size_t r = 0;
        for (std::size_t b = 0; b < bits; ++b)
            if (i & (std::size_t{1} << b)) r |= std::size_t{1} << (bits - 1 - b);
        bitrev_[i] = r;
    }
    // Twiddles are computed in double so that rounding does not build up across the stages.
    twiddles_.resize(half_ / 2);
    for (std::size_t k = 0; k < half_ / 2; ++k) {
        const double a = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(half_);
        twiddles_[k] = {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
    }
    split_.resize(half_ + 1);
    for (std::size_t k = 0; k <= half_; ++k) {
        const double a = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n_);
        split_[k] = {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
    }
}

void RealFft::complex_fft(std::span<std::complex<float>> data) const {
    const std::size_t m = half_;
    for (std::size_t i = 0; i < m; ++i)
        if (i < bitrev_[i]) std::swap(data[i], data[bitrev_[i]]);
    for (std::size_t len = 2; len <= m; len <<= 1) {
        const std::size_t step = m / len;
        const std::size_t h = len / 2;
        for (std::size_t start = 0; start < m; start += len) {
            auto * a = data.data() + start;
            auto * b = a + h;
            for (std::size_t k = 0; k < h; ++k) {
                const auto w = twiddles_[k * step];
                // Written out: std::complex multiplication carries NaN/inf checks we do not need.
                const float br = b[k].real() * w.real() - b[k].imag() * w.imag();
                const float bi = b[k].real() * w.imag() + b[k].imag() * w.real();
                const std::complex<float> t{br, bi};
                b[k] = a[k] - t;
                a[k] += t;
            }
        }
    }
}

void RealFft::forward(std::span<const float> in, std::span<std::complex<float>> out,
                      std::span<std::complex<float>> z) const {
    const std::size_t m = half_;
    // Pack even samples as real parts and odd samples as imaginary parts.
    for (std::size_t k = 0; k < m; ++k) z[k] = {in[2 * k], in[2 * k + 1]};
    complex_fft(z.first(m));

    out[0] = {z[0].real() + z[0].imag(), 0.0f};
    out[m] = {z[0].real() - z[0].imag(), 0.0f};
    for (std::size_t k = 1; k < m; ++k) {
        const auto a = z[k];
        const auto b = std::conj(z[m - k]);
        // Even part (a + b)/2, odd part (a - b)/(2i), recombined with the length-n twiddle.
        const std::complex<float> even{0.5f * (a.real() + b.real()), 0.5f * (a.imag() + b.imag())};
        const std::complex<float> odd{0.5f * (a.imag() - b.imag()), -0.5f * (a.real() - b.real())};
        const auto w = split_[k];
        out[k] = {even.real() + odd.real() * w.real() - odd.imag() * w.imag(),
                  even.imag() + odd.real() * w.imag() + odd.imag() * w.real()};
    }
}

}  // namespace quorvel::transcribe
