#include "core/step/step_attention.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdlib>

#include "core/vec8.h"
#include "ggml-backend.h"

namespace harkwell::step_attention {
namespace {

// The rows a step reads go out in up to this many pieces (of kPieceRows rows on average) to whichever worker
// asks next: a preempted worker then holds up only the piece it took. The split depends on the rows alone, so
// the result does not depend on the worker count. Bounds the scratch.
constexpr int kMaxPieces = 16;
constexpr int kPieceRows = 32;
constexpr int kBlock = 32;          // most cache rows the plain path converts and scores together
constexpr int kBlockFloats = 8192;  // a block of rows in F32 (32 KB: stays in the first-level cache)
constexpr int kMaxSeq = 64;         // sequences of a batched step
constexpr int kMaxHeads = 64;       // query heads

// ---- the plain path: blocks of rows converted to F32, then scored and summed ----

// dst [n][width] = rows src, src + stride, ... of F16 or F32.
void rows_to_f32_plain(const char * src, size_t stride, int n, int width, bool f16, float * dst) {
    for (int r = 0; r < n; ++r, src += stride, dst += width) {
        if (f16) {
            const auto * h = reinterpret_cast<const ggml_fp16_t *>(src);
            for (int d = 0; d < width; ++d) dst[d] = ggml_fp16_to_fp32(h[d]);
        } else {
            std::memcpy(dst, src, sizeof(float) * static_cast<size_t>(width));
        }
    }
}

// out [g][r] (g-stride kBlock) = q_g . k_r, k_r = k + r * stride.
void scores_plain(const float * k, int n, int hd, int stride, const float * q, int groups, float * out) {
    for (int g = 0; g < groups; ++g)
        for (int r = 0; r < n; ++r) {
            float s = 0.0f;
            for (int d = 0; d < hd; ++d) s += q[g * hd + d] * k[r * stride + d];
            out[g * kBlock + r] = s;
        }
}

// acc [g][hd] += sum_r p [g][r] v_r, v_r = v + r * stride.
void accumulate_plain(const float * v, int n, int hd, int stride, const float * p, int groups, float * acc) {
    for (int g = 0; g < groups; ++g)
        for (int r = 0; r < n; ++r) {
            const float w = p[g * kBlock + r];
            for (int d = 0; d < hd; ++d) acc[g * hd + d] += w * v[r * stride + d];
        }
}

// A head's running softmax meeting a block whose largest score is top: false when top is -inf (every row of
// the block masked), else the max, sum and sums rescaled when top is larger.
inline bool rescale(float top, int hd, float & m, float & sum, float * acc) {
    if (top == -INFINITY) return false;
    if (top > m) {
        const float f = std::exp(m - top);  // 0 on the first rows seen
        for (int d = 0; d < hd; ++d) acc[d] *= f;
        sum *= f;
        m = top;
    }
    return true;
}

// Per head i: s [i][0..n) scaled, the mask added, then the weights e^(s - m_i) of the running softmax, whose
// max m_i, sum and acc [i][hd] are rescaled when a larger score comes. False when every row is masked.
bool weigh_plain(float * s, int n, const float * bias, float scale, int nh, int hd, float * m, float * sum,
                 float * acc) {
    bool any = false;
    for (int i = 0; i < nh; ++i) {
        float * si = s + i * kBlock;
        float top = -INFINITY;
        for (int j = 0; j < n; ++j) {
            si[j] = si[j] * scale + bias[j];
            top = std::max(top, si[j]);
        }
        if (!rescale(top, hd, m[i], sum[i], acc + i * hd)) {
            std::fill(si, si + n, 0.0f);
            continue;
        }
        any = true;
        for (int j = 0; j < n; ++j) {
            si[j] = std::exp(si[j] - m[i]);
            sum[i] += si[j];
        }
    }
    return any;
}

struct Geometry {
    int hd, n_keys, n_kv_heads, n_heads, groups, n_seq;
};

Geometry geometry_of(const Operands & o) {
    const int nkv = static_cast<int>(o.k->ne[2]);
    return {o.hd, static_cast<int>(o.k->ne[1]), nkv, o.n_heads, o.n_heads / nkv, o.n_seq};
}

// ---- the vector path (AVX2): cache rows read straight from the cache, converted in registers ----

#define STEP_ATTN_AVX2 __attribute__((target("avx2,fma,f16c")))
#define STEP_ATTN_INLINE __attribute__((always_inline)) inline

// Rows the vector path scores, weighs and accumulates together.
constexpr int kRows = 32;

template <bool F16> STEP_ATTN_AVX2 STEP_ATTN_INLINE __m256 load8(const char * p) {
    if constexpr (F16) return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    return _mm256_loadu_ps(reinterpret_cast<const float *>(p));
}

// Per query head g < GG, the eight lane sums of q_g . kh into lanes + g * kRows * 8: A chains a head, eight in
// all, so that the FMAs' latency does not hold the row up.
template <bool F16, int GG, int A = (GG == 1 ? 8 : GG == 2 ? 4 : 2)>
STEP_ATTN_AVX2 STEP_ATTN_INLINE void dot_lanes(const char * kh, const float * q, int hd, float * lanes) {
    constexpr int es = F16 ? 2 : 4;
    __m256 a[GG][A];
#pragma GCC unroll 8
    for (int g = 0; g < GG; ++g)
#pragma GCC unroll 8
        for (int t = 0; t < A; ++t) a[g][t] = _mm256_setzero_ps();
    int c = 0;
    for (; c + 8 * A <= hd; c += 8 * A) {
#pragma GCC unroll 8
        for (int t = 0; t < A; ++t) {
            const __m256 k = load8<F16>(kh + (c + 8 * t) * es);
#pragma GCC unroll 4
            for (int g = 0; g < GG; ++g) a[g][t] = _mm256_fmadd_ps(k, _mm256_loadu_ps(q + g * hd + c + 8 * t), a[g][t]);
        }
    }
    for (; c < hd; c += 8) {
        const __m256 k = load8<F16>(kh + c * es);
#pragma GCC unroll 4
        for (int g = 0; g < GG; ++g) a[g][0] = _mm256_fmadd_ps(k, _mm256_loadu_ps(q + g * hd + c), a[g][0]);
    }
#pragma GCC unroll 4
    for (int g = 0; g < GG; ++g) {
        __m256 sum = a[g][0];
#pragma GCC unroll 8
        for (int t = 1; t < A; ++t) sum = _mm256_add_ps(sum, a[g][t]);
        _mm256_storeu_ps(lanes + g * kRows * 8, sum);
    }
}

// The totals of eight vectors of eight lanes, v + 8 i, as one vector.
STEP_ATTN_AVX2 STEP_ATTN_INLINE __m256 totals8(const float * v) {
    const __m256 t0 = _mm256_hadd_ps(_mm256_loadu_ps(v), _mm256_loadu_ps(v + 8));
    const __m256 t1 = _mm256_hadd_ps(_mm256_loadu_ps(v + 16), _mm256_loadu_ps(v + 24));
    const __m256 t2 = _mm256_hadd_ps(_mm256_loadu_ps(v + 32), _mm256_loadu_ps(v + 40));
    const __m256 t3 = _mm256_hadd_ps(_mm256_loadu_ps(v + 48), _mm256_loadu_ps(v + 56));
    const __m256 u0 = _mm256_hadd_ps(t0, t1), u1 = _mm256_hadd_ps(t2, t3);
    return _mm256_add_ps(_mm256_permute2f128_ps(u0, u1, 0x20), _mm256_permute2f128_ps(u0, u1, 0x31));
}

STEP_ATTN_AVX2 STEP_ATTN_INLINE float hmax8(__m256 v) {
    __m128 x = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    x = _mm_max_ps(x, _mm_movehl_ps(x, x));
    return _mm_cvtss_f32(_mm_max_ss(x, _mm_movehdup_ps(x)));
}

STEP_ATTN_AVX2 STEP_ATTN_INLINE float hsum8(__m256 v) {
    __m128 x = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    x = _mm_add_ps(x, _mm_movehl_ps(x, x));
    return _mm_cvtss_f32(_mm_add_ss(x, _mm_movehdup_ps(x)));
}

STEP_ATTN_AVX2 STEP_ATTN_INLINE __m256 exp8(__m256 x) {
    vec8::F8 e = reinterpret_cast<vec8::F8 &>(x);
    vec8::exp(e);
    return reinterpret_cast<__m256 &>(e);
}

// One head's block of kRows scores, lane sums in lanes: scaled, masked (bias, -inf past n), then turned into
// the weights of the running softmax in place. False when every row is masked (the weights are then zero).
STEP_ATTN_AVX2 STEP_ATTN_INLINE bool weigh_head(const float * lanes, int n, const float * bias, float scale, int hd,
                                               float & m, float & sum, float * acc, float * p) {
    constexpr int V = kRows / 8;
    __m256 x[V];
    __m256 top8 = _mm256_set1_ps(-INFINITY);
    const __m256 sc = _mm256_set1_ps(scale);
#pragma GCC unroll 4
    for (int t = 0; t < V; ++t) {
        x[t] = _mm256_fmadd_ps(totals8(lanes + 64 * t), sc, _mm256_loadu_ps(bias + 8 * t));
        if (8 * t + 8 > n) {
            const __m256i row = _mm256_add_epi32(_mm256_set1_epi32(8 * t), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
            const __m256 past = _mm256_castsi256_ps(_mm256_cmpgt_epi32(row, _mm256_set1_epi32(n - 1)));
            x[t] = _mm256_blendv_ps(x[t], _mm256_set1_ps(-INFINITY), past);
        }
        top8 = _mm256_max_ps(top8, x[t]);
    }
    const float top = hmax8(top8);
    if (top == -INFINITY) {
#pragma GCC unroll 4
        for (int t = 0; t < V; ++t) _mm256_storeu_ps(p + 8 * t, _mm256_setzero_ps());
        return false;
    }
    if (top > m) {
        const float f = std::exp(m - top);  // 0 on the first rows seen
        const __m256 f8 = _mm256_set1_ps(f);
        for (int d = 0; d < hd; d += 8) _mm256_storeu_ps(acc + d, _mm256_mul_ps(_mm256_loadu_ps(acc + d), f8));
        sum *= f;
        m = top;
    }
    const __m256 m8 = _mm256_set1_ps(m);
    __m256 total = _mm256_setzero_ps();
#pragma GCC unroll 4
    for (int t = 0; t < V; ++t) {
        const __m256 e = exp8(_mm256_sub_ps(x[t], m8));
        _mm256_storeu_ps(p + 8 * t, e);
        total = _mm256_add_ps(total, e);
    }
    sum += hsum8(total);
    return true;
}

// acc [g][c0 .. c0 + 8C) += sum over the n rows of p [g][r] v_r for g < GG; v_r = v + r * stride.
template <bool F16, int GG, int C>
STEP_ATTN_AVX2 STEP_ATTN_INLINE void accumulate_v(const char * v, size_t stride, int n, const float * p, int hd,
                                                 float * acc) {
    constexpr int es = F16 ? 2 : 4;
    __m256 a[GG][C];
#pragma GCC unroll 4
    for (int g = 0; g < GG; ++g)
#pragma GCC unroll 4
        for (int t = 0; t < C; ++t) a[g][t] = _mm256_loadu_ps(acc + g * hd + 8 * t);
    for (int r = 0; r < n; ++r, v += stride) {
        __m256 x[C];
#pragma GCC unroll 4
        for (int t = 0; t < C; ++t) x[t] = load8<F16>(v + 8 * t * es);
#pragma GCC unroll 4
        for (int g = 0; g < GG; ++g) {
            const __m256 w = _mm256_broadcast_ss(p + g * kRows + r);
#pragma GCC unroll 4
            for (int t = 0; t < C; ++t) a[g][t] = _mm256_fmadd_ps(w, x[t], a[g][t]);
        }
    }
#pragma GCC unroll 4
    for (int g = 0; g < GG; ++g)
#pragma GCC unroll 4
        for (int t = 0; t < C; ++t) _mm256_storeu_ps(acc + g * hd + 8 * t, a[g][t]);
}

// attend_rows' work for hd a multiple of 8, the query heads of a K/V head taken GG at a time: per block of
// kRows rows, every head's scores from the K rows as they stream in, the running softmax, then the V rows per
// head with the sums in registers. A block's V rows are fetched while it is scored, the next block's K rows too.
template <bool KF16, bool VF16, int GG>
STEP_ATTN_AVX2 void attend_block_rows(const float * qs, const char * kseq, size_t kstride, const char * vseq,
                                      size_t vstride, const ggml_fp16_t * mrow, const Geometry & geo, float scale,
                                      int r0, int r1, float * m, float * sum, float * acc) {
    constexpr int kes = KF16 ? 2 : 4, ves = VF16 ? 2 : 4;
    const int hd = geo.hd, G = geo.groups, nh = geo.n_heads, nkv = geo.n_kv_heads;
    const size_t vrow = static_cast<size_t>(nkv) * hd * ves;
    alignas(32) float lanes[kMaxHeads * kRows * 8];  // [head][row][lane]
    alignas(32) float p[kMaxHeads * kRows];           // [head][row]
    alignas(32) float bias[kRows];
    for (int r = r0; r < r1; r += kRows) {
        const int n = std::min(kRows, r1 - r);
        bool open = false;
        for (int j = 0; j < kRows; ++j) {
            bias[j] = j >= n ? 0.0f : mrow != nullptr ? ggml_fp16_to_fp32(mrow[r + j]) : 0.0f;
            open = open || (j < n && bias[j] != -INFINITY);
        }
        if (!open) continue;  // a hidden block is not read at all
        for (int j = 0; j < n; ++j) {
            const char * kr = kseq + static_cast<size_t>(r + j) * kstride;
            const char * vr = vseq + static_cast<size_t>(r + j) * vstride;
            // The V rows, needed once the block is scored, into the second-level cache: the first is too small
            // for a block of them and the hardware's prefetch does not see the way they are read.
            for (size_t off = 0; off < vrow; off += 64) __builtin_prefetch(vr + off, 0, 1);
            for (int h = 0; h < nkv; ++h)
                for (int g = 0; g < G; g += GG)
                    dot_lanes<KF16, GG>(kr + static_cast<size_t>(h) * hd * kes, qs + (h * G + g) * hd, hd,
                                        lanes + ((h * G + g) * kRows + j) * 8);
        }
        bool any = false;
        for (int i = 0; i < nh; ++i)
            any = weigh_head(lanes + i * kRows * 8, n, bias, scale, hd, m[i], sum[i], acc + i * hd, p + i * kRows) || any;
        if (!any) continue;
        for (int h = 0; h < nkv; ++h) {
            const char * vh = vseq + static_cast<size_t>(r) * vstride + static_cast<size_t>(h) * hd * ves;
            for (int g = 0; g < G; g += GG) {
                const float * pg = p + (h * G + g) * kRows;
                float * ag = acc + (h * G + g) * hd;
                int c = 0;
                for (; c + 32 <= hd; c += 32) accumulate_v<VF16, GG == 1 ? 1 : 2, 4>(vh + c * ves, vstride, n, pg, hd, ag + c);
                for (; c < hd; c += 8) accumulate_v<VF16, GG == 1 ? 1 : 2, 1>(vh + c * ves, vstride, n, pg, hd, ag + c);
                if constexpr (GG == 4) {
                    for (c = 0; c + 32 <= hd; c += 32)
                        accumulate_v<VF16, 2, 4>(vh + c * ves, vstride, n, pg + 2 * kRows, hd, ag + 2 * hd + c);
                    for (; c < hd; c += 8)
                        accumulate_v<VF16, 2, 1>(vh + c * ves, vstride, n, pg + 2 * kRows, hd, ag + 2 * hd + c);
                }
            }
        }
    }
}

using BlockRows = void (*)(const float *, const char *, size_t, const char *, size_t, const ggml_fp16_t *,
                           const Geometry &, float, int, int, float *, float *, float *);

template <int GG> BlockRows block_rows_for(bool kf16, bool vf16) {
    return kf16 ? (vf16 ? attend_block_rows<true, true, GG> : attend_block_rows<true, false, GG>)
                : (vf16 ? attend_block_rows<false, true, GG> : attend_block_rows<false, false, GG>);
}

BlockRows block_rows_for(int groups, bool kf16, bool vf16) {
    if (groups % 4 == 0) return block_rows_for<4>(kf16, vf16);
    if (groups % 2 == 0) return block_rows_for<2>(kf16, vf16);
    return block_rows_for<1>(kf16, vf16);
}

bool vector_path(int hd) {
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                             __builtin_cpu_supports("f16c");
    return avx2 && hd % 8 == 0;
}

// ---- the op ----

// Scratch after the output: per query head and piece, the running max, the sum of weights and hd sums.
size_t partial_floats(int64_t hd) { return static_cast<size_t>(hd) + 2; }

// head: a query head over all sequences, b * n_heads + i.
float * partial(float * scratch, int64_t hd, int64_t head, int piece) {
    return scratch + (static_cast<size_t>(head) * kMaxPieces + static_cast<size_t>(piece)) * partial_floats(hd);
}

// Rows r0..r1-1 of sequence b for every head, into this piece's partials. A cache row holds all K/V heads
// side by side, so whole rows are read in order: the memory streams.
void attend_rows(const float * qs, const ggml_tensor * k, const ggml_tensor * v, const ggml_tensor * mask,
                 const Geometry & geo, float scale, int b, int r0, int r1, float * scratch, int piece) {
    const int hd = geo.hd, G = geo.groups, nh = geo.n_heads, J = geo.n_kv_heads * hd;
    alignas(32) float acc[kBlockFloats];
    float m[kMaxHeads], sum[kMaxHeads];
    std::fill(acc, acc + nh * hd, 0.0f);
    std::fill(m, m + nh, -INFINITY);
    std::fill(sum, sum + nh, 0.0f);
    const bool kf16 = k->type == GGML_TYPE_F16, vf16 = v->type == GGML_TYPE_F16;
    const auto * mrow = mask != nullptr ? reinterpret_cast<const ggml_fp16_t *>(static_cast<const char *>(mask->data) +
                                                                               b * mask->nb[3])
                                        : nullptr;
    const char * kseq = static_cast<const char *>(k->data) + b * k->nb[3];
    const char * vseq = static_cast<const char *>(v->data) + b * v->nb[3];
    if (vector_path(hd)) {
        block_rows_for(G, kf16, vf16)(qs, kseq, k->nb[1], vseq, v->nb[1], mrow, geo, scale, r0, r1, m, sum, acc);
    } else {
        const int block = std::clamp(kBlockFloats / J, 1, kBlock);
        alignas(32) float rows[kBlockFloats];
        alignas(32) float s[kMaxHeads * kBlock];  // [head][row]
        alignas(32) float bias[kBlock];
        for (int r = r0; r < r1; r += block) {
            const int n = std::min(block, r1 - r);
            bool open = false;
            for (int j = 0; j < n; ++j) {
                bias[j] = mrow != nullptr ? ggml_fp16_to_fp32(mrow[r + j]) : 0.0f;
                open = open || bias[j] != -INFINITY;
            }
            if (!open) continue;  // a hidden block is not read at all
            rows_to_f32_plain(kseq + r * k->nb[1], k->nb[1], n, J, kf16, rows);
            for (int h = 0; h < geo.n_kv_heads; ++h)
                scores_plain(rows + h * hd, n, hd, J, qs + h * G * hd, G, s + h * G * kBlock);
            if (!weigh_plain(s, n, bias, scale, nh, hd, m, sum, acc)) continue;
            rows_to_f32_plain(vseq + r * v->nb[1], v->nb[1], n, J, vf16, rows);
            for (int h = 0; h < geo.n_kv_heads; ++h)
                accumulate_plain(rows + h * hd, n, hd, J, s + h * G * kBlock, G, acc + h * G * hd);
        }
    }
    for (int i = 0; i < nh; ++i) {
        float * p = partial(scratch, hd, static_cast<int64_t>(b) * nh + i, piece);
        p[0] = m[i];
        p[1] = sum[i];
        std::memcpy(p + 2, acc + i * hd, sizeof(float) * static_cast<size_t>(hd));
    }
}

// The partials of every piece into the output, per query head.
// o [hd] += w * p [hd], then (scale) o *= inv.
STEP_ATTN_AVX2 void add_scaled_avx2(float * o, const float * p, float w, int hd) {
    const __m256 w8 = _mm256_set1_ps(w);
    for (int d = 0; d < hd; d += 8) _mm256_storeu_ps(o + d, _mm256_fmadd_ps(w8, _mm256_loadu_ps(p + d), _mm256_loadu_ps(o + d)));
}

void merge(float * out, float * scratch, const Geometry & geo, int pieces) {
    const bool vec = vector_path(geo.hd);
    for (int64_t head = 0; head < static_cast<int64_t>(geo.n_seq) * geo.n_heads; ++head) {
        float top = -INFINITY;
        for (int t = 0; t < pieces; ++t) top = std::max(top, partial(scratch, geo.hd, head, t)[0]);
        float * o = out + static_cast<size_t>(head) * geo.hd;
        std::fill(o, o + geo.hd, 0.0f);
        if (top == -INFINITY) continue;  // every key masked: zeros, as the fused kernel gives
        float total = 0.0f;
        for (int t = 0; t < pieces; ++t) {
            const float * p = partial(scratch, geo.hd, head, t);
            if (p[0] == -INFINITY) continue;
            const float w = std::exp(p[0] - top);
            total += w * p[1];
            if (vec) {
                add_scaled_avx2(o, p + 2, w, geo.hd);
            } else {
                for (int d = 0; d < geo.hd; ++d) o[d] += w * p[2 + d];
            }
        }
        const float inv = 1.0f / total;
        for (int d = 0; d < geo.hd; ++d) o[d] *= inv;
    }
}

// One past the last row of sequence b that the mask leaves open (all rows without a mask).
int64_t open_rows(const ggml_tensor * mask, int b, int n_keys) {
    if (mask == nullptr) return n_keys;
    const auto * m = reinterpret_cast<const ggml_fp16_t *>(static_cast<const char *>(mask->data) + b * mask->nb[3]);
    const ggml_fp16_t shut = ggml_fp32_to_fp16(-INFINITY);
    int64_t end = n_keys;
    while (end > 0 && m[end - 1] == shut) --end;
    return end;
}

// In place over n heads of hd values: x / rms(x) * w (w null: no norm), then the NEOX rotation of position
// pos over the whole head, as ggml's rms_norm, mul and rope_ext compute them.
void norm_and_rotate(float * x, int n, int hd, const float * w, float eps, int32_t pos, float base) {
    const float theta_scale = std::pow(base, -2.0f / static_cast<float>(hd));
    float cs[2 * 128 + 2 * 128];  // cos, sin per pair; fits() holds hd to 256
    float theta = static_cast<float>(pos);
    for (int i = 0; i < hd / 2; ++i) {
        cs[2 * i] = std::cos(theta);
        cs[2 * i + 1] = std::sin(theta);
        theta *= theta_scale;
    }
    for (int h = 0; h < n; ++h, x += hd) {
        if (w != nullptr) {
            double ss = 0.0;
            for (int d = 0; d < hd; ++d) ss += static_cast<double>(x[d] * x[d]);
            const float scale = 1.0f / std::sqrt(static_cast<float>(ss / hd) + eps);
            for (int d = 0; d < hd; ++d) x[d] = x[d] * scale * w[d];
        }
        for (int i = 0; i < hd / 2; ++i) {
            const float x0 = x[i], x1 = x[i + hd / 2];
            x[i] = x0 * cs[2 * i] - x1 * cs[2 * i + 1];
            x[i + hd / 2] = x0 * cs[2 * i + 1] + x1 * cs[2 * i];
        }
    }
}

const float * data_of(const ggml_tensor * t) { return t != nullptr ? static_cast<const float *>(t->data) : nullptr; }

// attend_new: sequence b's token into its cache row (normalised, rotated, converted).
void write_row(const Operands & o, const Geometry & geo, const State & st, int b, int64_t row) {
    const ggml_tensor * k = o.k;
    const ggml_tensor * v = o.v;
    const size_t n = static_cast<size_t>(geo.n_kv_heads) * geo.hd;
    float kx[kBlockFloats];
    std::memcpy(kx, o.new_k + b * n, n * sizeof(float));
    norm_and_rotate(kx, geo.n_kv_heads, geo.hd, st.k_norm, st.rms_eps, o.positions[b], st.rope_base);
    const float * vx = o.new_v + b * n;
    char * kd = static_cast<char *>(k->data) + b * k->nb[3] + row * k->nb[1];
    char * vd = static_cast<char *>(v->data) + b * v->nb[3] + row * v->nb[1];
    if (k->type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(kx, reinterpret_cast<ggml_fp16_t *>(kd), static_cast<int64_t>(n));
        ggml_fp32_to_fp16_row(vx, reinterpret_cast<ggml_fp16_t *>(vd), static_cast<int64_t>(n));
    } else {
        std::memcpy(kd, kx, n * sizeof(float));
        std::memcpy(vd, vx, n * sizeof(float));
    }
}

// The first of total rows that piece i of n reads. Pieces shrink in steps: the i-th is n - i units long, so
// the last ones handed out are short and the workers finish close together.
int64_t piece_start(int64_t total, int i, int n) {
    const int64_t units = int64_t{n} * (n + 1) / 2, before = int64_t{i} * n - int64_t{i} * (i - 1) / 2;
    return total * before / units;
}

}  // namespace

bool compute(const Operands & o, State & st, int nth, float * out) {
    State * state = &st;
    const ggml_tensor * k = o.k;
    const ggml_tensor * v = o.v;
    const ggml_tensor * mask = o.mask;
    const bool fresh = o.new_k != nullptr;  // attend_new
    const Geometry geo = geometry_of(o);
    float * scratch = out + static_cast<size_t>(geo.hd) * geo.n_heads * geo.n_seq;
    // Rows past a sequence's last open one are not read: a step graph built once for the whole cache masks the
    // rows not yet written, and the rows that are written are what the pieces share.
    int64_t ends[kMaxSeq];
    int64_t total = 0;
    for (int b = 0; b < geo.n_seq; ++b) {
        ends[b] = open_rows(mask, b, geo.n_keys);
        total += ends[b];
    }
    const int pieces = static_cast<int>(std::clamp<int64_t>((total + kPieceRows - 1) / kPieceRows, 1, kMaxPieces));
    const int64_t n_ctx = static_cast<int64_t>(k->nb[3] / k->nb[1]);
    float qbuf[kBlockFloats];
    int rotated = -1;  // the sequence whose queries qbuf holds
    bool last = false;
    for (int piece = st.next.fetch_add(1, std::memory_order_relaxed); piece < pieces;
         piece = st.next.fetch_add(1, std::memory_order_relaxed)) {
        const int64_t s0 = piece_start(total, piece, pieces), s1 = piece_start(total, piece + 1, pieces);
        int64_t u0 = 0;
        for (int b = 0; b < geo.n_seq; u0 += ends[b], ++b) {
            const int64_t lo = std::max(s0, u0), hi = std::min(s1, u0 + ends[b]);
            const float * qs = o.q + static_cast<size_t>(b) * geo.n_heads * geo.hd;
            if (fresh) {
                // The new row is written by the piece that reads it, or by the first when none reads it.
                const int64_t row = o.kv_idx[b];
                const bool read = row < ends[b] && u0 + row >= s0 && u0 + row < s1;
                if (row >= 0 && row < n_ctx && (read || (piece == 0 && row >= ends[b])))
                    write_row(o, geo, *state, b, row);
                if (lo < hi) {
                    if (rotated != b) {
                        std::memcpy(qbuf, qs, sizeof(float) * static_cast<size_t>(geo.n_heads) * geo.hd);
                        norm_and_rotate(qbuf, geo.n_heads, geo.hd, state->q_norm, state->rms_eps, o.positions[b],
                                        state->rope_base);
                        rotated = b;
                    }
                    qs = qbuf;
                }
            }
            if (lo < hi) {
                attend_rows(qs, k, v, mask, geo, state->scale, b, static_cast<int>(lo - u0), static_cast<int>(hi - u0),
                            scratch, piece);
            } else {
                for (int i = 0; i < geo.n_heads; ++i) {
                    float * p = partial(scratch, geo.hd, static_cast<int64_t>(b) * geo.n_heads + i, piece);
                    p[0] = -INFINITY;
                    p[1] = 0.0f;
                }
            }
        }
        // The worker that finishes the last piece merges.
        if (st.done.fetch_add(1, std::memory_order_acq_rel) == pieces - 1) {
            merge(out, scratch, geo, pieces);
            last = true;
        }
    }
    // The last worker out resets the counters for the next compute; a barrier after it publishes them.
    if (st.left.fetch_add(1, std::memory_order_acq_rel) == nth - 1) {
        st.next.store(0, std::memory_order_relaxed);
        st.done.store(0, std::memory_order_relaxed);
        st.left.store(0, std::memory_order_relaxed);
    }
    return last;
}

void restart(State & state) {
    state.next.store(0, std::memory_order_relaxed);
    state.done.store(0, std::memory_order_relaxed);
    state.left.store(0, std::memory_order_relaxed);
}

size_t output_floats(int64_t hd, int64_t n_heads, int64_t n_seq) {
    return static_cast<size_t>((hd + kMaxPieces * static_cast<int64_t>(partial_floats(hd))) * n_heads * n_seq);
}

namespace {

void run(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const ggml_tensor * q = dst->src[0];
    Operands o;
    o.k = dst->src[1];
    o.v = dst->src[2];
    o.mask = dst->src[3];
    o.q = data_of(q);
    o.new_k = data_of(dst->src[4]);
    o.new_v = data_of(dst->src[5]);
    if (dst->src[6] != nullptr) o.positions = static_cast<const int32_t *>(dst->src[6]->data);
    if (dst->src[7] != nullptr) o.kv_idx = static_cast<const int64_t *>(dst->src[7]->data);
    o.hd = static_cast<int>(q->ne[0]);
    o.n_heads = static_cast<int>(q->ne[2]);
    o.n_seq = static_cast<int>(q->ne[3]);
    (void) ith;
    compute(o, *static_cast<State *>(userdata), nth, static_cast<float *>(dst->data));
}

bool rows_fit(const ggml_tensor * t, int64_t hd, int64_t B) {
    // The heads of a row side by side (a cache row), few enough to convert a row at once.
    return (t->type == GGML_TYPE_F16 || t->type == GGML_TYPE_F32) && t->ne[0] == hd && t->ne[3] == B &&
           t->nb[0] == ggml_type_size(t->type) && t->nb[2] == t->ne[0] * t->nb[0] && t->ne[0] * t->ne[2] <= kBlockFloats;
}

// Queries of hd values, nh heads, B sequences over these cache views and mask.
bool shapes_fit(int64_t hd, int64_t nh, int64_t B, const ggml_tensor * k, const ggml_tensor * v, const ggml_tensor * mask) {
    if (B > kMaxSeq || nh > kMaxHeads || hd * nh > kBlockFloats || !rows_fit(k, hd, B) || !rows_fit(v, hd, B) ||
        k->ne[1] != v->ne[1] || k->ne[2] != v->ne[2])
        return false;
    if (k->ne[2] < 1 || nh % k->ne[2] != 0 || k->ne[1] > INT32_MAX / 2) return false;
    return mask == nullptr || (mask->type == GGML_TYPE_F16 && mask->ne[0] >= k->ne[1] && mask->nb[0] == sizeof(ggml_fp16_t) &&
                               (B == 1 || mask->ne[3] == B));
}

}  // namespace

bool fits(const ggml_tensor * q, const ggml_tensor * k, const ggml_tensor * v, const ggml_tensor * mask) {
    return q->type == GGML_TYPE_F32 && ggml_is_contiguous(q) && q->ne[1] == 1 &&
           shapes_fit(q->ne[0], q->ne[2], q->ne[3], k, v, mask);
}

namespace {

// q, k, v, mask, then attend_new's new K and V rows, positions and cache rows.
constexpr int kArgs = 8;

ggml_tensor * make(ggml_context * ctx, ggml_tensor * const (&args)[kArgs], State & state) {
    const ggml_tensor * q = args[0];
    const int64_t hd = q->ne[0], nh = q->ne[2], B = q->ne[3];
    const auto size = static_cast<int64_t>(output_floats(hd, nh, B));
    int n = kArgs;
    while (n > 0 && args[n - 1] == nullptr) --n;
    ggml_tensor * all = ggml_custom_4d(ctx, GGML_TYPE_F32, size, 1, 1, 1, const_cast<ggml_tensor **>(args), n, run,
                                       GGML_N_TASKS_MAX, &state);
    return ggml_view_4d(ctx, all, hd, nh, 1, B, hd * sizeof(float), hd * nh * sizeof(float), hd * nh * sizeof(float), 0);
}

bool is_f32_vector(const ggml_tensor * t, int64_t n) {
    return t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == n;
}

}  // namespace

ggml_tensor * attend(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask,
                     State & state) {
    ggml_tensor * const args[kArgs] = {q, k, v, mask};
    return make(ctx, args, state);
}

bool fits_new(const NewToken & t, const ggml_tensor * k, const ggml_tensor * v, const ggml_tensor * mask) {
    if (t.q == nullptr || t.k == nullptr || t.v == nullptr || t.positions == nullptr || t.kv_idx == nullptr) return false;
    const int64_t hd = t.q->ne[0], nh = t.q->ne[1], B = t.q->ne[3];
    if (t.q->type != GGML_TYPE_F32 || !ggml_is_contiguous(t.q) || t.q->ne[2] != 1 || hd % 2 != 0 || hd > 256 ||
        !shapes_fit(hd, nh, B, k, v, mask))
        return false;
    const int64_t J = k->ne[0] * k->ne[2];
    if (!is_f32_vector(t.k, J * B) || !is_f32_vector(t.v, J * B) || t.k->ne[0] != hd) return false;
    for (const ggml_tensor * w : {t.q_norm, t.k_norm}) {
        if (w == nullptr) continue;
        if (!is_f32_vector(w, hd) || w->data == nullptr || w->buffer == nullptr || !ggml_backend_buffer_is_host(w->buffer))
            return false;
    }
    return t.positions->type == GGML_TYPE_I32 && ggml_is_contiguous(t.positions) && ggml_nelements(t.positions) == B &&
           t.kv_idx->type == GGML_TYPE_I64 && ggml_is_contiguous(t.kv_idx) && ggml_nelements(t.kv_idx) == B;
}

ggml_tensor * attend_new(ggml_context * ctx, const NewToken & t, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask,
                         State & state) {
    ggml_tensor * q = ggml_reshape_4d(ctx, t.q, t.q->ne[0], 1, t.q->ne[1], t.q->ne[3]);
    // The norms' weights go through the state: a custom node takes fewer sources than this step has.
    state.q_norm = data_of(t.q_norm);
    state.k_norm = data_of(t.k_norm);
    ggml_tensor * const args[kArgs] = {q, k, v, mask, t.k, t.v, t.positions, t.kv_idx};
    return make(ctx, args, state);
}

}  // namespace harkwell::step_attention
