// SANM blocks against torch, padded batches against unpadded items, and the position table.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "blocks_harness.h"
#include "core/batch.h"
#include "core/blocks/sanm.h"

namespace harkwell::blocks_test::sanm_test {
namespace {

// Runs SANM blocks on recorded inputs and compares the results with torch's recorded outputs. The
// rig supplies the weights, which bind gathers by name into a view; a fresh Graph takes the
// inputs, the block is built in its context, and the output is read after the run. The golden test
// does this for a padded batch of two with masks, then for each item cut to its own length without
// them, against the same expected frames. The FSMN branch and the position table are checked
// against values worked out in the tests.
sanm::SanmBlockView bind(const Rig & rig) {
    sanm::SanmBlockView v;
    v.norm_attn_w = rig.w("norm_attn_w");
    v.norm_attn_b = rig.w("norm_attn_b");
    v.qkv_w = rig.w("qkv_w");
    v.qkv_b = rig.w("qkv_b");
    v.out_w = rig.w("out_w");
    v.out_b = rig.w("out_b");
    v.fsmn_w = rig.w("fsmn_w");
    v.norm_ffn_w = rig.w("norm_ffn_w");
    v.norm_ffn_b = rig.w("norm_ffn_b");
    v.fc1_w = rig.w("fc1_w");
    v.fc1_b = rig.w("fc1_b");
    v.fc2_w = rig.w("fc2_w");
    v.fc2_b = rig.w("fc2_b");
    return v;
}

// residual has to agree with the golden, as it picks the block function that receives that
// golden's weights. f16 goes to both the rig and tolerance(), so the allowed error follows the
// weight type.
struct SanmCase {
    const char * golden;
    bool residual;
    bool f16;
};

class SanmGolden : public ::testing::TestWithParam<SanmCase> {};

TEST_P(SanmGolden, PaddedBatchAndSingleItemsMatchTorch) {
    const SanmCase & c = GetParam();
    Golden g(c.golden);
    ASSERT_TRUE(g.ok());
    Rig rig(g, c.f16);
    const double tol = tolerance(c.f16);
    const int T = g.param("T"), dm = g.param("d_model");
    const std::vector<int> lengths{g.param("len0"), g.param("len1")};
    const ggml_tensor * xh = g.tensor("in.x");
    // The input width is kept apart from d_model because a projection may change it: d_in slices
    // x, dm slices the output.
    const int64_t d_in = xh->ne[0];
    const std::vector<float> x = g.floats("in.x"), want = g.floats("out.y");
    auto block = c.residual ? sanm::sanm_block_residual : sanm::sanm_block_projection;

    // Batch of two with padding: masked keys and zeroed frames keep the real frames as computed alone.
    {
        Graph gr(rig);
        sanm::SanmBlockParams p;
        p.n_heads = g.param("n_heads");
        p.d_model = dm;
        p.kernel_size = g.param("kernel");
        p.use_flash = true;  // ignored: a mask is present
        // One row of T keys per item; the size-1 dimensions let it serve all heads and queries.
        // The lambda holds lengths and T by reference, so both must outlive the graph.
        p.attn_mask = gr.input_late(GGML_TYPE_F32, {T, 1, 1, 2}, [&](ggml_tensor * t) { fill_keypad_mask(t, lengths, T, 2); });
        p.fsmn_mask = gr.input_late(GGML_TYPE_F32, {1, T, 2}, [&](ggml_tensor * t) { fill_valid_frame_mask(t, lengths, T, 2); });
        ggml_tensor * y = block(gr.ctx(), gr.input_f32({d_in, T, 2}, x), bind(rig), p);
        ASSERT_TRUE(gr.run(y));
        const auto got = gr.read(y);
        for (int b = 0; b < 2; ++b) {
            EXPECT_LE(nmse(frames(got, dm, T, b, lengths[b]), frames(want, dm, T, b, lengths[b])), tol) << "item " << b;
        }
    }
    // Each item alone (batch of one: the other convolution path), explicit and fused attention.
    for (int b = 0; b < 2; ++b) {
        for (bool flash : {false, true}) {
            Graph gr(rig);
            sanm::SanmBlockParams p;
            p.n_heads = g.param("n_heads");
            p.d_model = dm;
            p.kernel_size = g.param("kernel");
            p.use_flash = flash;
            const int L = lengths[b];
            // Items lie at the padded stride, so item 1 starts at T * d_in whatever the length of
            // item 0; the copy then takes only the L real frames.
            std::vector<float> xb(x.begin() + static_cast<int64_t>(b) * T * d_in,
                                  x.begin() + static_cast<int64_t>(b) * T * d_in + L * d_in);
            ggml_tensor * y = block(gr.ctx(), gr.input_f32({d_in, L, 1}, xb), bind(rig), p);
            ASSERT_TRUE(gr.run(y));
            EXPECT_LE(nmse(gr.read(y), frames(want, dm, T, b, L)), tol) << "item " << b << " flash " << flash;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, SanmGolden,
                         ::testing::Values(SanmCase{"sanm_residual", true, false}, SanmCase{"sanm_residual", true, true},
                                           SanmCase{"sanm_projection", false, false},
                                           SanmCase{"sanm_projection", false, true}),
                         [](const auto & info) { return std::string(info.param.golden) + (info.param.f16 ? "_F16" : "_F32"); });

// With a kernel of one tap the branch reduces to v * mask * tap + v. The mask acts on the
// convolved part only: the first value, -1 with tap 2, gives -3, while the masked frame t = 2
// comes out as v unchanged.
TEST(SanmFsmn, SingleTapScalesTheMaskedValuePerChannel) {
    Golden g("sanm_residual");  // only for the rig's backend
    Rig rig(g, false);
    const int d = 3, T = 4;
    std::vector<float> v(d * T), mask{1, 1, 0, 1}, tap{2.0f, -1.0f, 0.5f};
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = 0.25f * static_cast<float>(i) - 1.0f;
    }
    for (int B : {1, 2}) {
        Graph gr(rig);
        std::vector<float> vb, mb;
        for (int b = 0; b < B; ++b) {
            vb.insert(vb.end(), v.begin(), v.end());
            mb.insert(mb.end(), mask.begin(), mask.end());
        }
        ggml_tensor * y = sanm::fsmn_branch(gr.ctx(), gr.input_f32({d, T, B}, vb), gr.input_f32({1, 1, d}, tap), 1,
                                            gr.input_f32({1, T, B}, mb));
        ASSERT_TRUE(gr.run(y));
        const auto got = gr.read(y);
        for (int b = 0; b < B; ++b) {
            for (int t = 0; t < T; ++t) {
                for (int c = 0; c < d; ++c) {
                    const float vv = v[t * d + c];
                    EXPECT_NEAR(got[(b * T + t) * d + c], vv * mask[t] * tap[c] + vv, 1e-6) << B << " " << t << " " << c;
                }
            }
        }
    }
}

TEST(SanmPositionTable, FourColumnsStartAtPositionOne) {
    std::vector<float> pe;
    sanm::build_sinusoidal_pe(pe, 4, 2);
    ASSERT_EQ(pe.size(), 8u);
    EXPECT_FLOAT_EQ(pe[0], static_cast<float>(std::sin(1.0)));
    EXPECT_FLOAT_EQ(pe[1], static_cast<float>(std::sin(1e-4)));
    EXPECT_FLOAT_EQ(pe[2], static_cast<float>(std::cos(1.0)));
    EXPECT_FLOAT_EQ(pe[3], static_cast<float>(std::cos(1e-4)));
    EXPECT_FLOAT_EQ(pe[4], static_cast<float>(std::sin(2.0)));  // row 1 is position 2

    // The vector still holds 8 values from the first table, so the call must resize it, not
    // append. Width 5 has two sines, two cosines and one column left over.
    sanm::build_sinusoidal_pe(pe, 5, 1);  // odd width: last column stays 0
    ASSERT_EQ(pe.size(), 5u);
    EXPECT_FLOAT_EQ(pe[4], 0.0f);
    EXPECT_FLOAT_EQ(pe[0], static_cast<float>(std::sin(1.0)));
}

TEST(SanmPositionTable, TooNarrowOrEmptyStaysZero) {
    // The stale 7 shows that old contents are replaced. Three columns give 12 zeros for 4 rows,
    // and zero rows must empty the vector again.
    std::vector<float> pe{7.0f};
    sanm::build_sinusoidal_pe(pe, 3, 4);
    EXPECT_EQ(pe, std::vector<float>(12, 0.0f));
    sanm::build_sinusoidal_pe(pe, 8, 0);
    EXPECT_TRUE(pe.empty());
}

}  // namespace
}  // namespace harkwell::blocks_test::sanm_test
