// core/step_rows' AVX2 kernels (with FMA and F16C), for machines without AVX-512 or AVX-VNNI.
#include <immintrin.h>

#include <cstring>

#include "core/step/step_rows_blocks.h"

namespace harkwell::step_rows {
namespace {

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")
#define STEP_ROWS_VNNI 0
#define STEP_ROWS_GFNI 0
#include "core/step/step_rows_ymm.inc"
#undef STEP_ROWS_GFNI
#undef STEP_ROWS_VNNI
#pragma GCC pop_options

const Kernel kF16{GGML_TYPE_F16, "avx2", f16_bytes, f16_prepare, f16_rows};
const Kernel kQ8_0{GGML_TYPE_Q8_0, "avx2", q8_bytes, q8_prepare, q8_rows};
const Kernel kQ5_K{GGML_TYPE_Q5_K, "avx2", q5k::bytes, q5k::prepare, q5k::rows};
// Q6_K takes the q8k input preparation, where Q5_K has its own; an entry's functions must match,
// since rows reads the buffer its prepare wrote.
const Kernel kQ6_K{GGML_TYPE_Q6_K, "avx2", q8k_bytes, q8k_prepare, q6k_rows};

}  // namespace

const Kernel * avx2_kernel(ggml_type type) {
    static const bool runs = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                             __builtin_cpu_supports("f16c");
    if (!runs) return nullptr;
    switch (type) {
        case GGML_TYPE_F16: return &kF16;
        case GGML_TYPE_Q8_0: return &kQ8_0;
        case GGML_TYPE_Q5_K: return &kQ5_K;
        case GGML_TYPE_Q6_K: return &kQ6_K;
        default: return nullptr;
    }
}

}  // namespace harkwell::step_rows
