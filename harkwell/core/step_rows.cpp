#include "core/step_rows.h"

#include <immintrin.h>

#include <atomic>
#include <cstring>
#include <random>
#include <vector>

#include "ggml-cpu.h"

// GCC 12's AVX-512 intrinsics start some vectors from an undefined value and then warn that it may be used.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace harkwell::step_rows {
namespace {

#define STEP_ROWS_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,avx2,fma,f16c")))
#define STEP_ROWS_INLINE __attribute__((always_inline)) inline

std::atomic<bool> g_enabled{true};

bool has_isa() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
}

// ---- F16 ----
// ggml's AVX-512 sum: four 16-lane FMA chains over each 64 values, added pairwise, then across lanes; the values
// past the last 64 one by one in double. The input's halves are converted once here instead of for every row.

size_t f16_bytes(int64_t n) { return static_cast<size_t>(n) * sizeof(float); }

void f16_prepare(const void * converted, int64_t n, void * prepared) {
    ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t *>(converted), static_cast<float *>(prepared), n);
}

STEP_ROWS_AVX512 STEP_ROWS_INLINE __m512 half16(const ggml_fp16_t * x) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(x)));
}

STEP_ROWS_AVX512 void f16_rows(const char * w, size_t stride, int64_t n_rows, int64_t n, const void * prepared,
                               float * out) {
    const auto * y = static_cast<const float *>(prepared);
    const int64_t full = n & ~int64_t{63};
    for (int64_t r = 0; r < n_rows; ++r, w += stride) {
        const auto * x = reinterpret_cast<const ggml_fp16_t *>(w);
        __m512 s0 = _mm512_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
        for (int64_t i = 0; i < full; i += 64) {
            s0 = _mm512_fmadd_ps(half16(x + i), _mm512_loadu_ps(y + i), s0);
            s1 = _mm512_fmadd_ps(half16(x + i + 16), _mm512_loadu_ps(y + i + 16), s1);
            s2 = _mm512_fmadd_ps(half16(x + i + 32), _mm512_loadu_ps(y + i + 32), s2);
            s3 = _mm512_fmadd_ps(half16(x + i + 48), _mm512_loadu_ps(y + i + 48), s3);
        }
        s0 = _mm512_add_ps(s0, s2);
        s1 = _mm512_add_ps(s1, s3);
        double sum = _mm512_reduce_add_ps(_mm512_add_ps(s0, s1));
        for (int64_t i = full; i < n; ++i) sum += static_cast<double>(ggml_fp16_to_fp32(x[i]) * y[i]);
        out[r] = static_cast<float>(sum);
    }
}

// ---- Q8_0 ----
// ggml's AVX2 sum: per block of 32, the eight 4-value integer sums times the product of the two scales added into
// eight float lanes by one FMA, block after block, then the lanes summed. Every row is one chain of dependent
// FMAs, so rows go two to a 16-lane vector, four such pairs at once. The integer sums come from unsigned-by-signed
// products of the weights shifted by 128, started at -128 times the input's 4-value sums (exact).

struct Q8Input {
    const int8_t * qs;      // [blocks][32]
    const int32_t * start;  // [blocks][8]: -128 * the input's 4-value sums
    const float * d;        // [blocks]
};

struct Q8Block {
    ggml_fp16_t d;
    int8_t qs[32];
};
static_assert(sizeof(Q8Block) == 34, "block_q8_0");

size_t q8_bytes(int64_t n) { return static_cast<size_t>(n / 32) * (32 + 32 + 4); }

Q8Input q8_input(const void * prepared, int64_t n) {
    const auto * bytes = static_cast<const char *>(prepared);
    const int64_t nb = n / 32;
    return {reinterpret_cast<const int8_t *>(bytes), reinterpret_cast<const int32_t *>(bytes + nb * 32),
            reinterpret_cast<const float *>(bytes + nb * 64)};
}

void q8_prepare(const void * converted, int64_t n, void * prepared) {
    const auto * y = static_cast<const Q8Block *>(converted);
    auto * bytes = static_cast<char *>(prepared);
    const int64_t nb = n / 32;
    auto * qs = reinterpret_cast<int8_t *>(bytes);
    auto * start = reinterpret_cast<int32_t *>(bytes + nb * 32);
    auto * d = reinterpret_cast<float *>(bytes + nb * 64);
    for (int64_t b = 0; b < nb; ++b) {
        std::memcpy(qs + b * 32, y[b].qs, 32);
        for (int l = 0; l < 8; ++l)
            start[b * 8 + l] = -128 * (y[b].qs[4 * l] + y[b].qs[4 * l + 1] + y[b].qs[4 * l + 2] + y[b].qs[4 * l + 3]);
        d[b] = ggml_fp16_to_fp32(y[b].d);
    }
}

STEP_ROWS_AVX512 STEP_ROWS_INLINE float lanes_sum(__m256 x) {  // ggml's hsum_float_8
    __m128 res = _mm256_extractf128_ps(x, 1);
    res = _mm_add_ps(res, _mm256_castps256_ps128(x));
    res = _mm_add_ps(res, _mm_movehl_ps(res, res));
    res = _mm_add_ss(res, _mm_movehdup_ps(res));
    return _mm_cvtss_f32(res);
}

// P pairs of rows, rows[2p] and rows[2p + 1] in the low and high halves.
template <int P>
STEP_ROWS_AVX512 STEP_ROWS_INLINE void q8_pairs(const char * const * rows, int64_t nb, const Q8Input & y,
                                                float * const * out) {
    const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
    __m512 acc[P];
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) acc[p] = _mm512_setzero_ps();
    for (int64_t b = 0; b < nb; ++b) {
        const __m512i yq = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(y.qs + b * 32)));
        const __m512i start = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(y.start + b * 8)));
        const __m512 yd = _mm512_set1_ps(y.d[b]);
#pragma GCC unroll 4
        for (int p = 0; p < P; ++p) {
            const Q8Block * lo = reinterpret_cast<const Q8Block *>(rows[2 * p]) + b;
            const Q8Block * hi = reinterpret_cast<const Q8Block *>(rows[2 * p + 1]) + b;
            __m512i x = _mm512_inserti64x4(
                _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(lo->qs))),
                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(hi->qs)), 1);
            const __m512i sums = _mm512_dpbusd_epi32(start, _mm512_xor_si512(x, flip), yq);
            const __m256i dd = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_set1_epi16(static_cast<short>(lo->d))),
                                                       _mm_set1_epi16(static_cast<short>(hi->d)), 1);
            acc[p] = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_cvtph_ps(dd), yd), _mm512_cvtepi32_ps(sums), acc[p]);
        }
    }
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) {
        *out[2 * p] = lanes_sum(_mm512_castps512_ps256(acc[p]));
        *out[2 * p + 1] = lanes_sum(_mm512_extractf32x8_ps(acc[p], 1));
    }
}

STEP_ROWS_AVX512 STEP_ROWS_INLINE float q8_row(const char * row, int64_t nb, const Q8Input & y) {
    const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
    const auto * x = reinterpret_cast<const Q8Block *>(row);
    __m256 acc = _mm256_setzero_ps();
    for (int64_t b = 0; b < nb; ++b) {
        const __m256i q = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(x[b].qs)), flip);
        const __m256i sums = _mm256_dpbusd_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(y.start + b * 8)),
                                                 q, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(y.qs + b * 32)));
        acc = _mm256_fmadd_ps(_mm256_set1_ps(ggml_fp16_to_fp32(x[b].d) * y.d[b]), _mm256_cvtepi32_ps(sums), acc);
    }
    return lanes_sum(acc);
}

// Eight rows at a time, each of the eight walking its own run of consecutive rows: eight streams the hardware's
// prefetch follows, where eight neighbouring rows would be eight short ones.
STEP_ROWS_AVX512 void q8_rows(const char * w, size_t stride, int64_t n_rows, int64_t n, const void * prepared,
                              float * out) {
    const Q8Input y = q8_input(prepared, n);
    const int64_t nb = n / 32, run = n_rows / 8;
    for (int64_t i = 0; i < run; ++i) {
        const char * rows[8];
        float * outs[8];
        for (int k = 0; k < 8; ++k) {
            rows[k] = w + static_cast<size_t>(k * run + i) * stride;
            outs[k] = out + k * run + i;
        }
        q8_pairs<4>(rows, nb, y, outs);
    }
    int64_t r = 8 * run;
    for (; r + 2 <= n_rows; r += 2) {
        const char * rows[2] = {w + static_cast<size_t>(r) * stride, w + static_cast<size_t>(r + 1) * stride};
        float * outs[2] = {out + r, out + r + 1};
        q8_pairs<1>(rows, nb, y, outs);
    }
    if (r < n_rows) out[r] = q8_row(w + static_cast<size_t>(r) * stride, nb, y);
}

const Kernel kF16{GGML_TYPE_F16, f16_bytes, f16_prepare, f16_rows};
const Kernel kQ8_0{GGML_TYPE_Q8_0, q8_bytes, q8_prepare, q8_rows};

// Whether k gives exactly ggml's sums on this machine: random rows of a few lengths (with and without a tail
// past the kernels' blocks) and counts (every grouping the kernel has).
bool reproduces(const Kernel & k) {
    const auto * traits = ggml_get_type_traits_cpu(k.type);
    if (traits == nullptr || traits->vec_dot == nullptr) return false;
    const auto * input_traits = ggml_get_type_traits_cpu(traits->vec_dot_type);
    if (input_traits == nullptr || input_traits->from_float == nullptr) return false;
    std::mt19937 rng(5);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    const int64_t block = ggml_blck_size(k.type);
    for (const int64_t n : {block * 8, block * 40, block * 41 + (block == 1 ? 37 : 0)}) {
        constexpr int64_t kRows = 19;
        std::vector<float> values(static_cast<size_t>(n * kRows)), x(static_cast<size_t>(n));
        for (float & v : values) v = 0.05f * nd(rng);
        for (float & v : x) v = nd(rng);
        const size_t stride = ggml_row_size(k.type, n);
        std::vector<char> w(stride * kRows), converted(ggml_row_size(traits->vec_dot_type, n));
        std::vector<char> prepared(k.prepared_bytes(n) + 64);
        ggml_quantize_chunk(k.type, values.data(), w.data(), 0, kRows, n, nullptr);
        input_traits->from_float(x.data(), converted.data(), n);
        k.prepare(converted.data(), n, prepared.data());
        std::vector<float> ours(kRows), theirs(kRows);
        k.rows(w.data(), stride, kRows, n, prepared.data(), ours.data());
        for (int64_t r = 0; r < kRows; ++r)
            traits->vec_dot(static_cast<int>(n), &theirs[r], 0, w.data() + r * stride, 0, converted.data(), 0, 1);
        if (std::memcmp(ours.data(), theirs.data(), sizeof(float) * kRows) != 0) return false;
    }
    return true;
}

const Kernel * checked(const Kernel & k) { return has_isa() && reproduces(k) ? &k : nullptr; }

}  // namespace

const Kernel * kernel_for(ggml_type type) {
    if (!g_enabled.load(std::memory_order_relaxed)) return nullptr;
    switch (type) {
        case GGML_TYPE_F16: {
            static const Kernel * const k = checked(kF16);
            return k;
        }
        case GGML_TYPE_Q8_0: {
            static const Kernel * const k = checked(kQ8_0);
            return k;
        }
        default: return nullptr;
    }
}

void set_enabled(bool enabled) { g_enabled.store(enabled, std::memory_order_relaxed); }

#undef STEP_ROWS_AVX512
#undef STEP_ROWS_INLINE

}  // namespace harkwell::step_rows

#pragma GCC diagnostic pop
