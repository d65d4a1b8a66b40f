// The channel-major depthwise convolution against a double-precision loop over the same values: the GLU input
// of a conformer, the masked residual of an FSMN, causal and symmetric padding, a channel count off the vector
// width, a kernel of one tap, padded items, weights in F16 as files keep them, and every thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "blocks_harness.h"
#include "core/blocks/time_conv.h"
#include "ggml-backend.h"

namespace harkwell::time_conv_test {
namespace {

namespace tc = harkwell::time_conv;

struct Case {
    int C, T, B, K, left, right;
    bool glu, mask, bias, affine, silu, add_input;
    bool wide = false;  // the input rows are the last third of wider ones, as in a fused projection
    bool half = false;  // kernel, bias, scale and shift in F16
};

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

void check(const Case & c, int threads) {
    SCOPED_TRACE(::testing::Message() << "C " << c.C << " T " << c.T << " B " << c.B << " K " << c.K << " pads " << c.left
                                      << "/" << c.right << " glu " << c.glu << " mask " << c.mask << " bias " << c.bias
                                      << " affine " << c.affine << " silu " << c.silu << " residual " << c.add_input
                                      << " wide " << c.wide << " half " << c.half << " threads " << threads);
    std::mt19937 rng(static_cast<unsigned>(c.C * 17 + c.T * 3 + threads));
    std::normal_distribution<float> nd(0.0f, 1.0f);
    auto fill = [&](size_t n) {
        std::vector<float> v(n);
        for (float & e : v) e = nd(rng);
        return v;
    };
    const int W = c.glu ? 2 * c.C : c.C, To = c.T + c.left + c.right - c.K + 1;
    const std::vector<float> x = fill(static_cast<size_t>(W) * c.T * c.B);
    std::vector<float> w = fill(static_cast<size_t>(c.K) * c.C), bias = fill(c.C), scale = fill(c.C), shift = fill(c.C);
    const ggml_type wtype = c.half ? GGML_TYPE_F16 : GGML_TYPE_F32;
    std::vector<std::vector<ggml_fp16_t>> halves;  // what F16 tensors upload; the reference uses their values
    for (std::vector<float> * v : {&w, &bias, &scale, &shift}) {
        if (!c.half) break;
        std::vector<ggml_fp16_t> & h = halves.emplace_back(v->size());
        for (size_t i = 0; i < v->size(); ++i) (*v)[i] = ggml_fp16_to_fp32(h[i] = ggml_fp32_to_fp16((*v)[i]));
    }
    std::vector<float> mask(static_cast<size_t>(c.T) * c.B, 1.0f);
    if (c.mask)
        for (int t = c.T / 2; t < c.T; ++t) mask[static_cast<size_t>(c.B - 1) * c.T + t] = 0.0f;  // the last item's tail

    std::vector<double> want(static_cast<size_t>(c.C) * To * c.B);
    auto input = [&](int b, int t, int ch) -> double {
        if (t < 0 || t >= c.T) return 0.0;
        const float * row = &x[(static_cast<size_t>(b) * c.T + t) * W];
        const double v = c.glu ? row[ch] * sigmoid(row[c.C + ch]) : row[ch];
        return v * mask[static_cast<size_t>(b) * c.T + t];
    };
    for (int b = 0; b < c.B; ++b)
        for (int t = 0; t < To; ++t)
            for (int ch = 0; ch < c.C; ++ch) {
                double acc = 0;
                for (int k = 0; k < c.K; ++k) acc += w[static_cast<size_t>(ch) * c.K + k] * input(b, t + k - c.left, ch);
                if (c.bias) acc += bias[ch];
                if (c.affine) acc = acc * scale[ch] + shift[ch];
                if (c.silu) acc *= sigmoid(acc);
                if (c.add_input) acc += x[(static_cast<size_t>(b) * c.T + t) * W + ch];
                want[(static_cast<size_t>(b) * To + t) * c.C + ch] = acc;
            }

    blocks_test::CpuGraph graph(16);
    ASSERT_TRUE(graph.ok());
    ggml_context * ctx = graph.ctx();
    tc::Inputs in;
    ggml_tensor * rows = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.wide ? 3 * W : W, c.T, c.B);
    in.x = c.wide ? ggml_view_3d(ctx, rows, W, c.T, c.B, rows->nb[1], rows->nb[2], 2 * W * sizeof(float)) : rows;
    in.glu = c.glu;
    in.kernel = ggml_new_tensor_3d(ctx, wtype, c.K, 1, c.C);
    in.left = c.left;
    in.right = c.right;
    in.mask = c.mask ? ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.T, 1, c.B) : nullptr;
    in.bias = c.bias ? ggml_new_tensor_1d(ctx, wtype, c.C) : nullptr;
    in.scale = c.affine ? ggml_new_tensor_1d(ctx, wtype, c.C) : nullptr;
    in.shift = c.affine ? ggml_new_tensor_1d(ctx, wtype, c.C) : nullptr;
    in.silu = c.silu;
    in.add_input = c.add_input;
    ASSERT_TRUE(tc::fits(in));
    ggml_tensor * out = tc::apply(ctx, in);
    ASSERT_TRUE(graph.alloc(out));
    if (c.wide) {
        std::vector<float> junk(static_cast<size_t>(ggml_nelements(rows)), 1e30f);  // the columns before are never read
        ggml_backend_tensor_set(rows, junk.data(), 0, ggml_nbytes(rows));
        for (int b = 0; b < c.B; ++b)
            for (int t = 0; t < c.T; ++t)
                ggml_backend_tensor_set(rows, &x[(static_cast<size_t>(b) * c.T + t) * W],
                                        in.x->view_offs + b * in.x->nb[2] + t * in.x->nb[1], W * sizeof(float));
    }
    const std::pair<ggml_tensor *, const std::vector<float> *> uploads[] = {
        {c.wide ? nullptr : in.x, &x}, {in.kernel, &w}, {in.mask, &mask}, {in.bias, &bias}, {in.scale, &scale}, {in.shift, &shift}};
    for (const auto & [t, v] : uploads) {
        if (t == nullptr) continue;
        const void * data = v->data();
        if (t->type == GGML_TYPE_F16)
            data = halves[v == &w ? 0 : v == &bias ? 1 : v == &scale ? 2 : 3].data();
        ggml_backend_tensor_set(t, data, 0, ggml_nbytes(t));
    }
    for (const std::vector<float> & got : blocks_test::compute_twice(out, [&] { return graph.compute(threads); })) {
        ASSERT_EQ(got.size(), want.size());
        double worst = 0;
        for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
        EXPECT_LT(worst, 1e-4);
    }
}

TEST(TimeConv, MatchesTheDirectSumForEveryEpilogueAndSplit) {
    const Case cases[] = {
        {32, 150, 2, 9, 4, 4, true, true, true, true, true, false},    // a conformer module, a padded item
        {20, 70, 1, 5, 4, 0, true, false, false, false, false, false}, // causal, channels off the vector width
        {24, 90, 2, 11, 5, 5, false, true, false, false, false, true}, // an FSMN: masked input plus the input
        {24, 90, 2, 11, 5, 5, false, true, false, false, false, true, true},  // the same on rows of a fused projection
        {24, 90, 2, 11, 5, 5, false, true, false, false, false, true, true, true},   // and with F16 taps
        {32, 150, 2, 9, 4, 4, true, true, true, true, true, false, false, true},     // a conformer module's F16 weights
        {16, 10, 1, 1, 0, 0, false, false, true, true, true, false},   // one tap
        {8, 3, 1, 7, 3, 3, true, false, false, false, false, false},   // fewer frames than taps
    };
    for (const Case & c : cases)
        for (int threads : {1, 3, 8}) check(c, threads);
}

}  // namespace
}  // namespace harkwell::time_conv_test
