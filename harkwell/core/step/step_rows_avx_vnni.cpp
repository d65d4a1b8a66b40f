// core/step_rows' 256-bit VNNI kernels, twice: in AVX-VNNI's VEX form, and in the EVEX form of the same
// instructions for AVX-512 VNNI machines that lack AVX-VNNI (Zen 4, Ice Lake), so that those run and measure the
// path too. Same sums either way. The EVEX form's Q5_K kernel takes GFNI too (every such CPU but Cascade Lake has
// it; there the AVX2 path's kernel serves).
#include <immintrin.h>

#include <cstring>

#include "core/step/step_rows_blocks.h"

namespace harkwell::step_rows {
namespace {

#define STEP_ROWS_VNNI 1

namespace vex {
#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c,avxvnni")
#define STEP_ROWS_DPBUSD _mm256_dpbusd_avx_epi32
#define STEP_ROWS_DPWSSD _mm256_dpwssd_avx_epi32
#define STEP_ROWS_GFNI 0
#include "core/step/step_rows_ymm.inc"
#undef STEP_ROWS_DPBUSD
#undef STEP_ROWS_DPWSSD
#undef STEP_ROWS_GFNI
#pragma GCC pop_options

const Kernel kF16{GGML_TYPE_F16, "avxvnni", f16_bytes, f16_prepare, f16_rows};
const Kernel kQ8_0{GGML_TYPE_Q8_0, "avxvnni", q8_bytes, q8_prepare, q8_rows};
const Kernel kQ5_K{GGML_TYPE_Q5_K, "avxvnni", q5k::bytes, q5k::prepare, q5k::rows};
const Kernel kQ6_K{GGML_TYPE_Q6_K, "avxvnni", q8k_bytes, q8k_prepare, q6k_rows};
}  // namespace vex

namespace evex {
#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c,avx512f,avx512vl,avx512vnni,gfni")
#define STEP_ROWS_DPBUSD _mm256_dpbusd_epi32
#define STEP_ROWS_DPWSSD _mm256_dpwssd_epi32
#define STEP_ROWS_GFNI 1
#include "core/step/step_rows_ymm.inc"
#undef STEP_ROWS_DPBUSD
#undef STEP_ROWS_DPWSSD
#undef STEP_ROWS_GFNI
#pragma GCC pop_options

const Kernel kF16{GGML_TYPE_F16, "avxvnni-evex", f16_bytes, f16_prepare, f16_rows};
const Kernel kQ8_0{GGML_TYPE_Q8_0, "avxvnni-evex", q8_bytes, q8_prepare, q8_rows};
const Kernel kQ5_K{GGML_TYPE_Q5_K, "avxvnni-evex", q5k::bytes, q5k::prepare, q5k::rows};
const Kernel kQ6_K{GGML_TYPE_Q6_K, "avxvnni-evex", q8k_bytes, q8k_prepare, q6k_rows};
}  // namespace evex

#undef STEP_ROWS_VNNI

bool base_isa() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
}

}  // namespace

const Kernel * avx_vnni_kernel(ggml_type type) {
    static const int form = !base_isa()                          ? 0
                            : __builtin_cpu_supports("avxvnni")  ? 1
                            : __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni") ? 2
                                                                 : 0;
    if (form == 0) return nullptr;
    switch (type) {
        case GGML_TYPE_F16: return form == 1 ? &vex::kF16 : &evex::kF16;
        case GGML_TYPE_Q8_0: return form == 1 ? &vex::kQ8_0 : &evex::kQ8_0;
        case GGML_TYPE_Q5_K: {
            static const bool gfni = __builtin_cpu_supports("gfni");
            return form == 1 ? &vex::kQ5_K : gfni ? &evex::kQ5_K : nullptr;
        }
        case GGML_TYPE_Q6_K: return form == 1 ? &vex::kQ6_K : &evex::kQ6_K;
        default: return nullptr;
    }
}

}  // namespace harkwell::step_rows
