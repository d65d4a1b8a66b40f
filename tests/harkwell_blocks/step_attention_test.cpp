// The decode step's attention against a double-precision softmax over the same cache values: every thread
// count splits the rows differently (shares within a sequence, across sequences, threads with no rows), masks
// hide rows, tails or whole sequences, F16 and F32 caches, head sizes the vector kernels take and one they do not.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/step_attention.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace harkwell::step_attention_test {
namespace {

namespace sa = harkwell::step_attention;

enum class Mask { None, Open, Some, OneSequenceShut, Tail };

struct Case {
    int hd, n_heads, n_kv_heads, n_keys, first_row, n_seq;
    ggml_type type;
    Mask mask;
};

// The cache as a family holds it: rows of n_kv_heads * hd values, n_ctx rows per sequence.
struct Cache {
    int n_ctx, J;
    std::vector<float> k, v;  // values as stored (F16-rounded for an F16 cache)
};

float stored(float x, ggml_type type) { return type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(ggml_fp32_to_fp16(x)) : x; }

std::vector<double> reference(const Case & c, const Cache & cache, const std::vector<float> & q,
                              const std::vector<float> & mask, float scale) {
    const int G = c.n_heads / c.n_kv_heads;
    std::vector<double> out(static_cast<size_t>(c.hd) * c.n_heads * c.n_seq, 0.0);
    for (int b = 0; b < c.n_seq; ++b)
        for (int i = 0; i < c.n_heads; ++i) {
            const int h = i / G;
            const float * qi = q.data() + (static_cast<size_t>(b) * c.n_heads + i) * c.hd;
            std::vector<double> s(static_cast<size_t>(c.n_keys));
            double top = -INFINITY;
            for (int r = 0; r < c.n_keys; ++r) {
                const size_t row = (static_cast<size_t>(b) * cache.n_ctx + c.first_row + r) * cache.J + h * c.hd;
                double dot = 0;
                for (int d = 0; d < c.hd; ++d) dot += static_cast<double>(qi[d]) * cache.k[row + d];
                s[r] = dot * scale + (mask.empty() ? 0.0 : mask[static_cast<size_t>(b) * c.n_keys + r]);
                top = std::max(top, s[r]);
            }
            if (top == -INFINITY) continue;
            double total = 0;
            double * o = out.data() + (static_cast<size_t>(b) * c.n_heads + i) * c.hd;
            for (int r = 0; r < c.n_keys; ++r) {
                const double w = std::exp(s[r] - top);
                total += w;
                const size_t row = (static_cast<size_t>(b) * cache.n_ctx + c.first_row + r) * cache.J + h * c.hd;
                for (int d = 0; d < c.hd; ++d) o[d] += w * cache.v[row + d];
            }
            for (int d = 0; d < c.hd; ++d) o[d] /= total;
        }
    return out;
}

std::vector<float> mask_values(const Case & c, std::mt19937 & rng) {
    if (c.mask == Mask::None) return {};
    std::vector<float> m(static_cast<size_t>(c.n_keys) * c.n_seq, 0.0f);
    std::bernoulli_distribution hide(0.3);
    for (int b = 0; b < c.n_seq; ++b)
        for (int r = 0; r < c.n_keys; ++r) {
            float & x = m[static_cast<size_t>(b) * c.n_keys + r];
            if (c.mask == Mask::Some && hide(rng) && r != 0) x = -INFINITY;
            if (c.mask == Mask::OneSequenceShut && b == 0) x = -INFINITY;
            if (c.mask == Mask::Tail && r > c.n_keys * (b + 1) / (c.n_seq + 2)) x = -INFINITY;  // rows not written yet
        }
    return m;
}

void check(const Case & c, int threads) {
    SCOPED_TRACE(::testing::Message() << "hd " << c.hd << " heads " << c.n_heads << "/" << c.n_kv_heads << " keys "
                                      << c.n_keys << " from " << c.first_row << " seqs " << c.n_seq << " "
                                      << ggml_type_name(c.type) << " mask " << static_cast<int>(c.mask) << " threads "
                                      << threads);
    std::mt19937 rng(static_cast<unsigned>(c.hd * 131 + c.n_keys * 7 + threads));
    std::normal_distribution<float> nd(0.0f, 1.0f);
    Cache cache{c.first_row + c.n_keys + 3, c.n_kv_heads * c.hd, {}, {}};
    const size_t cells = static_cast<size_t>(cache.n_ctx) * cache.J * c.n_seq;
    cache.k.resize(cells);
    cache.v.resize(cells);
    for (size_t i = 0; i < cells; ++i) {
        cache.k[i] = stored(nd(rng), c.type);
        cache.v[i] = stored(nd(rng), c.type);
    }
    std::vector<float> q(static_cast<size_t>(c.hd) * c.n_heads * c.n_seq);
    for (float & x : q) x = 2.0f * nd(rng);  // sharp enough that the max matters
    const std::vector<float> mask = mask_values(c, rng);
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.hd));

    ggml_backend_t backend = ggml_backend_cpu_init();
    ASSERT_NE(backend, nullptr);
    ggml_backend_cpu_set_n_threads(backend, threads);
    ggml_init_params ip{64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * kc = ggml_new_tensor_1d(ctx, c.type, static_cast<int64_t>(cells));
    ggml_tensor * vc = ggml_new_tensor_1d(ctx, c.type, static_cast<int64_t>(cells));
    ggml_tensor * qt = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.hd, 1, c.n_heads, c.n_seq);
    ggml_tensor * mt = mask.empty() ? nullptr : ggml_new_tensor_4d(ctx, GGML_TYPE_F16, c.n_keys, 1, 1, c.n_seq);
    const size_t es = ggml_type_size(c.type), row = es * cache.J;
    auto view = [&](ggml_tensor * all) {
        return ggml_view_4d(ctx, all, c.hd, c.n_keys, c.n_kv_heads, c.n_seq, row, es * c.hd, row * cache.n_ctx,
                            row * c.first_row);
    };
    ggml_tensor * kv = view(kc);
    ggml_tensor * vv = view(vc);
    ASSERT_TRUE(sa::fits(qt, kv, vv, mt));
    sa::State state;
    state.scale = scale;
    ggml_tensor * out = ggml_cont(ctx, sa::attend(ctx, qt, kv, vv, mt, state));
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, out);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
    ASSERT_NE(buf, nullptr);
    auto upload = [&](ggml_tensor * t, const std::vector<float> & values) {
        if (t->type == GGML_TYPE_F32) return ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
        std::vector<ggml_fp16_t> h(values.size());
        for (size_t i = 0; i < values.size(); ++i) h[i] = ggml_fp32_to_fp16(values[i]);
        ggml_backend_tensor_set(t, h.data(), 0, ggml_nbytes(t));
    };
    upload(kc, cache.k);
    upload(vc, cache.v);
    upload(qt, q);
    if (mt != nullptr) upload(mt, mask);
    const std::vector<double> want = reference(c, cache, q, mask, scale);
    std::vector<float> got(want.size());
    for (int run = 0; run < 2; ++run) {  // the second compute finds the op's state as the first left it
        ASSERT_EQ(ggml_backend_graph_compute(backend, gf), GGML_STATUS_SUCCESS);
        ggml_backend_tensor_get(out, got.data(), 0, ggml_nbytes(out));
        double worst = 0;
        for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
        EXPECT_LT(worst, 2e-5) << "run " << run;
    }
    if (c.mask == Mask::OneSequenceShut) {
        for (int i = 0; i < c.hd * c.n_heads; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], 0.0f) << "a shut sequence gives zeros";
    }
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
    ggml_backend_free(backend);
}

TEST(StepAttention, MatchesSoftmaxForEverySplit) {
    const Case cases[] = {
        {128, 16, 8, 1000, 0, 1, GGML_TYPE_F16, Mask::Open},        // a Qwen3-sized step
        {128, 16, 8, 37, 5, 1, GGML_TYPE_F16, Mask::Some},          // a window after row 5, holes in it
        {64, 8, 2, 3, 0, 1, GGML_TYPE_F16, Mask::None},             // fewer rows than threads
        {64, 4, 4, 70, 0, 1, GGML_TYPE_F32, Mask::Some},            // F32 cache, no grouping
        {40, 6, 3, 50, 0, 1, GGML_TYPE_F16, Mask::Open},            // head size the vector kernels do not take
        {128, 16, 8, 200, 0, 3, GGML_TYPE_F16, Mask::Some},         // a batched step
        {64, 8, 4, 33, 0, 2, GGML_TYPE_F16, Mask::OneSequenceShut}, // every row of one sequence hidden
        {128, 16, 8, 300, 0, 3, GGML_TYPE_F16, Mask::Tail},         // whole-cache graphs: each sequence's tail hidden
    };
    for (const Case & c : cases)
        for (int threads : {1, 3, 4, 8}) check(c, threads);
}

TEST(StepAttention, RefusesWhatItCannotTake) {
    ggml_init_params ip{24 * ggml_tensor_overhead(), nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * q = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 64, 1, 8, 1);
    ggml_tensor * cache = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 64 * 4 * 16);
    ggml_tensor * k = ggml_view_4d(ctx, cache, 64, 10, 4, 1, 64 * 4 * 2, 64 * 2, 64 * 4 * 16 * 2, 0);
    ggml_tensor * mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 10, 1);
    EXPECT_TRUE(sa::fits(q, k, k, mask));
    EXPECT_FALSE(sa::fits(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 64, 2, 8, 1), k, k, mask)) << "two query rows";
    EXPECT_FALSE(sa::fits(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 64, 1, 6, 1), k, k, mask)) << "6 heads over 4";
    EXPECT_FALSE(sa::fits(q, ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 64, 10, 4, 1), k, mask)) << "heads not side by side";
    EXPECT_FALSE(sa::fits(q, ggml_new_tensor_4d(ctx, GGML_TYPE_Q8_0, 64, 10, 4, 1), k, mask)) << "quantised keys";
    EXPECT_FALSE(sa::fits(q, k, k, ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 9, 1))) << "mask shorter than the keys";
    EXPECT_FALSE(sa::fits(q, k, k, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 10, 1))) << "F32 mask";
    ggml_free(ctx);
}

}  // namespace
}  // namespace harkwell::step_attention_test
