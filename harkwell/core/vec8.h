#pragma once
// Eight floats at a time with GCC's vector extensions, for kernels built as target clones: these helpers are
// inlined into each clone and take its instruction set.
#include <cstdint>
#include <cstring>

namespace harkwell::vec8 {

using F8 = float __attribute__((vector_size(32), aligned(4), may_alias));
using I8 = int32_t __attribute__((vector_size(32)));

// x becomes e^x (Cephes' expf polynomial): exactly 0 below the smallest normal result, capped near FLT_MAX
// above. In place, so that no vector crosses a call boundary whose ABI would depend on the clone.
__attribute__((always_inline)) inline void exp(F8 & x) {
    const I8 under = x < -87.33f;
    x = x > 88.37f ? F8{} + 88.37f : x;
    x = under ? F8{} - 87.33f : x;
    const F8 t = x * 1.44269504088896341f + 0.5f;
    I8 n = __builtin_convertvector(t, I8);
    n = n + (__builtin_convertvector(n, F8) > t);  // floor (true lanes are -1): the conversion truncates
    const F8 nf = __builtin_convertvector(n, F8);
    const F8 r = x - nf * 0.693359375f + nf * 2.12194440e-4f;
    F8 p = 1.9875691500e-4f * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    const I8 bits = (n + 127) << 23;
    F8 two_n;
    std::memcpy(&two_n, &bits, sizeof two_n);
    x = under ? F8{} : (p * r * r + r + 1.0f) * two_n;
}

// x becomes 1 / (1 + e^-x).
__attribute__((always_inline)) inline void sigmoid(F8 & x) {
    x = -x;
    exp(x);
    x = 1.0f / (1.0f + x);
}

}  // namespace harkwell::vec8
