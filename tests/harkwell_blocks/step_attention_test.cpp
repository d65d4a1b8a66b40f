// The decode step's attention against a double-precision softmax over the same cache values: every thread
// count splits the rows differently (shares within a sequence, across sequences, threads with no rows), masks
// hide rows, tails or whole sequences, F16 and F32 caches, head sizes the vector kernels take and one they do not.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "blocks_harness.h"
#include "core/step/step_attention.h"
#include "ggml-backend.h"

namespace harkwell::step_attention_test {
namespace {

namespace sa = harkwell::step_attention;

// Checks the single-step attention op in two ways. check() fills a K/V cache with random values,
// runs attend() over a window of its rows and compares the output with reference(), a plain
// softmax in double precision. check_new_token() gives attend_new() raw query, key and value heads
// and compares its output and cache writes with the same work done by separate ggml nodes on a
// twin cache. In both, the graph is built and allocated first, then the inputs are uploaded, and
// only then is it computed. Mask says which cache rows mask_values() hides from the queries.
enum class Mask { None, Open, Some, OneSequenceShut, Tail };

struct Case {
    // n_heads must be a multiple of n_kv_heads, because equal groups of query heads share a K/V
    // head. The window is n_keys rows starting at first_row, and the mask covers only that window.
    int hd, n_heads, n_kv_heads, n_keys, first_row, n_seq;
    ggml_type type;
    Mask mask;
};

// The cache as a family holds it: rows of n_kv_heads * hd values, n_ctx rows per sequence.
struct Cache {
    int n_ctx, J;
    std::vector<float> k, v;  // values as stored (F16-rounded for an F16 cache)
};

// The reference has to work on the values the op reads. Unrounded ones would add the F16 storage
// error to the difference being measured.
float stored(float x, ggml_type type) { return type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(ggml_fp32_to_fp16(x)) : x; }

std::vector<double> reference(const Case & c, const Cache & cache, const std::vector<float> & q,
                              const std::vector<float> & mask, float scale) {
    // G query heads share one K/V head: with 16 over 8, G is 2 and query head 5 reads K/V head 2.
    const int G = c.n_heads / c.n_kv_heads;
    std::vector<double> out(static_cast<size_t>(c.hd) * c.n_heads * c.n_seq, 0.0);
    for (int b = 0; b < c.n_seq; ++b)
        for (int i = 0; i < c.n_heads; ++i) {
            const int h = i / G;
            const float * qi = q.data() + (static_cast<size_t>(b) * c.n_heads + i) * c.hd;
            std::vector<double> s(static_cast<size_t>(c.n_keys));
            double top = -INFINITY;
            for (int r = 0; r < c.n_keys; ++r) {
                // Whole sequences of n_ctx rows come first, then rows, then heads within a row.
                // With 8 heads of 128 values, row 5 of sequence 0 starts at 5120 and its head 1 at
                // 5248.
                const size_t row = (static_cast<size_t>(b) * cache.n_ctx + c.first_row + r) * cache.J + h * c.hd;
                double dot = 0;
                for (int d = 0; d < c.hd; ++d) dot += static_cast<double>(qi[d]) * cache.k[row + d];
                // The mask is added after scaling and is indexed from the start of the window, not
                // from cache row 0.
                s[r] = dot * scale + (mask.empty() ? 0.0 : mask[static_cast<size_t>(b) * c.n_keys + r]);
                top = std::max(top, s[r]);
            }
            // If every row is hidden, the output keeps its initial zeros. Going on would compute
            // -inf minus -inf, and the NaN would spread through the whole head.
            if (top == -INFINITY) continue;
            double total = 0;
            double * o = out.data() + (static_cast<size_t>(b) * c.n_heads + i) * c.hd;
            for (int r = 0; r < c.n_keys; ++r) {
                // Subtracting the largest score keeps exp() at or below 1, so it cannot overflow,
                // and the division by total cancels the shift. Hidden rows get weight 0.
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
    // An empty vector stands for no mask at all: check() then passes a null tensor, unlike Open,
    // which passes a mask of zeros.
    if (c.mask == Mask::None) return {};
    std::vector<float> m(static_cast<size_t>(c.n_keys) * c.n_seq, 0.0f);
    std::bernoulli_distribution hide(0.3);
    for (int b = 0; b < c.n_seq; ++b)
        for (int r = 0; r < c.n_keys; ++r) {
            float & x = m[static_cast<size_t>(b) * c.n_keys + r];
            // Row 0 stays open so that no sequence is shut by chance; OneSequenceShut covers that
            // case on its own. The draw comes before the r != 0 test, so row 0 uses up a random
            // number too.
            if (c.mask == Mask::Some && hide(rng) && r != 0) x = -INFINITY;
            if (c.mask == Mask::OneSequenceShut && b == 0) x = -INFINITY;
            // The cut moves with the sequence: 300 keys in 3 sequences leave rows 0 to 60, 0 to
            // 120 and 0 to 180 open.
            if (c.mask == Mask::Tail && r > c.n_keys * (b + 1) / (c.n_seq + 2)) x = -INFINITY;  // rows not written yet
        }
    return m;
}

void upload(ggml_tensor * t, const std::vector<float> & values) {
    // The byte count comes from the tensor, so values must hold as many elements as it does. Any
    // type other than F32 is written as F16; -INFINITY survives that conversion, which the masks
    // rely on.
    if (t->type == GGML_TYPE_F32) return ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
    std::vector<ggml_fp16_t> h(values.size());
    for (size_t i = 0; i < values.size(); ++i) h[i] = ggml_fp32_to_fp16(values[i]);
    ggml_backend_tensor_set(t, h.data(), 0, ggml_nbytes(t));
}

std::vector<float> download(const ggml_tensor * t) {
    std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
    } else {
        std::vector<ggml_fp16_t> h(out.size());
        ggml_backend_tensor_get(t, h.data(), 0, ggml_nbytes(t));
        for (size_t i = 0; i < out.size(); ++i) out[i] = ggml_fp16_to_fp32(h[i]);
    }
    return out;
}

void check(const Case & c, int threads) {
    SCOPED_TRACE(::testing::Message() << "hd " << c.hd << " heads " << c.n_heads << "/" << c.n_kv_heads << " keys "
                                      << c.n_keys << " from " << c.first_row << " seqs " << c.n_seq << " "
                                      << ggml_type_name(c.type) << " mask " << static_cast<int>(c.mask) << " threads "
                                      << threads);
    // The seed depends only on the case and the thread count, so a failing combination repeats
    // with the same data.
    std::mt19937 rng(static_cast<unsigned>(c.hd * 131 + c.n_keys * 7 + threads));
    std::normal_distribution<float> nd(0.0f, 1.0f);
    // Three spare rows follow the window. They hold random values too, so reading beyond the
    // window, or taking n_keys for the sequence stride, would change the result.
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

    blocks_test::CpuGraph graph(64);
    ASSERT_TRUE(graph.ok());
    ggml_context * ctx = graph.ctx();
    ggml_tensor * kc = ggml_new_tensor_1d(ctx, c.type, static_cast<int64_t>(cells));
    ggml_tensor * vc = ggml_new_tensor_1d(ctx, c.type, static_cast<int64_t>(cells));
    ggml_tensor * qt = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.hd, 1, c.n_heads, c.n_seq);
    // The mask is F16 even when the cache is F32, since fits() turns down an F32 mask.
    ggml_tensor * mt = mask.empty() ? nullptr : ggml_new_tensor_4d(ctx, GGML_TYPE_F16, c.n_keys, 1, 1, c.n_seq);
    const size_t es = ggml_type_size(c.type), row = es * cache.J;
    auto view = [&](ggml_tensor * all) {
        // The strides are out of the usual order: stepping a key moves a whole row, stepping a
        // head only hd values. For 8 F16 heads of 128 values that is 2048 bytes against 256. The
        // offset skips the rows before the window.
        return ggml_view_4d(ctx, all, c.hd, c.n_keys, c.n_kv_heads, c.n_seq, row, es * c.hd, row * cache.n_ctx,
                            row * c.first_row);
    };
    ggml_tensor * kv = view(kc);
    ggml_tensor * vv = view(vc);
    ASSERT_TRUE(sa::fits(qt, kv, vv, mt));
    sa::State state;
    state.scale = scale;
    // The copy makes the output contiguous, so the flat read below lines up with the reference's
    // order of sequence, head and value.
    ggml_tensor * out = ggml_cont(ctx, sa::attend(ctx, qt, kv, vv, mt, state));
    ASSERT_TRUE(graph.alloc(out));
    upload(kc, cache.k);
    upload(vc, cache.v);
    upload(qt, q);
    if (mt != nullptr) upload(mt, mask);
    const std::vector<double> want = reference(c, cache, q, mask, scale);
    std::vector<float> got(want.size());
    for (int run = 0; run < 2; ++run) {  // the second compute finds the op's state as the first left it
        ASSERT_TRUE(graph.compute(threads));
        ggml_backend_tensor_get(out, got.data(), 0, ggml_nbytes(out));
        double worst = 0;
        for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
        EXPECT_LT(worst, 2e-5) << "run " << run;
    }
    if (c.mask == Mask::OneSequenceShut) {
        // Sequence 0 is the shut one and its values come first. The comparison is exact because
        // the tolerance above would let small leftovers through.
        for (int i = 0; i < c.hd * c.n_heads; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], 0.0f) << "a shut sequence gives zeros";
    }
}

TEST(StepAttention, MatchesSoftmaxForEverySplit) {
    const Case cases[] = {
        {128, 16, 8, 1000, 0, 1, GGML_TYPE_F16, Mask::Open},        // a Qwen3-sized step
        {64, 16, 4, 90, 0, 1, GGML_TYPE_F32, Mask::Tail},           // four query heads a K/V head, blocks cut short
        {128, 16, 8, 37, 5, 1, GGML_TYPE_F16, Mask::Some},          // a window after row 5, holes in it
        {64, 8, 2, 3, 0, 1, GGML_TYPE_F16, Mask::None},             // fewer rows than threads
        {64, 4, 4, 70, 0, 1, GGML_TYPE_F32, Mask::Some},            // F32 cache, no grouping
        {40, 6, 3, 50, 0, 1, GGML_TYPE_F16, Mask::Open},            // a head of five vectors, three heads a K/V head
        {36, 4, 2, 50, 0, 1, GGML_TYPE_F16, Mask::Some},            // head size the vector kernels do not take
        {72, 4, 2, 45, 0, 1, GGML_TYPE_F16, Mask::Some},            // head size of 64 + 8: the kernels' odd tails
        {96, 12, 4, 29, 3, 1, GGML_TYPE_F32, Mask::Open},           // 64 + 32, blocks of 21 rows ending apart from 4s
        {128, 16, 8, 200, 0, 3, GGML_TYPE_F16, Mask::Some},         // a batched step
        {64, 8, 4, 33, 0, 2, GGML_TYPE_F16, Mask::OneSequenceShut}, // every row of one sequence hidden
        {128, 16, 8, 300, 0, 3, GGML_TYPE_F16, Mask::Tail},         // whole-cache graphs: each sequence's tail hidden
    };
    // The 12 cases at 4 thread counts make 48 checks, each computing its graph twice.
    for (const Case & c : cases)
        for (int threads : {1, 3, 4, 8}) check(c, threads);
}

// attend_new against the nodes it stands for: ggml's rms_norm, mul, rope_ext and set_rows, then attend(), on a
// twin cache. Both the outputs and the caches' new rows must agree; a row the mask does not open is still written.
void check_new_token(int n_seq, bool norms, ggml_type type, bool row_past_open, int threads) {
    SCOPED_TRACE(::testing::Message() << "seqs " << n_seq << " norms " << norms << " " << ggml_type_name(type)
                                      << " row past the open ones " << row_past_open << " threads " << threads);
    constexpr int hd = 64, nh = 8, nkv = 2, n_ctx = 96;
    constexpr int J = nkv * hd;
    constexpr float eps = 1e-6f, base = 1000000.0f;
    std::mt19937 rng(static_cast<unsigned>(n_seq * 31 + threads + norms));
    std::normal_distribution<float> nd(0.0f, 1.0f);
    auto values = [&](size_t n, float scale) {
        std::vector<float> v(n);
        for (float & x : v) x = scale * nd(rng);
        return v;
    };
    const std::vector<float> cache_k = values(static_cast<size_t>(n_ctx) * J * n_seq, 1.0f);
    const std::vector<float> cache_v = values(cache_k.size(), 1.0f);
    const std::vector<float> q = values(static_cast<size_t>(hd) * nh * n_seq, 2.0f);
    const std::vector<float> k = values(static_cast<size_t>(J) * n_seq, 2.0f);
    const std::vector<float> v = values(k.size(), 1.0f);
    std::vector<float> qn = values(hd, 0.3f), kn = values(hd, 0.3f);
    // Weights spread around 1 rather than 0, so no part of a head is scaled away and a skipped
    // norm still shows.
    for (float & x : qn) x += 1.0f;
    for (float & x : kn) x += 1.0f;
    std::vector<int32_t> pos(static_cast<size_t>(n_seq));
    std::vector<int64_t> idx(static_cast<size_t>(n_seq));
    std::vector<float> mask(static_cast<size_t>(n_ctx) * n_seq, -INFINITY);
    for (int b = 0; b < n_seq; ++b) {
        const int open = 20 + 25 * b;  // rows 0..open-1 written before, then the new one
        // For the three sequences open is 20, 45 and 70, and the new row goes there or, past the
        // open ones, to 25, 50 and 75, all below n_ctx. In the second case the new key is written
        // but its own query does not see it.
        idx[static_cast<size_t>(b)] = row_past_open ? open + 5 : open;
        // Positions differ from the row indices, so rotating by the cache row instead of the
        // position would show up as an error.
        pos[static_cast<size_t>(b)] = 40 + 3 * b;
        for (int r = 0; r <= open; ++r) mask[static_cast<size_t>(b) * n_ctx + r] = 0.0f;
    }

    blocks_test::CpuGraph graph(64);
    ASSERT_TRUE(graph.ok());
    // The norms' weights, allocated before the graph is built.
    ggml_context * wctx = ggml_init({2 * ggml_tensor_overhead(), nullptr, true});
    ggml_tensor * qn_t = ggml_new_tensor_1d(wctx, GGML_TYPE_F32, hd);
    ggml_tensor * kn_t = ggml_new_tensor_1d(wctx, GGML_TYPE_F32, hd);
    ggml_backend_buffer_t wbuf = ggml_backend_alloc_ctx_tensors(wctx, graph.backend());
    upload(qn_t, qn);
    upload(kn_t, kn);
    ggml_context * ctx = graph.ctx();
    ggml_tensor * caches[4];  // K and V of the nodes' cache, then of attend_new's
    for (ggml_tensor *& t : caches) t = ggml_new_tensor_1d(ctx, type, static_cast<int64_t>(cache_k.size()));
    // Sequences sit in the third dimension because ggml_rope_ext takes one position for each index
    // there, and pos_t has n_seq of them.
    ggml_tensor * qt = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hd, nh, n_seq);
    ggml_tensor * kt = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hd, nkv, n_seq);
    ggml_tensor * vt = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hd, nkv, n_seq);
    ggml_tensor * pos_t = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_seq);
    ggml_tensor * idx_t = ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n_seq);
    ggml_tensor * mask_t = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_ctx, 1, 1, n_seq);
    const size_t row = ggml_row_size(type, J);
    auto view = [&](ggml_tensor * all) {
        return ggml_view_4d(ctx, all, hd, n_ctx, nkv, n_seq, row, ggml_row_size(type, hd), row * n_ctx, 0);
    };
    auto norm_rope = [&](ggml_tensor * x, ggml_tensor * w) {
        // The norm comes before the rotation. Its learned weights scale each component separately,
        // so swapping the two steps would give other values.
        if (norms) x = ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
        return ggml_rope_ext(ctx, x, pos_t, nullptr, hd, GGML_ROPE_TYPE_NEOX, 40960, base, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    };
    ggml_cgraph * gf = graph.gf();
    ggml_tensor * kr = norm_rope(kt, kn_t);
    for (int i = 0; i < 2; ++i) {
        ggml_tensor * rows = ggml_view_3d(ctx, caches[i], J, n_ctx, n_seq, row, row * n_ctx, 0);
        // The writes are expanded into the graph before the attention. That reads the cache
        // through views of its own, which do not depend on these nodes, so only this order makes
        // it see the new rows. Only keys are normed and rotated; values go in as they are.
        ggml_build_forward_expand(gf, ggml_set_rows(ctx, rows, ggml_reshape_3d(ctx, i == 0 ? kr : vt, J, 1, n_seq), idx_t));
    }
    ggml_tensor * qr = ggml_reshape_4d(ctx, norm_rope(qt, qn_t), hd, 1, nh, n_seq);
    sa::State by_nodes, in_one;
    // 0.125 is 1 / sqrt(64), the usual scale for this head size. Each op gets its own state.
    by_nodes.scale = in_one.scale = 0.125f;
    in_one.rms_eps = eps;
    in_one.rope_base = base;
    ggml_tensor * want = ggml_cont(ctx, sa::attend(ctx, qr, view(caches[0]), view(caches[1]), mask_t, by_nodes));
    sa::NewToken t;
    // The op gets the raw heads, before norm and rotation, since it does that work itself. Passing
    // qr or kr here would apply both twice.
    t.q = ggml_reshape_4d(ctx, qt, hd, nh, 1, n_seq);
    t.k = ggml_reshape_4d(ctx, kt, hd, nkv, 1, n_seq);
    t.v = ggml_reshape_4d(ctx, vt, hd, nkv, 1, n_seq);
    t.q_norm = norms ? qn_t : nullptr;
    t.k_norm = norms ? kn_t : nullptr;
    t.positions = pos_t;
    t.kv_idx = idx_t;
    ASSERT_TRUE(sa::fits_new(t, view(caches[2]), view(caches[3]), mask_t));
    ggml_tensor * got = ggml_cont(ctx, sa::attend_new(ctx, t, view(caches[2]), view(caches[3]), mask_t, in_one));
    // alloc() is given only got, so the nodes' result has to be put into the graph by hand.
    ggml_build_forward_expand(gf, want);
    ASSERT_TRUE(graph.alloc(got));
    // Even entries are keys and odd ones values, so both twins start out identical and any later
    // difference comes from the writes.
    for (int i = 0; i < 4; ++i) upload(caches[i], i % 2 == 0 ? cache_k : cache_v);
    upload(qt, q);
    upload(kt, k);
    upload(vt, v);
    upload(mask_t, mask);
    ggml_backend_tensor_set(pos_t, pos.data(), 0, ggml_nbytes(pos_t));
    ggml_backend_tensor_set(idx_t, idx.data(), 0, ggml_nbytes(idx_t));
    ASSERT_TRUE(graph.compute(threads));
    const std::vector<float> a = download(want), b = download(got);
    double worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, static_cast<double>(std::abs(a[i] - b[i])));
    EXPECT_LT(worst, 1e-4) << "outputs";
    // The caches: the new rows within an F16 step of each other, every other row untouched.
    const float tol = type == GGML_TYPE_F16 ? 4e-3f : 1e-5f;
    for (int i = 0; i < 2; ++i) {
        const std::vector<float> x = download(caches[i]), y = download(caches[i + 2]);
        int differ = 0;
        for (size_t e = 0; e < x.size(); ++e) {
            // Turns a flat index back into sequence and row. With 96 rows of 128 values, element
            // 18048 is in sequence 1, and 18048 / 128 = 141 is its row 45.
            const bool new_row = idx[e / (static_cast<size_t>(n_ctx) * J)] == static_cast<int64_t>(e / J % n_ctx);
            if (new_row) EXPECT_NEAR(x[e], y[e], tol * (1.0f + std::abs(x[e]))) << (i == 0 ? "K" : "V") << " at " << e;
            else differ += x[e] != y[e];
        }
        EXPECT_EQ(differ, 0) << "rows other than the new ones changed";
    }
    ggml_backend_buffer_free(wbuf);
    ggml_free(wctx);
}

TEST(StepAttention, NewTokenEqualsNormsRotationsAndCacheWrites) {
    for (int n_seq : {1, 3})
        for (bool norms : {true, false})
            for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_F32})
                for (bool past : {false, true})
                    for (int threads : {1, 4, 7}) check_new_token(n_seq, norms, type, past, threads);
}

TEST(StepAttention, RefusesWhatItCannotTake) {
    // The context allocates no tensor data: fits() is asked only about types, shapes and strides,
    // and nothing is computed.
    ggml_init_params ip{24 * ggml_tensor_overhead(), nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * q = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 64, 1, 8, 1);
    ggml_tensor * cache = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 64 * 4 * 16);
    // The accepted layout has 512 bytes from row to row and 128 from head to head, so a row's 4
    // heads lie together. The cases below each change one argument of this valid set.
    ggml_tensor * k = ggml_view_4d(ctx, cache, 64, 10, 4, 1, 64 * 4 * 2, 64 * 2, 64 * 4 * 16 * 2, 0);
    ggml_tensor * mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 10, 1);
    EXPECT_TRUE(sa::fits(q, k, k, mask));
    EXPECT_FALSE(sa::fits(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 64, 2, 8, 1), k, k, mask)) << "two query rows";
    EXPECT_FALSE(sa::fits(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 64, 1, 6, 1), k, k, mask)) << "6 heads over 4";
    // A fresh tensor of the same shape is packed in the usual order: all 10 rows of one head come
    // before the next head, 1280 bytes apart.
    EXPECT_FALSE(sa::fits(q, ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 64, 10, 4, 1), k, mask)) << "heads not side by side";
    EXPECT_FALSE(sa::fits(q, ggml_new_tensor_4d(ctx, GGML_TYPE_Q8_0, 64, 10, 4, 1), k, mask)) << "quantised keys";
    EXPECT_FALSE(sa::fits(q, k, k, ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 9, 1))) << "mask shorter than the keys";
    EXPECT_FALSE(sa::fits(q, k, k, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 10, 1))) << "F32 mask";
    ggml_free(ctx);
}

}  // namespace
}  // namespace harkwell::step_attention_test
