// core/step_rows' AVX-512 kernels (with VNNI).
#include <immintrin.h>

#include <cstring>

#include "core/step/step_rows_blocks.h"

// GCC 12's AVX-512 intrinsics start some vectors from an undefined value and then warn that it is used.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace harkwell::step_rows {
namespace {

#define STEP_ROWS_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,avx2,fma,f16c")))
#define STEP_ROWS_INLINE __attribute__((always_inline)) inline

bool has_isa() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
}

// ---- F16 ----
// ggml's AVX-512 sum: four 16-lane FMA chains over each 64 values, added pairwise, then across lanes; the values
// past the last 64 one by one in double. The input's halves are converted once here instead of for every row.

// Inline, where ggml_fp16_to_fp32 is a call that spills every vector register around it.
STEP_ROWS_AVX512 STEP_ROWS_INLINE float half_to_float(ggml_fp16_t h) { return _cvtsh_ss(h); }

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
        for (int64_t i = full; i < n; ++i) sum += static_cast<double>(half_to_float(x[i]) * y[i]);
        out[r] = static_cast<float>(sum);
    }
}

// ---- Q8_0 ----
// ggml's AVX2 sum (its AVX-512 build runs the same): per block of 32, the eight 4-value integer sums times the product of the two scales added into
// eight float lanes by one FMA, block after block, then the lanes summed. Every row is one chain of dependent
// FMAs, so rows go two to a 16-lane vector, four such pairs at once. The integer sums come from unsigned-by-signed
// products of the weights shifted by 128, started at -128 times the input's 4-value sums (exact).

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
                                                float * const * out, size_t ahead = 0) {
    const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
    __m512 acc[P];
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) acc[p] = _mm512_setzero_ps();
    for (int64_t b = 0; b < nb; ++b) {
        const __m512i yq = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(y.qs + b * 32)));
        const __m512i start = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(y.start + b * 8)));
        const __m512 yd = _mm512_set1_ps(y.d[b]);
        if (ahead != 0 && (b & 1) == 0) {
#pragma GCC unroll 8
            for (int k = 0; k < 2 * P; ++k) __builtin_prefetch(rows[k] + ahead + b * sizeof(Q8Block), 0, 1);
        }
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
        acc = _mm256_fmadd_ps(_mm256_set1_ps(half_to_float(x[b].d) * y.d[b]), _mm256_cvtepi32_ps(sums), acc);
    }
    return lanes_sum(acc);
}

// Eight rows at a time, each of the eight walking its own run of consecutive rows: eight streams the hardware's
// prefetch follows, where eight neighbouring rows would be eight short ones. Each stream also asks for its row
// four ahead into the outer caches, since a worker's runs are too short for the hardware to reach full speed on
// them (a full-size Q8_0 step 9% faster; a prefetch never faults, so the rows past the weight's end are harmless).
constexpr size_t kAheadRows = 4;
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
        q8_pairs<4>(rows, nb, y, outs, kAheadRows * stride);
    }
    int64_t r = 8 * run;
    for (; r + 2 <= n_rows; r += 2) {
        const char * rows[2] = {w + static_cast<size_t>(r) * stride, w + static_cast<size_t>(r + 1) * stride};
        float * outs[2] = {out + r, out + r + 1};
        q8_pairs<1>(rows, nb, y, outs);
    }
    if (r < n_rows) out[r] = q8_row(w + static_cast<size_t>(r) * stride, nb, y);
}

// ---- K-quants against Q8_K inputs (Q5_K, Q6_K) ----
// ggml's AVX2 sums: per super-block of 256, eight integer lanes, each the scaled 4-value sums of its bytes of
// every 32-value group, converted and added into eight float lanes by one FMA with the super-block's scale; Q5_K
// also adds its minimums' part into one float by an FMA a super-block. A super-block is long enough to keep one
// row busy, so rows go one at a time; Q6_K's two groups of 32 share a 64-byte vector.

// 32 words from the eight in the 128-bit lanes of v (all four the same): lane i of the result all word w[i].
// In-lane byte shuffles, cheaper than a shuffle across lanes.
STEP_ROWS_AVX512 STEP_ROWS_INLINE __m512i spread(__m512i v, int w0, int w1, int w2, int w3) {
    const __m512i ctrl = _mm512_set_epi16(
        static_cast<short>((2 * w3 + 1) << 8 | 2 * w3), static_cast<short>((2 * w3 + 1) << 8 | 2 * w3),
        static_cast<short>((2 * w3 + 1) << 8 | 2 * w3), static_cast<short>((2 * w3 + 1) << 8 | 2 * w3),
        static_cast<short>((2 * w3 + 1) << 8 | 2 * w3), static_cast<short>((2 * w3 + 1) << 8 | 2 * w3),
        static_cast<short>((2 * w3 + 1) << 8 | 2 * w3), static_cast<short>((2 * w3 + 1) << 8 | 2 * w3),
        static_cast<short>((2 * w2 + 1) << 8 | 2 * w2), static_cast<short>((2 * w2 + 1) << 8 | 2 * w2),
        static_cast<short>((2 * w2 + 1) << 8 | 2 * w2), static_cast<short>((2 * w2 + 1) << 8 | 2 * w2),
        static_cast<short>((2 * w2 + 1) << 8 | 2 * w2), static_cast<short>((2 * w2 + 1) << 8 | 2 * w2),
        static_cast<short>((2 * w2 + 1) << 8 | 2 * w2), static_cast<short>((2 * w2 + 1) << 8 | 2 * w2),
        static_cast<short>((2 * w1 + 1) << 8 | 2 * w1), static_cast<short>((2 * w1 + 1) << 8 | 2 * w1),
        static_cast<short>((2 * w1 + 1) << 8 | 2 * w1), static_cast<short>((2 * w1 + 1) << 8 | 2 * w1),
        static_cast<short>((2 * w1 + 1) << 8 | 2 * w1), static_cast<short>((2 * w1 + 1) << 8 | 2 * w1),
        static_cast<short>((2 * w1 + 1) << 8 | 2 * w1), static_cast<short>((2 * w1 + 1) << 8 | 2 * w1),
        static_cast<short>((2 * w0 + 1) << 8 | 2 * w0), static_cast<short>((2 * w0 + 1) << 8 | 2 * w0),
        static_cast<short>((2 * w0 + 1) << 8 | 2 * w0), static_cast<short>((2 * w0 + 1) << 8 | 2 * w0),
        static_cast<short>((2 * w0 + 1) << 8 | 2 * w0), static_cast<short>((2 * w0 + 1) << 8 | 2 * w0),
        static_cast<short>((2 * w0 + 1) << 8 | 2 * w0), static_cast<short>((2 * w0 + 1) << 8 | 2 * w0));
    return _mm512_shuffle_epi8(v, ctrl);
}

// 64 bytes: a in the low half, b in the high one; and the same for 32 words.
STEP_ROWS_AVX512 STEP_ROWS_INLINE __m512i halves(char a, char b) {
    return _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_set1_epi8(a)), _mm256_set1_epi8(b), 1);
}
STEP_ROWS_AVX512 STEP_ROWS_INLINE __m512i word_halves(short a, short b) {
    return _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_set1_epi16(a)), _mm256_set1_epi16(b), 1);
}

// The eight lanes of a row's 16-lane integer sums: lane l and lane 8 + l.
STEP_ROWS_AVX512 STEP_ROWS_INLINE __m256i fold(__m512i v) {
    return _mm256_add_epi32(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
}

// Q5_K: the 256-bit kernel, one group a vector (a 512-bit vector of two would cost as much on a CPU that splits it,
// and need its halves folded), with GFNI and AVX-512VL's forms (without GFNI, the AVX2 path's kernel serves).
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,avx2,fma,f16c,gfni")
#define STEP_ROWS_VNNI 1
#define STEP_ROWS_GFNI 1
#define STEP_ROWS_DPWSSD _mm256_dpwssd_epi32
#include "core/step/step_rows_q5k.inc"
#undef STEP_ROWS_DPWSSD
#undef STEP_ROWS_GFNI
#undef STEP_ROWS_VNNI
#pragma GCC pop_options

STEP_ROWS_AVX512 void q6k_rows(const char * w, size_t stride, int64_t n_rows, int64_t n, const void * prepared,
                               float * out) {
    const auto * y = static_cast<const Q8KBlock *>(prepared);
    const int64_t nb = n / 256;
    const __m512i low4 = _mm512_set1_epi8(0x0f);
    // The high bits of groups 0 and 1 (low half, high half) and of groups 2 and 3, moved to bits 4-5.
    const __m512i mask01 = halves(3, 12), mask23 = halves(48, static_cast<char>(-64));
    const __m512i shift01 = word_halves(4, 2), shift23 = word_halves(0, 2);
    for (int64_t r = 0; r < n_rows; ++r, w += stride) {
        const auto * x = reinterpret_cast<const Q6KBlock *>(w);
        __m256 acc = _mm256_setzero_ps();
        for (int64_t i = 0; i < nb; ++i) {
            const __m128 d = _mm_mul_ss(_mm_set_ss(y[i].d), _mm_set_ss(half_to_float(x[i].d)));
            const __m256i sc = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(x[i].scales)));
            const __m256i offset = _mm256_slli_epi32(
                _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(y[i].bsums)), sc), 5);
            const __m512i low_words = _mm512_broadcast_i32x4(_mm256_castsi256_si128(sc));
            const __m512i high_words = _mm512_broadcast_i32x4(_mm256_extracti128_si256(sc, 1));
            __m512i sums = _mm512_setzero_si512();
#pragma GCC unroll 2
            for (int j = 0; j < 2; ++j) {
                const __m512i lo = _mm512_loadu_si512(x[i].ql + 64 * j);
                const __m512i hi = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(x[i].qh + 32 * j)));
                // (a & b) | c in one instruction
                const __m512i q01 = _mm512_ternarylogic_epi32(lo, low4, _mm512_sllv_epi16(_mm512_and_si512(hi, mask01), shift01), 0xea);
                const __m512i q23 = _mm512_ternarylogic_epi32(_mm512_srli_epi16(lo, 4), low4,
                                                              _mm512_srlv_epi16(_mm512_and_si512(hi, mask23), shift23), 0xea);
                const __m512i p01 = _mm512_maddubs_epi16(q01, _mm512_loadu_si512(y[i].qs + 128 * j));
                const __m512i p23 = _mm512_maddubs_epi16(q23, _mm512_loadu_si512(y[i].qs + 128 * j + 64));
                const __m512i words = j == 0 ? low_words : high_words;
                sums = _mm512_dpwssd_epi32(sums, p01, spread(words, 0, 1, 2, 3));
                sums = _mm512_dpwssd_epi32(sums, p23, spread(words, 4, 5, 6, 7));
            }
            const __m256i total = _mm256_sub_epi32(fold(sums), offset);
            acc = _mm256_fmadd_ps(_mm256_broadcastss_ps(d), _mm256_cvtepi32_ps(total), acc);
        }
        out[r] = lanes_sum(acc);
    }
}

const Kernel kF16{GGML_TYPE_F16, "avx512", f16_bytes, f16_prepare, f16_rows};
const Kernel kQ8_0{GGML_TYPE_Q8_0, "avx512", q8_bytes, q8_prepare, q8_rows};
const Kernel kQ5_K{GGML_TYPE_Q5_K, "avx512", q5k::bytes, q5k::prepare, q5k::rows};
const Kernel kQ6_K{GGML_TYPE_Q6_K, "avx512", q8k_bytes, q8k_prepare, q6k_rows};

}  // namespace

const Kernel * avx512_kernel(ggml_type type) {
    if (!has_isa()) return nullptr;
    switch (type) {
        case GGML_TYPE_F16: return &kF16;
        case GGML_TYPE_Q8_0: return &kQ8_0;
        case GGML_TYPE_Q5_K: {
            static const bool gfni = __builtin_cpu_supports("gfni");
            return gfni ? &kQ5_K : nullptr;
        }
        case GGML_TYPE_Q6_K: return &kQ6_K;
        default: return nullptr;
    }
}

#undef STEP_ROWS_AVX512
#undef STEP_ROWS_INLINE

}  // namespace harkwell::step_rows

#pragma GCC diagnostic pop
