// The encoders' block attention against a double-precision softmax over the same values: query blocks cut
// mid-way, heads read from wider rows, padding and full masks (F32 and F16), relative positions over the whole
// table, a limited-context table and a rectangular one, queries that see no key, and every thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "blocks_harness.h"
#include "core/blocks/block_attention.h"
#include "ggml-backend.h"

namespace harkwell::block_attention_test {
namespace {

namespace ba = harkwell::block_attention;

// PadF32 is one row of keys per item, shared by all its queries; FullF16 has a row for every
// query.
enum class Mask { None, PadF32, FullF16 };
enum class Pos { None, Whole, Limited };

// Tq and Tkv count queries and keys per item. They may differ unless wide_rows is set, because
// then q and k share the rows of one projection.
struct Case {
    int H, hd, Tq, Tkv, B;
    bool wide_rows;  // q and k are views into one [3 H hd, T, B] projection
    Mask mask;
    Pos pos;
};

// Host copies of the inputs. q, k and v are [B][T][W] with W = H * hd, so head h starts at h * hd
// within a row. A vector left empty means the case doesn't use that input.
struct Values {
    std::vector<float> q, k, v, pos, bu, bv, mask;  // mask [B][Tq or 1][Tkv]
    int P = 0, offset = 0, left = -1, right = -1;
};

int mask_rows(const Case & c) { return c.mask == Mask::FullF16 ? c.Tq : 1; }

// Works out each query and head on its own: score = ((q + bu) . k + (q + bv) . pos) * scale +
// mask, then a softmax over the keys. Scores are all computed before any is exponentiated, because
// the weights are taken relative to the largest one.
std::vector<double> reference(const Case & c, const Values & x, float scale) {
    const int W = c.H * c.hd;
    std::vector<double> out(static_cast<size_t>(W) * c.Tq * c.B, 0.0);
    for (int b = 0; b < c.B; ++b)
        for (int h = 0; h < c.H; ++h)
            for (int i = 0; i < c.Tq; ++i) {
                const float * qi = &x.q[(static_cast<size_t>(b) * c.Tq + i) * W + h * c.hd];
                // A key skipped below keeps -INFINITY and so gets a weight of exactly zero.
                std::vector<double> s(static_cast<size_t>(c.Tkv), -INFINITY);
                double top = -INFINITY;
                for (int j = 0; j < c.Tkv; ++j) {
                    const float * kj = &x.k[(static_cast<size_t>(b) * c.Tkv + j) * W + h * c.hd];
                    double dot = 0;
                    for (int d = 0; d < c.hd; ++d)
                        dot += (qi[d] + (x.bu.empty() ? 0.0 : x.bu[h * c.hd + d])) * static_cast<double>(kj[d]);
                    if (c.pos != Pos::None) {
                        // The column depends only on the distance j - i. With Tq 20 and Tkv 90 the
                        // offset is 19: query 19 with key 0 reads column 0, and query 0 with key
                        // 89 reads column 108, the last of 109.
                        const int col = j - i + x.offset;
                        if (col < 0 || col >= x.P) continue;
                        // With left 5 and right 2 this allows distances -5 to 2, which are columns
                        // 0 to 7 of the limited table.
                        if (c.pos == Pos::Limited && (j - i < -x.left || j - i > x.right)) continue;
                        const float * pc = &x.pos[static_cast<size_t>(col) * W + h * c.hd];
                        for (int d = 0; d < c.hd; ++d) dot += (qi[d] + static_cast<double>(x.bv[h * c.hd + d])) * pc[d];
                    }
                    double m = 0;
                    if (!x.mask.empty()) {
                        // A padding mask has a single row per item, so every query reads row 0.
                        const int row = mask_rows(c) == 1 ? 0 : i;
                        m = x.mask[(static_cast<size_t>(b) * mask_rows(c) + row) * c.Tkv + j];
                    }
                    s[j] = dot * scale + m;
                    top = std::max(top, s[j]);
                }
                // A query that sees no key keeps its zeros in out. Going on would compute
                // -INFINITY minus -INFINITY and turn the row into NaN.
                if (top == -INFINITY) continue;
                double total = 0;
                double * o = &out[(static_cast<size_t>(b) * c.Tq + i) * W + h * c.hd];
                for (int j = 0; j < c.Tkv; ++j) {
                    // Subtracting the top score makes the largest weight exp(0) = 1, so nothing
                    // overflows and total is at least 1.
                    const double w = std::exp(s[j] - top);
                    total += w;
                    for (int d = 0; d < c.hd; ++d) o[d] += w * x.v[(static_cast<size_t>(b) * c.Tkv + j) * W + h * c.hd + d];
                }
                for (int d = 0; d < c.hd; ++d) o[d] /= total;
            }
    return out;
}

// Draws every input from the one generator in a fixed order, so a seed reproduces a case; adding
// or moving a draw changes all the values after it.
Values make_values(const Case & c, std::mt19937 & rng) {
    std::normal_distribution<float> nd(0.0f, 1.0f);
    const int W = c.H * c.hd;
    auto fill = [&](size_t n, float scale) {
        std::vector<float> v(n);
        for (float & e : v) e = scale * nd(rng);
        return v;
    };
    Values x;
    x.q = fill(static_cast<size_t>(W) * c.Tq * c.B, 2.0f);  // sharp enough that the max matters
    x.k = fill(static_cast<size_t>(W) * c.Tkv * c.B, 1.0f);
    x.v = fill(x.k.size(), 1.0f);
    if (c.pos == Pos::Whole) {
        // One column for each distance from -(Tq - 1) to Tkv - 1; the offset moves the lowest
        // distance to column 0.
        x.P = c.Tq + c.Tkv - 1;
        x.offset = c.Tq - 1;
    } else if (c.pos == Pos::Limited) {
        x.left = 5;
        x.right = 2;
        x.P = x.left + x.right + 1;
        x.offset = x.left;
    }
    if (c.pos != Pos::None) {
        x.pos = fill(static_cast<size_t>(W) * x.P, 1.0f);
        x.bu = fill(static_cast<size_t>(W), 0.5f);
        x.bv = fill(static_cast<size_t>(W), 0.5f);
    }
    if (c.mask == Mask::PadF32) {
        // The last item's tail is padding.
        x.mask.assign(static_cast<size_t>(c.B) * c.Tkv, 0.0f);
        // For Tkv 70 the padding covers keys 46 to 69. The value is finite, but so far below real
        // scores that the weight underflows to zero; other items stay unmasked.
        for (int j = c.Tkv * 2 / 3; j < c.Tkv; ++j) x.mask[static_cast<size_t>(c.B - 1) * c.Tkv + j] = -1e30f;
    } else if (c.mask == Mask::FullF16) {
        // Holes everywhere, and query 1 of every item sees nothing.
        std::bernoulli_distribution hide(0.3);
        x.mask.assign(static_cast<size_t>(c.B) * c.Tq * c.Tkv, 0.0f);
        for (int b = 0; b < c.B; ++b)
            for (int i = 0; i < c.Tq; ++i)
                for (int j = 0; j < c.Tkv; ++j)
                    if (i == 1 || hide(rng)) x.mask[(static_cast<size_t>(b) * c.Tq + i) * c.Tkv + j] = -INFINITY;
    }
    return x;
}

// Builds one graph for the case, uploads the values, runs it on the given number of threads and
// compares it with reference(). The order is fixed: declare the tensors, allocate, upload,
// compute.
void check(const Case & c, int threads) {
    SCOPED_TRACE(::testing::Message() << "heads " << c.H << "x" << c.hd << " Tq " << c.Tq << " Tkv " << c.Tkv << " B "
                                      << c.B << " wide " << c.wide_rows << " mask " << static_cast<int>(c.mask)
                                      << " pos " << static_cast<int>(c.pos) << " threads " << threads);
    // The seed includes the thread count, so the same case gets different values for 1, 3 and 8
    // threads, yet each combination repeats from run to run.
    std::mt19937 rng(static_cast<unsigned>(c.Tq * 31 + c.Tkv * 7 + threads));
    const Values x = make_values(c, rng);
    const int W = c.H * c.hd;
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.hd));

    blocks_test::CpuGraph graph(64);
    ASSERT_TRUE(graph.ok());
    ggml_context * ctx = graph.ctx();
    ba::Inputs in;
    ggml_tensor * qk = nullptr;  // the wide projection both come from
    if (c.wide_rows) {
        // Both views below walk the same Tq rows, so the key count has to equal the query count.
        ASSERT_EQ(c.Tq, c.Tkv);
        qk = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 3 * W, c.Tq, c.B);
        in.q = ggml_view_3d(ctx, qk, W, c.Tq, c.B, qk->nb[1], qk->nb[2], 0);
        // k starts 2 * W floats into each row and q at 0, which leaves the middle W columns
        // outside both views. The row stride stays that of the full 3 * W projection.
        in.k = ggml_view_3d(ctx, qk, W, c.Tq, c.B, qk->nb[1], qk->nb[2], 2 * W * sizeof(float));
    } else {
        in.q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, W, c.Tq, c.B);
        in.k = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, W, c.Tkv, c.B);
    }
    in.v = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, W, c.Tkv, c.B);
    in.n_heads = c.H;
    in.scale = scale;
    if (c.pos != Pos::None) {
        in.pos = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, W, x.P);
        in.bias_u = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.hd, c.H);
        in.bias_v = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.hd, c.H);
        in.pos_offset = x.offset;
        in.left = x.left;
        in.right = x.right;
    }
    if (c.mask != Mask::None) {
        const ggml_type type = c.mask == Mask::FullF16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
        // The order matches x.mask, keys fastest, then rows, then items. The dimension of size 1
        // stands where heads would be, as reference() applies one mask to all of them.
        in.masks[1] = ggml_new_tensor_4d(ctx, type, c.Tkv, mask_rows(c), 1, c.B);
    }
    ASSERT_TRUE(ba::fits(in));
    ggml_tensor * out = ba::attend(ctx, in);
    // The context holds only tensor headers until this call, so every upload has to come after it.
    ASSERT_TRUE(graph.alloc(out));
    auto set_rows = [&](ggml_tensor * t, const std::vector<float> & v, int T) {
        for (int b = 0; b < c.B; ++b)
            for (int i = 0; i < T; ++i)
                ggml_backend_tensor_set(t, &v[(static_cast<size_t>(b) * T + i) * W], b * t->nb[2] + i * t->nb[1] + t->view_offs,
                                        W * sizeof(float));
    };
    if (qk != nullptr) {
        // This fill covers the whole projection, so it must run before the set_view calls, which
        // then overwrite only the q and k columns.
        std::vector<float> junk(static_cast<size_t>(ggml_nelements(qk)), NAN);  // the columns between are never read
        ggml_backend_tensor_set(qk, junk.data(), 0, ggml_nbytes(qk));
        // Writes through the parent tensor, so the view's own byte offset is added by hand: row i
        // of item b in k lands at 2 * W floats plus b * nb[2] + i * nb[1].
        auto set_view = [&](ggml_tensor * view, const std::vector<float> & v) {
            for (int b = 0; b < c.B; ++b)
                for (int i = 0; i < c.Tq; ++i)
                    ggml_backend_tensor_set(qk, &v[(static_cast<size_t>(b) * c.Tq + i) * W],
                                            view->view_offs + b * view->nb[2] + i * view->nb[1], W * sizeof(float));
        };
        set_view(in.q, x.q);
        set_view(in.k, x.k);
    } else {
        set_rows(in.q, x.q, c.Tq);
        set_rows(in.k, x.k, c.Tkv);
    }
    set_rows(in.v, x.v, c.Tkv);
    if (c.pos != Pos::None) {
        ggml_backend_tensor_set(in.pos, x.pos.data(), 0, ggml_nbytes(in.pos));
        ggml_backend_tensor_set(in.bias_u, x.bu.data(), 0, ggml_nbytes(in.bias_u));
        ggml_backend_tensor_set(in.bias_v, x.bv.data(), 0, ggml_nbytes(in.bias_v));
    }
    if (c.mask == Mask::FullF16) {
        // The mask holds only 0 and -INFINITY, and both convert to half precision exactly.
        std::vector<ggml_fp16_t> h(x.mask.size());
        for (size_t i = 0; i < h.size(); ++i) h[i] = ggml_fp32_to_fp16(x.mask[i]);
        ggml_backend_tensor_set(in.masks[1], h.data(), 0, ggml_nbytes(in.masks[1]));
    } else if (c.mask == Mask::PadF32) {
        ggml_backend_tensor_set(in.masks[1], x.mask.data(), 0, ggml_nbytes(in.masks[1]));
    }
    const std::vector<double> want = reference(c, x, scale);
    // A failed compute comes back as an empty vector, which the size check turns into a test
    // failure.
    for (const std::vector<float> & got : blocks_test::compute_twice(out, [&] { return graph.compute(threads); })) {
        ASSERT_EQ(got.size(), want.size());
        double worst = 0;
        for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
        EXPECT_LT(worst, 2e-5);
        if (c.mask == Mask::FullF16) {
            // Row 1 of the output is query 1 of item 0. It must be exactly zero, not just within
            // the bound; the same query in later items is held to the bound above.
            for (int e = 0; e < W; ++e) EXPECT_EQ(got[static_cast<size_t>(W) + e], 0.0f) << "query 1 sees no key";
        }
    }
}

// Runs each case at each thread count, 18 checks in all. The one-query case also runs with more
// threads than there are queries.
TEST(BlockAttention, MatchesSoftmaxForEveryLayoutAndSplit) {
    const Case cases[] = {
        {4, 16, 130, 130, 1, false, Mask::None, Pos::None},      // the last query block cut short
        {4, 16, 70, 70, 2, true, Mask::PadF32, Pos::None},       // heads in wider rows, a padded item
        {2, 24, 90, 90, 2, false, Mask::PadF32, Pos::Whole},     // relative positions over the whole table
        {3, 8, 75, 75, 1, false, Mask::None, Pos::Limited},      // a limited-context table, edges masked
        {2, 16, 20, 90, 2, false, Mask::FullF16, Pos::Whole},    // more keys than queries (a cached stream)
        {1, 8, 1, 1, 1, false, Mask::None, Pos::None},           // one query, one key
    };
    for (const Case & c : cases)
        for (int threads : {1, 3, 8}) check(c, threads);
}

}  // namespace
}  // namespace harkwell::block_attention_test
