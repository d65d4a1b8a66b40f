#pragma once
// The CPU backend's block layouts the row kernels read, and what the paths of core/step_rows share. Internal to
// the row kernels.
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

// Q5_K's six-bit scales and minimums of a super-block in ggml's order: eight scales, then eight minimums.
inline void q5k_scales(const uint8_t * packed, uint32_t u[4]) {
    std::memcpy(u, packed, 12);
    u[3] = ((u[2] >> 4) & 0x0f0f0f0fu) | (((u[1] >> 6) & 0x03030303u) << 4);
    const uint32_t aux = u[1] & 0x3f3f3f3fu;
    u[1] = (u[2] & 0x0f0f0f0fu) | (((u[0] >> 6) & 0x03030303u) << 4);
    u[2] = aux;
    u[0] &= 0x3f3f3f3fu;
}

// Each path's kernel for a type, or null (no kernel for it, or this CPU cannot run the path).
const Kernel * avx512_kernel(ggml_type type);
const Kernel * avx_vnni_kernel(ggml_type type);
const Kernel * avx2_kernel(ggml_type type);

}  // namespace harkwell::step_rows
