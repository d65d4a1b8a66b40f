/*
 * Builds one ggml node that computes multi-head attention, and holds the kernel that node runs.
 * attend() puts the tensors in the node's sources in the order of Src and the plain numbers in its
 * settings; run() reads both back when the graph is computed. A task covers one item, one head and
 * up to 64 queries, and passes from score products through the masks and softmax_row() to the
 * product with the values. Tasks write separate parts of the output, so they need no lock among
 * themselves. run() repeats none of the checks in fits(), so inputs must pass those before
 * attend().
 */
#include "core/blocks/block_attention.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/blas_buffers.h"
#include "core/blas_threads.h"
#include "core/cpu_clones.h"
#include "core/graph_util.h"
#include "core/thread_scratch.h"
#include "core/vec8.h"

#define HARKWELL_ATTN_KERNEL HARKWELL_AVX2_CLONES

namespace harkwell::block_attention {
namespace {

using vec8::F8;

constexpr int64_t kBlockRows = 64;  // queries per task: its scores stay in cache between the products

// Optional sources come after the three required ones: attend() drops nulls from the end, while a
// null in the middle keeps its place so that these indices still hold.
enum Src { kQ, kK, kV, kPos, kBiasU, kBiasV, kMask0, kMask1, kSrcs };

struct Settings {
    int32_t n_heads;
    float scale;
    int32_t pos_offset;
    int32_t left;
    int32_t right;
};

// s[j] += bd[j] (when given) for j in [lo, hi), -inf outside; then the row becomes e^(s - max), zeros when
// every entry is -inf. Returns what the row's weights are to be multiplied by (1 / their sum, or 0). Masks
// are added beforehand.
HARKWELL_ATTN_KERNEL float softmax_row(float * s, const float * bd, int64_t n, int64_t lo, int64_t hi) {
    for (int64_t j = 0; j < lo; ++j) s[j] = -INFINITY;
    for (int64_t j = hi; j < n; ++j) s[j] = -INFINITY;
    int64_t j = lo;
    if (bd != nullptr) {
        // Starts at lo, so with lo = 3 and hi = 21 the vectors cover 3..18 and the scalar loop 19
        // and 20. bd is read inside [lo, hi) only, because the caller's pointer may lie outside
        // its buffer for other j.
        for (; j + 8 <= hi; j += 8) *reinterpret_cast<F8 *>(s + j) += *reinterpret_cast<const F8 *>(bd + j);
        for (; j < hi; ++j) s[j] += bd[j];
    }
    float mx = -INFINITY;
    j = lo;
    F8 m8 = F8{} - INFINITY;
    for (; j + 8 <= hi; j += 8) {
        const F8 x = *reinterpret_cast<const F8 *>(s + j);
        m8 = x > m8 ? x : m8;
    }
    for (int k = 0; k < 8; ++k) mx = std::max(mx, m8[k]);
    for (; j < hi; ++j) mx = std::max(mx, s[j]);
    // Covers an empty window as well as a fully masked one. It must return before the subtraction
    // below, since -inf minus -inf is NaN.
    if (mx == -INFINITY) {
        std::fill(s, s + n, 0.0f);
        return 0.0f;
    }
    F8 sum8{};
    float sum = 0.0f;
    j = lo;
    for (; j + 8 <= hi; j += 8) {
        // With the maximum subtracted the largest exponent is 0, so the exponentials cannot
        // overflow and the sum is about 1 or more, which keeps the final division away from zero.
        F8 e = *reinterpret_cast<const F8 *>(s + j) - mx;
        vec8::exp(e);
        *reinterpret_cast<F8 *>(s + j) = e;
        sum8 += e;
    }
    for (int k = 0; k < 8; ++k) sum += sum8[k];
    for (; j < hi; ++j) {
        s[j] = std::exp(s[j] - mx);
        sum += s[j];
    }
    // The product with the values runs over all n columns, so keys outside the window need a
    // weight of exactly zero.
    for (j = 0; j < lo; ++j) s[j] = 0.0f;
    for (j = hi; j < n; ++j) s[j] = 0.0f;
    return 1.0f / sum;
}

const float * f32_at(const ggml_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    return reinterpret_cast<const float *>(static_cast<const char *>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] +
                                           i3 * t->nb[3]);
}

// Adds mask row (query i, item b) to s over [lo, hi).
void add_mask(float * s, const ggml_tensor * m, int64_t i, int64_t b, int64_t lo, int64_t hi, std::vector<float> & tmp) {
    if (m == nullptr) return;
    // An axis of length 1 is broadcast: its one row serves every query, or every item.
    const char * row = static_cast<const char *>(m->data) + (m->ne[1] == 1 ? 0 : i) * m->nb[1] +
                       (m->ne[3] == 1 ? 0 : b) * m->nb[3];
    const float * v = reinterpret_cast<const float *>(row);
    if (m->type == GGML_TYPE_F16) {
        thread_scratch::fit(tmp, static_cast<size_t>(hi - lo));
        ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t *>(row) + lo, tmp.data(), hi - lo);
        // Only the visible part is converted, so the pointer moves back by lo: with lo = 10, v[10]
        // is tmp[0].
        v = tmp.data() - lo;
    }
    for (int64_t j = lo; j < hi; ++j) s[j] += v[j];
}

// Row stride in floats, as BLAS wants it. rows_f32() has checked that the byte stride divides
// evenly.
int ld(const ggml_tensor * t) { return static_cast<int>(t->nb[1] / sizeof(float)); }

// Each (item, head, block of queries) is a task, handed to whichever thread asks next.
void run(ggml_tensor * dst, int, int nth, void *) {
    const auto st = graph::custom_settings<Settings>(dst);
    const ggml_tensor * q = dst->src[kQ];
    const ggml_tensor * k = dst->src[kK];
    const ggml_tensor * v = dst->src[kV];
    const ggml_tensor * pos = dst->src[kPos];
    const ggml_tensor * bu = dst->src[kBiasU];
    const ggml_tensor * bv = dst->src[kBiasV];
    const int64_t H = st.n_heads, hd = q->ne[0] / H, Tq = q->ne[1], Tkv = k->ne[1], B = q->ne[2];
    const int64_t P = pos != nullptr ? pos->ne[1] : 0;
    const bool limited = st.left >= 0 && st.right >= 0;
    // Rounded up: 130 queries make blocks of 64, 64 and 2.
    const int64_t blocks = (Tq + kBlockRows - 1) / kBlockRows;
    const int64_t tasks = B * H * blocks;

    graph::shared_tasks(dst, nth, tasks, [&](int64_t task) {
        std::vector<float> & scratch = thread_scratch::floats(thread_scratch::Floats::attention_scores);
        std::vector<float> & mask_tmp = thread_scratch::floats(thread_scratch::Floats::attention_mask);
        // Blocks vary fastest, then heads, then items. With H = 2 and 3 blocks, task 10 is item 1,
        // head 1 and first query 64.
        const int64_t b = task / (H * blocks), h = task / blocks % H, i0 = task % blocks * kBlockRows;
        const int64_t nq = std::min(kBlockRows, Tq - i0);
        // Columns of the position table the block reads: query i, key j reads j - i + offset.
        int64_t c0 = 0, nc = 0;
        if (pos != nullptr) {
            // The last query with key 0 needs the lowest column, the first query with the last key
            // the highest. With offset 99, P = 199, Tkv = 100 and queries 0..63 that is 36..198,
            // so nc = 163.
            c0 = std::max<int64_t>(0, st.pos_offset - (i0 + nq - 1));
            const int64_t c1 = std::min<int64_t>(P - 1, st.pos_offset + Tkv - 1 - i0);
            nc = std::max<int64_t>(0, c1 - c0 + 1);
        }
        thread_scratch::fit(scratch, static_cast<size_t>(2 * nq * hd + nq * Tkv + nq * nc + nq));
        const core::BlasSlot slot;  // the task's three products
        // Throws std::bad_alloc when there is no slot, before this task has written any output.
        core::require(slot);
        float * qu = scratch.data();
        float * qv = qu + nq * hd;
        float * s = qv + nq * hd;
        float * bd = s + nq * Tkv;
        float * norm = bd + nq * nc;  // each row's 1 / sum, applied to its hd outputs rather than its Tkv weights
        // The block's queries, biased and scaled: the products then give scaled scores.
        for (int64_t r = 0; r < nq; ++r) {
            const float * src = f32_at(q, i0 + r, b, 0) + h * hd;
            const float * u = bu != nullptr ? f32_at(bu, h, 0, 0) : nullptr;
            const float * w = bv != nullptr ? f32_at(bv, h, 0, 0) : nullptr;
            for (int64_t c = 0; c < hd; ++c) {
                qu[r * hd + c] = (src[c] + (u != nullptr ? u[c] : 0.0f)) * st.scale;
                qv[r * hd + c] = (src[c] + (w != nullptr ? w[c] : 0.0f)) * st.scale;
            }
        }
        // k's rows hold all heads side by side: the pointer starts at head h and the stride ld(k)
        // steps over the others.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(nq), static_cast<int>(Tkv),
                    static_cast<int>(hd), 1.0f, qu, static_cast<int>(hd), f32_at(k, 0, b, 0) + h * hd, ld(k), 0.0f, s,
                    static_cast<int>(Tkv));
        // With no column in range the product is skipped, and the limits below then leave each row
        // an empty window.
        if (nc > 0) {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(nq), static_cast<int>(nc),
                        static_cast<int>(hd), 1.0f, qv, static_cast<int>(hd), f32_at(pos, c0, 0, 0) + h * hd, ld(pos),
                        0.0f, bd, static_cast<int>(nc));
        }
        for (int64_t r = 0; r < nq; ++r) {
            const int64_t i = i0 + r;
            float * row = s + r * Tkv;
            int64_t lo = 0, hi = Tkv;  // keys [lo, hi) this query sees
            const float * bd_row = nullptr;
            if (pos != nullptr) {
                // Key j reads column j - i + offset, at bd_row[j].
                lo = std::max(lo, c0 + i - st.pos_offset);
                hi = std::min(hi, c0 + nc + i - st.pos_offset);
                // The pointer is shifted so that j indexes it directly. In the example above,
                // query 10 and key 0 need column 89, which is entry 89 - 36 = 53 of the row.
                bd_row = bd + r * nc + (st.pos_offset - i - c0);
            }
            if (limited) {
                // With left = 2 and right = 1, query 5 sees keys 3..6, so the window is [3, 7).
                lo = std::max(lo, i - st.left);
                hi = std::min(hi, i + st.right + 1);
            }
            // The limits can cross or pass the end when a query is far from all keys. From here on
            // 0 <= lo <= hi <= Tkv, which the mask and softmax loops rely on.
            lo = std::min(std::max<int64_t>(lo, 0), Tkv);
            hi = std::max(hi, lo);
            add_mask(row, dst->src[kMask0], i, b, lo, hi, mask_tmp);
            add_mask(row, dst->src[kMask1], i, b, lo, hi, mask_tmp);
            norm[r] = softmax_row(row, bd_row, Tkv, lo, hi);
        }
        // Output rows hold all heads next to each other, so the task fills hd columns of its own
        // rows and strides over the H * hd of a full row.
        float * out = static_cast<float *>(dst->data) + (b * Tq + i0) * H * hd + h * hd;
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(nq), static_cast<int>(hd),
                    static_cast<int>(Tkv), 1.0f, s, static_cast<int>(Tkv), f32_at(v, 0, b, 0) + h * hd, ld(v), 0.0f,
                    out, static_cast<int>(H * hd));
        for (int64_t r = 0; r < nq; ++r)
            for (int64_t c = 0; c < hd; ++c) out[r * H * hd + c] *= norm[r];
    });
}

bool rows_f32(const ggml_tensor * t, int64_t width, int64_t B) {
    return t != nullptr && t->type == GGML_TYPE_F32 && t->ne[0] == width && t->ne[2] == B && t->ne[3] == 1 &&
           t->nb[0] == sizeof(float) && t->nb[1] % sizeof(float) == 0;
}

// A mask may be longer than the keys or queries, as only its leading part is read. Its elements
// must be packed because rows are read as plain arrays.
bool mask_fits(const ggml_tensor * m, int64_t Tkv, int64_t Tq, int64_t B) {
    if (m == nullptr) return true;
    return (m->type == GGML_TYPE_F32 || m->type == GGML_TYPE_F16) && m->ne[0] >= Tkv && m->nb[0] == ggml_type_size(m->type) &&
           (m->ne[1] == 1 || m->ne[1] >= Tq) && m->ne[2] == 1 && (m->ne[3] == 1 || m->ne[3] == B);
}

bool bias_fits(const ggml_tensor * t, int64_t hd, int64_t H) {
    return t == nullptr || (t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && t->ne[0] == hd && ggml_nelements(t) == hd * H);
}

}  // namespace

bool fits(const Inputs & in) {
    if (in.q == nullptr || in.k == nullptr || in.v == nullptr || in.n_heads < 1) return false;
    const int64_t width = in.q->ne[0], H = in.n_heads, B = in.q->ne[2], Tq = in.q->ne[1], Tkv = in.k->ne[1];
    if (width % H != 0 || Tq < 1 || Tkv < 1 || Tq > INT32_MAX / 2 || Tkv > INT32_MAX / 2) return false;
    const int64_t hd = width / H;
    if (!rows_f32(in.q, width, B) || !rows_f32(in.k, width, B) || !rows_f32(in.v, width, B) || in.v->ne[1] != Tkv)
        return false;
    if (in.pos != nullptr && !rows_f32(in.pos, width, 1)) return false;
    // Biases are accepted only along with a position table.
    if (in.pos == nullptr && (in.bias_u != nullptr || in.bias_v != nullptr)) return false;
    return bias_fits(in.bias_u, hd, H) && bias_fits(in.bias_v, hd, H) && mask_fits(in.masks[0], Tkv, Tq, B) &&
           mask_fits(in.masks[1], Tkv, Tq, B);
}

ggml_tensor * attend(ggml_context * ctx, const Inputs & in) {
    // Done while the graph is built, so the setting is in place before run() makes its first
    // product.
    core::hold_blas_to_one_thread();
    ggml_tensor * args[kSrcs] = {in.q, in.k, in.v, in.pos, in.bias_u, in.bias_v, in.masks[0], in.masks[1]};
    int n = kSrcs;
    while (n > 0 && args[n - 1] == nullptr) --n;
    // Any number of graph threads may join in. The user pointer stays null because the settings
    // are attached to the node just below.
    ggml_tensor * out = ggml_custom_4d(ctx, GGML_TYPE_F32, in.q->ne[0], in.q->ne[1], in.q->ne[2], 1, args, n, run,
                                       GGML_N_TASKS_MAX, nullptr);
    const Settings st{in.n_heads, in.scale, in.pos_offset, in.left, in.right};
    graph::set_custom_settings(out, st);
    return ggml_set_name(out, "block_attention");
}

}  // namespace harkwell::block_attention
