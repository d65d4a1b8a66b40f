#include "core/graph_util.h"

#include <cstdlib>

#include <cblas.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/blas_buffers.h"
#include "core/blas_threads.h"
#include "core/cpu_clones.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/thread_scratch.h"
#include "core/vec8.h"
#include "ggml-backend.h"

namespace harkwell::graph {

ggml_tensor * input(ggml_context * ctx, ggml_type type, int64_t ne0, int64_t ne1, const char * name) {
    return input(ctx, type, ne0, ne1 > 0 ? ne1 : 1, 1, 1, name);
}

ggml_tensor * input(ggml_context * ctx, ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                    const char * name) {
    ggml_tensor * t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
    if (name != nullptr) ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

namespace {

constexpr int64_t kMinColumns = 32;  // below this (decode steps) ggml's product is as good

#define HARKWELL_EPILOGUE_KERNEL HARKWELL_AVX2_CLONES

using vec8::F8;

// erf(x) by Abramowitz and Stegun 7.1.26 (absolute error below 1.5e-7), on |x| with the sign put back.
__attribute__((always_inline)) inline void erf8(F8 & x) {
    const F8 a = x < 0.0f ? -x : x;
    const F8 t = 1.0f / (1.0f + 0.3275911f * a);
    F8 e = -a * a;
    vec8::exp(e);
    const F8 p = ((((1.061405429f * t - 1.453152027f) * t + 1.421413741f) * t - 0.284496736f) * t + 0.254829592f) * t;
    const F8 y = 1.0f - p * e;
    x = x < 0.0f ? -y : y;
}

float act1(float v, Act act) {
    switch (act) {
    case Act::relu: return v > 0.0f ? v : 0.0f;
    case Act::silu: return v / (1.0f + std::exp(-v));
    case Act::gelu_erf: return 0.5f * v * (1.0f + std::erf(v * 0.70710678118654752f));
    case Act::none: break;
    }
    return v;
}

struct Epilogue {
    Act act;
    float scale;  // of the branch, when a residual closes it
};

// row[m] = act(row[m] + b[m]) for m < M, then res[m] + scale row[m]; b and res may be null.
HARKWELL_EPILOGUE_KERNEL void epilogue(float * row, int64_t M, const float * b, Act act, const float * res, float scale) {
    int64_t m = 0;
    for (; m + 8 <= M; m += 8) {
        F8 v = *reinterpret_cast<const F8 *>(row + m);
        if (b != nullptr) v += *reinterpret_cast<const F8 *>(b + m);
        if (act == Act::relu) {
            v = v > 0.0f ? v : F8{};
        } else if (act == Act::silu) {
            F8 s = v;
            vec8::sigmoid(s);
            v *= s;
        } else if (act == Act::gelu_erf) {
            F8 e = v * 0.70710678118654752f;
            erf8(e);
            v = 0.5f * v * (1.0f + e);
        }
        if (res != nullptr) v = *reinterpret_cast<const F8 *>(res + m) + scale * v;
        *reinterpret_cast<F8 *>(row + m) = v;
    }
    for (; m < M; ++m) {
        const float v = act1(row[m] + (b != nullptr ? b[m] : 0.0f), act);
        row[m] = res != nullptr ? res[m] + scale * v : v;
    }
}

// Edge e of `count` equal parts of n, on a multiple of 16 (the kernels' row unroll) but the last.
int64_t edge(int64_t n, int64_t count, int64_t e) { return e == count ? n : n * e / count / 16 * 16; }

// Sources of a product node: the first weight, the input, its bias, the residual, then up to two more weights and
// their biases whose rows are stacked below the first's.
constexpr int kWeightSrc[] = {0, 4, 6};
constexpr int kBiasSrc[] = {2, 5, 7};
constexpr int kProductSrcs = 8;

}  // namespace

// ggml's block of 256 Q6_K weights: low nibbles, high bit pairs, 16 signed scales, the half-precision scale.
constexpr int64_t kQ6Weights = 256, kQ6Bytes = 128 + 64 + 16 + 2;

// ggml's own conversion eight weights at a time: each is still (d * scale) * q in floats, so every value is
// the same.
HARKWELL_EPILOGUE_KERNEL void q6_k_to_f32(const void * blocks, float * y, int64_t n) {
    using U8 = uint8_t __attribute__((vector_size(8)));
    using vec8::I8;
    const auto * x = static_cast<const uint8_t *>(blocks);
    for (int64_t i = 0; i < n / kQ6Weights; ++i, x += kQ6Bytes) {
        uint16_t half;
        std::memcpy(&half, x + 208, sizeof half);
        const float d = ggml_fp16_to_fp32(half);
        const uint8_t * ql = x;
        const uint8_t * qh = x + 128;
        const auto * sc = reinterpret_cast<const int8_t *>(x + 192);
        for (int part = 0; part < 2; ++part, y += 128, ql += 64, qh += 32, sc += 8)
            for (int l = 0; l < 32; l += 8) {
                const int is = l / 16;
                U8 lo, hi, top;
                std::memcpy(&lo, ql + l, 8);
                std::memcpy(&hi, ql + l + 32, 8);
                std::memcpy(&top, qh + l, 8);
                const I8 a = __builtin_convertvector(lo, I8), b = __builtin_convertvector(hi, I8);
                const I8 h = __builtin_convertvector(top, I8);
                const I8 q1 = ((a & 0xF) | ((h & 3) << 4)) - 32;
                const I8 q2 = ((b & 0xF) | (((h >> 2) & 3) << 4)) - 32;
                const I8 q3 = ((a >> 4) | (((h >> 4) & 3) << 4)) - 32;
                const I8 q4 = ((b >> 4) | (((h >> 6) & 3) << 4)) - 32;
                *reinterpret_cast<F8 *>(y + l) = (d * sc[is]) * __builtin_convertvector(q1, F8);
                *reinterpret_cast<F8 *>(y + l + 32) = (d * sc[is + 2]) * __builtin_convertvector(q2, F8);
                *reinterpret_cast<F8 *>(y + l + 64) = (d * sc[is + 4]) * __builtin_convertvector(q3, F8);
                *reinterpret_cast<F8 *>(y + l + 96) = (d * sc[is + 6]) * __builtin_convertvector(q4, F8);
            }
    }
}

namespace {

// A quantized or half-precision weight's rows [m0, m1) as floats, in a buffer of the calling thread's (valid until
// its next call): each band of such a weight is converted once per product, then multiplied as an F32 one.
// Q6_K rows take ours: ggml's own conversion of them writes some 3.5 GB/s of floats on a core, a fifth of what its
// Q5_K one does, and Q5_K_M models keep part of a decoder's value and down matrices in Q6_K.
const float * rows_as_f32(const ggml_tensor * w, int64_t m0, int64_t m1) {
    std::vector<float> & rows = thread_scratch::floats(thread_scratch::Floats::product_rows);
    const int64_t K = w->ne[0];
    thread_scratch::fit(rows, static_cast<size_t>((m1 - m0) * K));
    const char * src = static_cast<const char *>(w->data) + m0 * w->nb[1];
    if (w->type == GGML_TYPE_Q6_K) q6_k_to_f32(src, rows.data(), (m1 - m0) * K);
    else ggml_get_type_traits(w->type)->to_float(src, rows.data(), (m1 - m0) * K);
    return rows.data();
}

// dst [M, N...] = act(w [K, M] x [K, N...] + b), tile by tile to whichever thread asks next. With more than one
// thread a weight's rows go in bands of at least kTileRows, each reading every column (OpenBLAS packs a weight's
// rows once per call, and that packing is the dear part of a split); the columns are cut too only when there are
// fewer bands than about two per thread. One thread takes each weight whole. A weight of another type than F32 is
// converted band by band by the thread that multiplies it, in bands of at least 16 rows, about two for each thread
// and never cut by columns, so that every row is converted once.
constexpr int64_t kTileRows = 256;
void sgemm_tiles(ggml_tensor * dst, int, int nth, void *) {
    const ggml_tensor * x = dst->src[1];
    const ggml_tensor * r = dst->src[3];
    const auto ep = custom_settings<Epilogue>(dst);
    const int64_t K = x->ne[0];
    const int64_t M = dst->ne[0];
    const int64_t N = ggml_nelements(x) / K;
    struct Part {
        const ggml_tensor * w;
        const float * b;
        int64_t first_row, bands;
    } parts[3];
    int n_parts = 0;
    int64_t bands = 0;
    bool any_converted = false;
    for (int64_t j = 0, row = 0; j < 3 && dst->src[kWeightSrc[j]] != nullptr; ++j) {
        const ggml_tensor * w = dst->src[kWeightSrc[j]];
        const ggml_tensor * b = dst->src[kBiasSrc[j]];
        const bool converted = w->type != GGML_TYPE_F32;
        any_converted = any_converted || converted;
        const int64_t n_bands = nth == 1  ? 1
                                : converted ? std::clamp<int64_t>(w->ne[1] / 64, 1, 2 * nth)
                                            : std::max<int64_t>(1, w->ne[1] / kTileRows);
        parts[n_parts++] = {w, b != nullptr ? static_cast<const float *>(b->data) : nullptr, row, n_bands};
        bands += parts[n_parts - 1].bands;
        row += w->ne[1];
    }
    const int64_t pieces = nth > 1 && !any_converted
                               ? std::clamp<int64_t>((2 * nth + bands - 1) / bands, 1, std::max<int64_t>(1, N / kMinColumns))
                               : 1;
    shared_tasks(dst, nth, bands * pieces, [&](int64_t task) {
        int64_t band = task % bands;
        const int64_t piece = task / bands;
        const Part * p = parts;
        while (band >= p->bands) band -= (p++)->bands;
        const int64_t m0 = edge(p->w->ne[1], p->bands, band), m1 = edge(p->w->ne[1], p->bands, band + 1);
        const int64_t n0 = N * piece / pieces, n1 = N * (piece + 1) / pieces;
        if (m1 <= m0 || n1 <= n0) return;
        const auto * xs = static_cast<const float *>(x->data) + n0 * K;
        auto * out = static_cast<float *>(dst->data) + n0 * M + p->first_row + m0;
        const float * rows = p->w->type == GGML_TYPE_F32 ? static_cast<const float *>(p->w->data) + m0 * K
                                                           : rows_as_f32(p->w, m0, m1);
        // Row-major: out [n, m] = xs [n, K] * w[m0:m1]^T, w being [M, K] row-major.
        const core::BlasSlot slot;
        core::require(slot);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(n1 - n0), static_cast<int>(m1 - m0),
                    static_cast<int>(K), 1.0f, xs, static_cast<int>(K), rows, static_cast<int>(K), 0.0f, out,
                    static_cast<int>(M));
        if (p->b == nullptr && r == nullptr && ep.act == Act::none) return;
        const float * bias = p->b != nullptr ? p->b + m0 : nullptr;
        const float * res = r != nullptr ? static_cast<const float *>(r->data) + n0 * M + p->first_row + m0 : nullptr;
        for (int64_t n = 0; n < n1 - n0; ++n)
            epilogue(out + n * M, m1 - m0, bias, ep.act, res != nullptr ? res + n * M : nullptr, ep.scale);
    });
}

// An F32 weight, or one the CPU converts to F32 (F16, BF16, the quantized types) whose rows lie one after another.
bool weight_type_fits(const ggml_tensor * w) {
    if (w->type == GGML_TYPE_F32) return true;
    const auto * traits = ggml_get_type_traits(w->type);
    const bool convertible = traits->is_quantized || w->type == GGML_TYPE_F16 || w->type == GGML_TYPE_BF16;
    return convertible && traits->to_float != nullptr && w->nb[1] == ggml_row_size(w->type, w->ne[0]);
}

bool blas_fits(const ggml_tensor * w, const ggml_tensor * x) {
    if (!weight_type_fits(w) || x->type != GGML_TYPE_F32) return false;
    if (w->ne[2] != 1 || w->ne[3] != 1 || !ggml_is_contiguous(w) || !ggml_is_contiguous(x)) return false;
    if (!on_host(w)) return false;
    if (w->ne[1] < 16) return false;
    // A weight converted to F32 takes the columns of one sequence ([K, T, B]: T) to its threshold, so that a batch
    // of short sequences multiplies as each sequence alone does.
    const int64_t columns = w->type != GGML_TYPE_F32 && x->ne[2] > 1 ? x->ne[1] : ggml_nelements(x) / x->ne[0];
    return columns >= kMinColumns;
}

ggml_tensor * sgemm_node(ggml_context * ctx, const std::array<ggml_tensor *, 3> & w, ggml_tensor * x,
                         const std::array<ggml_tensor *, 3> & b, Act act, ggml_tensor * r = nullptr, float scale = 1.0f) {
    core::hold_blas_to_one_thread();  // graph nodes call it on every graph thread
    ggml_tensor * args[kProductSrcs] = {};
    args[1] = x;
    args[3] = r;
    int64_t rows = 0;
    for (int j = 0; j < 3 && w[j] != nullptr; ++j) {
        args[kWeightSrc[j]] = w[j];
        args[kBiasSrc[j]] = b[j];
        rows += w[j]->ne[1];
    }
    int n = kProductSrcs;
    while (n > 0 && args[n - 1] == nullptr) --n;
    ggml_tensor * y = ggml_custom_4d(ctx, GGML_TYPE_F32, rows, x->ne[1], x->ne[2], x->ne[3], args, n, sgemm_tiles,
                                     GGML_N_TASKS_MAX, nullptr);
    set_custom_settings(y, Epilogue{act, scale});
    return ggml_set_name(y, "sgemm");
}

ggml_tensor * sgemm_node(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, ggml_tensor * b, Act act,
                         ggml_tensor * r = nullptr, float scale = 1.0f) {
    return sgemm_node(ctx, {w, nullptr, nullptr}, x, {b, nullptr, nullptr}, act, r, scale);
}

// Sum of x[i] - shift over n values, in eight float lanes added up in double.
HARKWELL_EPILOGUE_KERNEL double lane_sum(const float * x, int64_t n, float shift, bool square) {
    F8 acc{};
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const F8 v = *reinterpret_cast<const F8 *>(x + i) - shift;
        acc += square ? v * v : v;
    }
    double sum = 0.0;
    for (int k = 0; k < 8; ++k) sum += acc[k];
    for (; i < n; ++i) sum += square ? static_cast<double>(x[i] - shift) * (x[i] - shift) : x[i] - shift;
    return sum;
}

// y = (x - mean) / sqrt(var + eps) * w (+ b), the operations in ggml's norm, mul and add order.
HARKWELL_EPILOGUE_KERNEL void norm_row(const float * x, float * y, int64_t n, const float * w, const float * b, float eps) {
    const auto mean = static_cast<float>(lane_sum(x, n, 0.0f, false) / static_cast<double>(n));
    const float scale = 1.0f / std::sqrt(static_cast<float>(lane_sum(x, n, mean, true) / static_cast<double>(n)) + eps);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        F8 v = (*reinterpret_cast<const F8 *>(x + i) - mean) * scale * *reinterpret_cast<const F8 *>(w + i);
        if (b != nullptr) v += *reinterpret_cast<const F8 *>(b + i);
        *reinterpret_cast<F8 *>(y + i) = v;
    }
    for (; i < n; ++i) y[i] = (x[i] - mean) * scale * w[i] + (b != nullptr ? b[i] : 0.0f);
}

constexpr int64_t kNormRows = 16;  // rows per task

void layer_norm_rows(ggml_tensor * dst, int, int nth, void *) {
    const ggml_tensor * x = dst->src[0];
    const auto * w = static_cast<const float *>(dst->src[1]->data);
    const float * b = dst->src[2] != nullptr ? static_cast<const float *>(dst->src[2]->data) : nullptr;
    const float eps = custom_settings<float>(dst);
    const int64_t n = x->ne[0], rows = ggml_nrows(x);
    shared_tasks(dst, nth, (rows + kNormRows - 1) / kNormRows, [&](int64_t task) {
        for (int64_t r = task * kNormRows; r < std::min(rows, (task + 1) * kNormRows); ++r)
            norm_row(static_cast<const float *>(x->data) + r * n, static_cast<float *>(dst->data) + r * n, n, w, b, eps);
    });
}

constexpr int64_t kLogValues = 16384;  // values per task

void log_values(ggml_tensor * dst, int, int nth, void *) {
    const auto * x = static_cast<const float *>(dst->src[0]->data);
    auto * y = static_cast<float *>(dst->data);
    const int64_t n = ggml_nelements(dst);
    shared_tasks(dst, nth, (n + kLogValues - 1) / kLogValues, [&](int64_t task) {
        for (int64_t i = task * kLogValues; i < std::min(n, (task + 1) * kLogValues); ++i) y[i] = logf(x[i]);
    });
}

bool f32_row(const ggml_tensor * t, int64_t n) {
    return t != nullptr && t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == n && on_host(t);
}

bool bias_fits(const ggml_tensor * w, const ggml_tensor * b) {
    return b == nullptr ||
           (b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) && b->ne[0] == w->ne[1] && ggml_nelements(b) == b->ne[0]);
}

// A 2-D convolution, position tile by position tile to whichever thread asks next: each tile's input columns
// unfolded into a buffer of the thread's, then one OpenBLAS sgemm of all output channels over them, written
// straight into the output planes, bias and activation on the rows just written.
struct ConvSettings {
    int32_t stride, pad;
    Act act;
};
constexpr int64_t kConvTile = 256;  // output positions a task

void conv_2d_tiles(ggml_tensor * dst, int, int nth, void *) {
    const ggml_tensor * k = dst->src[0];  // F32 [KW, KH, IC, OC]
    const ggml_tensor * x = dst->src[1];  // F32 [W, H, IC, N]
    const ggml_tensor * b = dst->src[2];  // F32 [OC] or null
    const auto st = custom_settings<ConvSettings>(dst);
    const int64_t KW = k->ne[0], KH = k->ne[1], IC = k->ne[2], OC = k->ne[3], K = KW * KH * IC;
    const int64_t W = x->ne[0], H = x->ne[1], OW = dst->ne[0], OH = dst->ne[1], N = dst->ne[3];
    const int64_t plane = OW * OH, tiles = (plane + kConvTile - 1) / kConvTile;
    const auto * kernel = static_cast<const float *>(k->data);
    const auto * bias = b != nullptr ? static_cast<const float *>(b->data) : nullptr;
    shared_tasks(dst, nth, N * tiles, [&](int64_t task) {
        const int64_t n = task / tiles, p0 = task % tiles * kConvTile, P = std::min(kConvTile, plane - p0);
        std::vector<float> & cols = thread_scratch::floats(thread_scratch::Floats::conv_columns);
        thread_scratch::fit(cols, static_cast<size_t>(kConvTile * K));
        const float * image = static_cast<const float *>(x->data) + n * W * H * IC;
        // cols [P, K]: position p's receptive field in the kernel's order (kw fastest, then kh, then ic)
        for (int64_t p = 0; p < P; ++p) {
            const int64_t oh = (p0 + p) / OW, ow = (p0 + p) % OW;
            float * row = cols.data() + p * K;
            for (int64_t ic = 0; ic < IC; ++ic)
                for (int64_t kh = 0; kh < KH; ++kh) {
                    const int64_t ih = oh * st.stride - st.pad + kh;
                    for (int64_t kw = 0; kw < KW; ++kw) {
                        const int64_t iw = ow * st.stride - st.pad + kw;
                        *row++ = ih >= 0 && ih < H && iw >= 0 && iw < W ? image[(ic * H + ih) * W + iw] : 0.0f;
                    }
                }
        }
        float * out = static_cast<float *>(dst->data) + n * OC * plane + p0;
        // out [OC, P] (rows a plane apart) = kernel [OC, K] * cols [P, K]^T
        const core::BlasSlot slot;
        core::require(slot);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(OC), static_cast<int>(P), static_cast<int>(K),
                    1.0f, kernel, static_cast<int>(K), cols.data(), static_cast<int>(K), 0.0f, out, static_cast<int>(plane));
        if (bias == nullptr && st.act == Act::none) return;
        for (int64_t oc = 0; oc < OC; ++oc) {
            float * row = out + oc * plane;
            if (bias != nullptr)
                for (int64_t j = 0; j < P; ++j) row[j] += bias[oc];
            epilogue(row, P, nullptr, st.act, nullptr, 1.0f);
        }
    });
}

}  // namespace

bool conv_2d_fits(const ggml_tensor * kernel, const ggml_tensor * x, const ggml_tensor * b) {
    if (kernel->type != GGML_TYPE_F32 && kernel->type != GGML_TYPE_F16) return false;
    if (!on_host(kernel) || !ggml_is_contiguous(kernel) || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x)) return false;
    if (x->ne[2] != kernel->ne[2]) return false;
    return b == nullptr || (b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) && ggml_nelements(b) == kernel->ne[3]);
}

ggml_tensor * conv_2d(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * x, int stride, int pad, ggml_tensor * b,
                      Act act) {
    core::hold_blas_to_one_thread();  // the node calls it on every graph thread
    const int64_t OW = (x->ne[0] + 2 * pad - kernel->ne[0]) / stride + 1;
    const int64_t OH = (x->ne[1] + 2 * pad - kernel->ne[1]) / stride + 1;
    ggml_tensor * args[] = {as_f32(ctx, kernel), x, b};
    ggml_tensor * y = ggml_custom_4d(ctx, GGML_TYPE_F32, OW, OH, kernel->ne[3], x->ne[3], args, b != nullptr ? 3 : 2,
                                     conv_2d_tiles, GGML_N_TASKS_MAX, nullptr);
    set_custom_settings(y, ConvSettings{stride, pad, act});
    return ggml_set_name(y, "conv_2d");
}

bool on_host(const ggml_tensor * w) {
    // A view of a weight (a kernel reshaped to a matrix) has its buffer only once allocated.
    const ggml_backend_buffer_t buf = w->buffer != nullptr ? w->buffer : w->view_src != nullptr ? w->view_src->buffer : nullptr;
    return buf != nullptr && ggml_backend_buffer_is_host(buf);
}

ggml_tensor * product(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x) {
    return blas_fits(w, x) ? sgemm_node(ctx, w, x, nullptr, Act::none) : ggml_mul_mat(ctx, w, x);
}

ggml_tensor * activate(ggml_context * ctx, ggml_tensor * y, Act act) {
    switch (act) {
    case Act::relu: return ggml_relu(ctx, y);
    case Act::silu: return ggml_silu(ctx, y);
    case Act::gelu_erf: return ggml_gelu_erf(ctx, y);
    case Act::none: break;
    }
    return y;
}

ggml_tensor * linear(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, ggml_tensor * b, bool raise_prec, Act act) {
    if (blas_fits(w, x) && bias_fits(w, b)) return sgemm_node(ctx, w, x, b, act);
    ggml_tensor * y = product(ctx, w, x);
    if (raise_prec && w->type == GGML_TYPE_F16) {
        accumulate_f32(y);
    }
    if (b != nullptr) y = ggml_add(ctx, y, b);
    return activate(ctx, y, act);
}

ggml_tensor * linear_stack(ggml_context * ctx, ggml_tensor * x, const std::array<ggml_tensor *, 3> & w,
                           const std::array<ggml_tensor *, 3> & b) {
    for (int j = 0; j < 3; ++j)
        if (w[j] == nullptr || !blas_fits(w[j], x) || !bias_fits(w[j], b[j])) return nullptr;
    return sgemm_node(ctx, w, x, b, Act::none);
}

ggml_tensor * linear_residual(ggml_context * ctx, ggml_tensor * r, ggml_tensor * w, ggml_tensor * x, ggml_tensor * b,
                              float scale, Act act) {
    if (r == nullptr) {
        ggml_tensor * y = linear(ctx, w, x, b, true, act);
        return scale != 1.0f ? ggml_scale(ctx, y, scale) : y;
    }
    const bool r_fits = r->type == GGML_TYPE_F32 && ggml_is_contiguous(r) && r->ne[0] == w->ne[1] &&
                        r->ne[1] == x->ne[1] && r->ne[2] == x->ne[2] && r->ne[3] == x->ne[3];
    if (blas_fits(w, x) && bias_fits(w, b) && r_fits) return sgemm_node(ctx, w, x, b, act, r, scale);
    ggml_tensor * y = linear(ctx, w, x, b, true, act);
    return ggml_add(ctx, r, scale != 1.0f ? ggml_scale(ctx, y, scale) : y);
}

ggml_tensor * layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b, float eps) {
    const int64_t n = x->ne[0];
    if (x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) && ggml_nrows(x) >= kMinColumns && f32_row(w, n) &&
        (b == nullptr || f32_row(b, n))) {
        ggml_tensor * args[] = {x, w, b};
        ggml_tensor * y = ggml_custom_4d(ctx, GGML_TYPE_F32, n, x->ne[1], x->ne[2], x->ne[3], args, b != nullptr ? 3 : 2,
                                         layer_norm_rows, GGML_N_TASKS_MAX, nullptr);
        set_custom_settings(y, eps);
        return ggml_set_name(y, "layer_norm");
    }
    ggml_tensor * y = ggml_mul(ctx, ggml_norm(ctx, x, eps), w);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

ggml_tensor * natural_log(ggml_context * ctx, ggml_tensor * x, bool host) {
    if (!host || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || ggml_nrows(x) < kMinColumns)
        return ggml_log(ctx, x);
    ggml_tensor * args[] = {x};
    ggml_tensor * y = ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 1, log_values,
                                     GGML_N_TASKS_MAX, nullptr);
    return ggml_set_name(y, "log");
}

ggml_context * new_context(size_t bytes, bool no_alloc) {
    return ggml_init({std::max<size_t>(bytes, 1), nullptr, no_alloc});
}

int stack_graph_nodes(int64_t blocks, int64_t per_block) {
    const int64_t need = (blocks + 2) * per_block;
    return static_cast<int>(std::min<int64_t>(std::max<int64_t>(need, 8192), INT32_MAX / 2));
}

size_t graph_ctx_bytes(int nodes, size_t floor) {
    const auto n = static_cast<size_t>(nodes);
    return std::max(floor, n * ggml_tensor_overhead() + ggml_graph_overhead_custom(n, false));
}

ggml_cgraph * new_graph(ggml_context * ctx, int max_nodes) {
    // ggml asserts instead of failing when the context cannot hold the graph: check the room first.
    const size_t need = ggml_graph_overhead_custom(static_cast<size_t>(max_nodes), false);
    if (ctx == nullptr || ggml_get_mem_size(ctx) - ggml_used_mem(ctx) < need + ggml_tensor_overhead()) return nullptr;
    return ggml_new_graph_custom(ctx, static_cast<size_t>(max_nodes), false);
}

ggml_cgraph * new_graph(ggml_context * ctx, int max_nodes, const char * failure) {
    ggml_cgraph * g = new_graph(ctx, max_nodes);
    if (g == nullptr && failure != nullptr) log_msg(HARKWELL_LOG_ERROR, "%s", failure);
    return g;
}


ggml_tensor * marked(ggml_tensor * t, const char * name) {
    ggml_set_name(t, name);
    debug::mark_tensor_for_dump(t);
    return t;
}

ggml_tensor * last_row(ggml_context * ctx, ggml_tensor * x) {
    return ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], (x->ne[1] - 1) * x->nb[1]));
}

}  // namespace harkwell::graph
