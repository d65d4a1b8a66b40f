// The tiled 2-D convolution against a double-precision loop over the same values and against ggml's own
// convolution of them (the layout the encoders' weights were written for): strides and paddings of the encoders'
// stems and others, odd planes, a plane that is not a whole number of tiles, several images, a single input
// channel, a 1x1 kernel, an F16 kernel, the bias and GELU after it, and every thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "blocks_harness.h"
#include "core/graph_util.h"
#include "ggml-backend.h"

namespace harkwell::conv_2d_test {
namespace {

namespace graph = harkwell::graph;

struct Case {
    int W, H, IC, N, KW, KH, OC, stride, pad;
    bool f16, bias, gelu;
};

void check(const Case & c, int threads) {
    SCOPED_TRACE(::testing::Message() << "W " << c.W << " H " << c.H << " IC " << c.IC << " N " << c.N << " kernel "
                                      << c.KW << "x" << c.KH << " OC " << c.OC << " stride " << c.stride << " pad " << c.pad
                                      << " f16 " << c.f16 << " bias " << c.bias << " gelu " << c.gelu << " threads "
                                      << threads);
    std::mt19937 rng(static_cast<unsigned>(c.W * 31 + c.OC + threads));
    std::normal_distribution<float> nd(0.0f, 1.0f);
    auto fill = [&](size_t n) {
        std::vector<float> v(n);
        for (float & e : v) e = nd(rng);
        return v;
    };
    const std::vector<float> x = fill(static_cast<size_t>(c.W) * c.H * c.IC * c.N);
    std::vector<float> k = fill(static_cast<size_t>(c.KW) * c.KH * c.IC * c.OC);
    const std::vector<float> b = fill(c.OC);
    std::vector<ggml_fp16_t> k16(k.size());
    if (c.f16) {
        ggml_fp32_to_fp16_row(k.data(), k16.data(), static_cast<int64_t>(k.size()));
        ggml_fp16_to_fp32_row(k16.data(), k.data(), static_cast<int64_t>(k.size()));  // the values the kernel holds
    }
    const int OW = (c.W + 2 * c.pad - c.KW) / c.stride + 1, OH = (c.H + 2 * c.pad - c.KH) / c.stride + 1;
    std::vector<double> want(static_cast<size_t>(OW) * OH * c.OC * c.N);
    for (int n = 0; n < c.N; ++n)
        for (int oc = 0; oc < c.OC; ++oc)
            for (int oh = 0; oh < OH; ++oh)
                for (int ow = 0; ow < OW; ++ow) {
                    double acc = c.bias ? b[oc] : 0.0;
                    for (int ic = 0; ic < c.IC; ++ic)
                        for (int kh = 0; kh < c.KH; ++kh)
                            for (int kw = 0; kw < c.KW; ++kw) {
                                const int ih = oh * c.stride - c.pad + kh, iw = ow * c.stride - c.pad + kw;
                                if (ih < 0 || ih >= c.H || iw < 0 || iw >= c.W) continue;
                                acc += static_cast<double>(k[((static_cast<size_t>(oc) * c.IC + ic) * c.KH + kh) * c.KW + kw]) *
                                       x[((static_cast<size_t>(n) * c.IC + ic) * c.H + ih) * c.W + iw];
                            }
                    if (c.gelu) acc = 0.5 * acc * (1.0 + std::erf(acc / std::sqrt(2.0)));
                    want[((static_cast<size_t>(n) * c.OC + oc) * OH + oh) * OW + ow] = acc;
                }

    blocks_test::CpuGraph g(24);
    ASSERT_TRUE(g.ok());
    ggml_context * ctx = g.ctx();
    ggml_tensor * kt = ggml_new_tensor_4d(ctx, c.f16 ? GGML_TYPE_F16 : GGML_TYPE_F32, c.KW, c.KH, c.IC, c.OC);
    ggml_tensor * xt = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.W, c.H, c.IC, c.N);
    ggml_tensor * bt = c.bias ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.OC) : nullptr;
    // The kernel's buffer is known only once allocated: the fit is checked on a host tensor's shape and type.
    ggml_tensor * out = graph::conv_2d(ctx, kt, xt, c.stride, c.pad, bt, c.gelu ? graph::Act::gelu_erf : graph::Act::none);
    // ggml's convolution of the same values in F32 (with an F16 kernel it would round the input to F16 as well).
    ggml_tensor * kt32 = c.f16 ? ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.KW, c.KH, c.IC, c.OC) : kt;
    ggml_tensor * ref = ggml_conv_2d_direct(ctx, kt32, xt, c.stride, c.stride, c.pad, c.pad, 1, 1);
    if (bt != nullptr) ref = ggml_add(ctx, ref, ggml_reshape_4d(ctx, bt, 1, 1, c.OC, 1));
    if (c.gelu) ref = ggml_gelu_erf(ctx, ref);
    ggml_build_forward_expand(g.gf(), ref);
    ASSERT_TRUE(g.alloc(out));
    ASSERT_TRUE(graph::conv_2d_fits(kt, xt, bt));
    ASSERT_EQ(out->ne[0], OW);
    ASSERT_EQ(out->ne[1], OH);
    if (c.f16) ggml_backend_tensor_set(kt, k16.data(), 0, ggml_nbytes(kt));
    else ggml_backend_tensor_set(kt, k.data(), 0, ggml_nbytes(kt));
    ggml_backend_tensor_set(xt, x.data(), 0, ggml_nbytes(xt));
    if (c.f16) ggml_backend_tensor_set(kt32, k.data(), 0, ggml_nbytes(kt32));
    if (bt != nullptr) ggml_backend_tensor_set(bt, b.data(), 0, ggml_nbytes(bt));
    for (const std::vector<float> & got : blocks_test::compute_twice(out, [&] { return g.compute(threads); })) {
        ASSERT_EQ(got.size(), want.size());
        ASSERT_EQ(ggml_nelements(ref), static_cast<int64_t>(want.size()));
        std::vector<float> theirs(want.size());
        ggml_backend_tensor_get(ref, theirs.data(), 0, ggml_nbytes(ref));
        double worst = 0, worst_ggml = 0;
        for (size_t i = 0; i < want.size(); ++i) {
            worst = std::max(worst, std::abs(got[i] - want[i]));
            worst_ggml = std::max(worst_ggml, static_cast<double>(std::abs(got[i] - theirs[i])));
        }
        EXPECT_LT(worst, 1e-3);
        EXPECT_LT(worst_ggml, 1e-3) << "against ggml's convolution";
    }
}

TEST(Conv2d, MatchesTheDirectSumAndGgmlForEveryShapeAndSplit) {
    const Case cases[] = {
        {40, 30, 1, 3, 3, 3, 16, 2, 1, false, true, true},    // a stem's first layer over mel windows
        {20, 15, 16, 3, 3, 3, 24, 2, 1, true, true, true},    // the next, an F16 kernel
        {37, 23, 5, 1, 3, 3, 7, 1, 1, false, false, false},   // stride 1, a plane of several tiles and a rest
        {9, 8, 4, 2, 5, 3, 6, 2, 2, false, true, false},      // a wide, short kernel, padding 2
        {5, 5, 3, 1, 3, 3, 4, 2, 0, true, false, true},       // no padding
        {17, 11, 3, 2, 3, 3, 5, 3, 1, false, true, false},    // stride 3 over odd sides
        {7, 9, 6, 1, 3, 3, 4, 1, 2, true, true, false},       // padding 2: the output is larger than the input
        {21, 13, 8, 2, 1, 1, 3, 1, 0, false, true, true},     // a 1x1 kernel
    };
    for (const Case & c : cases)
        for (int threads : {1, 3, 8}) check(c, threads);
}

TEST(Conv2d, RefusesWhatItCannotTake) {
    blocks_test::CpuGraph g(8);
    ASSERT_TRUE(g.ok());
    ggml_context * ctx = g.ctx();
    ggml_tensor * k = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 3, 3, 4, 8);
    ggml_tensor * x = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 10, 10, 4, 1);
    ggml_tensor * other = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 10, 10, 5, 1);
    ggml_tensor * q8 = ggml_new_tensor_4d(ctx, GGML_TYPE_Q8_0, 32, 1, 4, 8);
    ggml_tensor * bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 7);
    ASSERT_TRUE(g.alloc(ggml_add(ctx, x, x)));
    EXPECT_TRUE(graph::conv_2d_fits(k, x, nullptr));
    EXPECT_FALSE(graph::conv_2d_fits(k, other, nullptr)) << "channels that do not match";
    EXPECT_FALSE(graph::conv_2d_fits(q8, x, nullptr)) << "a quantized kernel";
    EXPECT_FALSE(graph::conv_2d_fits(k, x, bias)) << "a bias of another length";
}

}  // namespace
}  // namespace harkwell::conv_2d_test
