/*
 * Runs the per-frame arithmetic of the front ends on eight frames at once, one frame to a vector
 * lane. Samples are windowed into interleaved order, power bins are summed into band energies, and
 * the energies become logarithms in place. The functions keep no state between calls, so workers
 * can run them side by side on their own buffers.
 */
#include "core/frontends/frontend_lanes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/cpu_clones.h"

#define HARKWELL_LANES_KERNEL HARKWELL_AVX2_CLONES

namespace harkwell::frontend {
namespace {

using F8 = float __attribute__((vector_size(32), aligned(4), may_alias));
using I8 = int32_t __attribute__((vector_size(32)));

}  // namespace

HARKWELL_LANES_KERNEL void band_sums8(const float * row, int first, int end, const float * power, float * energy) {
    const F8 * p = reinterpret_cast<const F8 *>(power);
    F8 e{};
    // row[k] weighs all eight lanes alike; an empty band, first == end, stores zeros.
    for (int k = first; k < end; ++k) e += p[k] * row[k];
    *reinterpret_cast<F8 *>(energy) = e;
}

HARKWELL_LANES_KERNEL void window8(const float * const * src, const float * window, int n, float * x) {
    F8 * v = reinterpret_cast<F8 *>(x);
    for (int i = 0; i < n; ++i)
        v[i] = F8{src[0][i], src[1][i], src[2][i], src[3][i], src[4][i], src[5][i], src[6][i], src[7][i]} * window[i];
}

// x = 2^e m with m in [sqrt(1/2), sqrt(2)), ln x = e ln 2 + ln m, ln m from Cephes' logf polynomial.
// Anything that is not a positive normal number after the floor goes through std::log.
HARKWELL_LANES_KERNEL void log_of(float * v, int n, LogKind kind, float value) {
    constexpr float kInvLn10 = 0.43429448190325182765f;
    const bool base10 = kind == LogKind::log10_floor;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        F8 x = *reinterpret_cast<const F8 *>(v + i);
        if (kind == LogKind::ln_plus) x = x + value;
        else x = x > value ? x : F8{} + value;
        I8 bits;
        std::memcpy(&bits, &x, sizeof bits);
        // For x = 8 the biased exponent 130 gives e = 4 and m = 0.5; that is below sqrt(1/2), so e
        // drops to 3 and m doubles to 1, leaving 0 for the polynomial and 3 ln 2 as the result.
        I8 e = ((bits >> 23) & 0xff) - 126;
        I8 mb = (bits & 0x807fffff) | 0x3f000000;  // mantissa in [0.5, 1)
        F8 m;
        std::memcpy(&m, &mb, sizeof m);
        const I8 low = m < 0.70710678118654752440f;
        e = e + low;  // low lanes are -1
        m = (low ? m + m : m) - 1.0f;
        const F8 z = m * m;
        F8 y = 7.0376836292e-2f * m - 1.1514610310e-1f;
        y = y * m + 1.1676998740e-1f;
        y = y * m - 1.2420140846e-1f;
        y = y * m + 1.4249322787e-1f;
        y = y * m - 1.6668057665e-1f;
        y = y * m + 2.0000714765e-1f;
        y = y * m - 2.4999993993e-1f;
        y = y * m + 3.3333331174e-1f;
        const F8 ef = __builtin_convertvector(e, F8);
        y = y * m * z - 2.12194440e-4f * ef - 0.5f * z;
        // ln 2 is split in two: 0.693359375 has so few bits that its product with ef is exact, and
        // the small remainder was taken off in y.
        F8 r = m + y + 0.693359375f * ef;
        if (base10) r = r * kInvLn10;
        // The negated comparison catches NaN as well as infinity.
        const I8 odd = (x < 1.17549435e-38f) | !(x <= 3.40282347e+38f);
        *reinterpret_cast<F8 *>(v + i) = r;
        // Recomputed from x, which already holds the floor or the offset, as v has been
        // overwritten.
        for (int k = 0; k < 8; ++k)
            if (odd[k]) v[i + k] = base10 ? std::log10(x[k]) : std::log(x[k]);
    }
    // The last n % 8 values: for n = 20, four.
    for (; i < n; ++i) {
        switch (kind) {
        case LogKind::log10_floor: v[i] = std::log10(std::max(v[i], value)); break;
        case LogKind::ln_plus: v[i] = std::log(v[i] + value); break;
        case LogKind::ln_floor: v[i] = std::log(std::max(v[i], value)); break;
        }
    }
}

}  // namespace harkwell::frontend
