#pragma once
// The CPU backend's block layouts the row kernels read, and what the paths of core/step_rows share. Internal to
// the row kernels.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "core/step/step_rows.h"
#include "ggml.h"

namespace harkwell::step_rows {

struct Q8Block {
    ggml_fp16_t d;
    int8_t qs[32];
};
static_assert(sizeof(Q8Block) == 34, "block_q8_0");

struct Q8KBlock {
    float d;
    int8_t qs[256];
    int16_t bsums[16];
};
static_assert(sizeof(Q8KBlock) == 292, "block_q8_K");

struct Q5KBlock {
    ggml_fp16_t d, dmin;
    uint8_t scales[12];
    uint8_t qh[32];
    uint8_t qs[128];
};
static_assert(sizeof(Q5KBlock) == 176, "block_q5_K");

struct Q6KBlock {
    uint8_t ql[128];
    uint8_t qh[64];
    int8_t scales[16];
    ggml_fp16_t d;
};
static_assert(sizeof(Q6KBlock) == 210, "block_q6_K");

// F16: the input's halves as floats, converted once instead of for every row.
size_t f16_bytes(int64_t n);
void f16_prepare(const void * converted, int64_t n, void * prepared);

// Q8_0: the input's values, -128 times each run of four of them (what the VNNI kernels' unsigned-by-signed
// products of the weights shifted by 128 start from), the values' magnitudes (the AVX2 kernel's unsigned side)
// and the block scales as floats.
struct Q8Input {
    const int8_t * qs;      // [blocks][32]
    const int32_t * start;  // [blocks][8]
    const uint8_t * abs;    // [blocks][32]
    const float * d;        // [blocks]
};
size_t q8_bytes(int64_t n);
void q8_prepare(const void * converted, int64_t n, void * prepared);
Q8Input q8_input(const void * prepared, int64_t n);

// Q8_K as ggml converts it.
size_t q8k_bytes(int64_t n);
void q8k_prepare(const void * converted, int64_t n, void * prepared);

// Q5_K's six-bit scales and minimums of a super-block in ggml's order: eight scales, then eight minimums, one a
// byte. With vector shuffles, a dozen instructions where the scalar form took two dozen and a trip through the
// general registers.
__attribute__((target("avx2"), always_inline)) inline __m128i q5k_scales(const uint8_t * packed) {
    // bytes 0-11 the packed fields (the four after them, the first of the high bits, are left out by the shuffles)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(packed));
    // scales 0-3 and minimums 0-3: the low six bits of bytes 0-7; scales 4-7 and minimums 4-7: the low and high
    // nibbles of bytes 8-11 under the top two bits of bytes 0-3 and 4-7
    const __m128i t = _mm_shuffle_epi8(v, _mm_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 8, 9, 10, 11));
    const __m128i low = _mm_and_si128(t, _mm_setr_epi8(63, 63, 63, 63, 15, 15, 15, 15, 63, 63, 63, 63, 0, 0, 0, 0));
    const __m128i high =
        _mm_and_si128(_mm_srli_epi16(t, 4), _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 15, 15, 15, 15));
    const __m128i top = _mm_and_si128(_mm_srli_epi16(_mm_shuffle_epi32(v, 0x40), 2),
                                      _mm_setr_epi8(0, 0, 0, 0, 48, 48, 48, 48, 0, 0, 0, 0, 48, 48, 48, 48));
    return _mm_or_si128(_mm_or_si128(low, high), top);
}

// Each path's kernel for a type, or null (no kernel for it, or this CPU cannot run the path).
const Kernel * avx512_kernel(ggml_type type);
const Kernel * avx_vnni_kernel(ggml_type type);
const Kernel * avx2_kernel(ggml_type type);

}  // namespace harkwell::step_rows
