// Block-local Shaw attention against torch, with and without padding of the last block.
#include <gtest/gtest.h>

#include <string>

#include "blocks_harness.h"
#include "core/blocks/shaw_attn.h"
#include "support/log_capture.h"

namespace harkwell::blocks_test::shaw_attn_test {
namespace {

namespace gc = harkwell::granite_conformer;

// Runs block-local Shaw attention on a golden's input and compares it with torch's output. The
// golden holds the weights, the relative distances and one mask per block; bind passes the weights
// on, while ints and head_frames cut the remaining inputs to the size of the case. The
// parametrised test keeps a leading part of the frames, pads them to whole blocks where needed and
// compares just those frames. A last test checks that the builder refuses a padded length when no
// padding tensor is given.
gc::ShawAttnWeights bind(const Rig & r) {
    gc::ShawAttnWeights w;
    w.norm_w = r.w("norm_w");
    w.norm_b = r.w("norm_b");
    w.q_w = r.w("q_w");
    w.kv_w = r.w("kv_w");
    w.rel_pos_emb = r.w("rel_pos_emb");
    w.out_w = r.w("out_w");
    w.out_b = r.w("out_b");
    return w;
}

// Reads the tensor's data pointer directly, so the tensor must be I32 and in host memory. The
// braces pick the vector's iterator-range constructor, which copies the values.
std::vector<int32_t> ints(const Golden & g, const char * name) {
    const ggml_tensor * t = g.tensor(name);
    const auto * p = static_cast<const int32_t *>(t->data);
    return {p, p + ggml_nelements(t)};
}

// Rows [0, n) of each item's [d, T] slab.
std::vector<float> head_frames(const std::vector<float> & all, int64_t d, int64_t T, int B, int n) {
    // The result is packed at n frames per item, not T: with T = 10 and n = 8, item 1 starts at
    // frame 8 of the output.
    std::vector<float> out;
    for (int b = 0; b < B; ++b) {
        const auto f = frames(all, d, T, b, n);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

struct ShawCase {
    // With 4 frames a block, n_blocks has to be T_enc / 4 rounded up: 10 frames need 3 blocks, 8
    // need 2.
    int n_blocks;
    int T_enc;  // frames kept from the golden input
    bool f16;
};

class ShawGolden : public ::testing::TestWithParam<ShawCase> {};

// The golden has 10 frames in 3 blocks of 4 (2 padded frames hidden by the mask). Frames never see another
// block, so the first 2 blocks alone (8 frames, no padding) and a single block give the golden's first frames.
TEST_P(ShawGolden, MatchesTorch) {
    const ShawCase c = GetParam();
    Golden g("shaw_block_attn");
    ASSERT_TRUE(g.ok());
    Rig rig(g, c.f16);
    const int d = g.param("d"), ctx_size = g.param("context"), T_full = g.param("T_enc"), B = 2;
    const int N = c.n_blocks * B;
    const std::vector<float> full_mask = g.floats("in.mask");  // [c, c, 1, 3 * B], block fastest
    std::vector<float> mask;
    for (int b = 0; b < B; ++b) {
        for (int blk = 0; blk < c.n_blocks; ++blk) {
            // Steps by the golden's block count, not the case's, to find each item's first mask.
            // Keeping 2 of 3 blocks takes masks 0, 1, 3 and 4; taking the first four in a row
            // would give item 1 a mask of item 0.
            const auto begin = full_mask.begin() + static_cast<int64_t>(b * g.param("n_blocks") + blk) * ctx_size * ctx_size;
            mask.insert(mask.end(), begin, begin + ctx_size * ctx_size);
        }
    }
    const int T_pad = ctx_size * c.n_blocks;
    Graph gr(rig);
    ggml_tensor * x = gr.input_f32({d, c.T_enc, B}, head_frames(g.floats("in.x"), d, T_full, B, c.T_enc));
    // 10 frames in 3 blocks of 4 need 2 zero frames per item. Full blocks need none, and zero_pad
    // stays null.
    ggml_tensor * zero_pad = T_pad > c.T_enc ? gr.input_f32({d, T_pad - c.T_enc, B},
                                                            std::vector<float>(static_cast<size_t>(d) * (T_pad - c.T_enc) * B, 0.0f))
                                             : nullptr;
    const gc::ShawAttnParams p{.n_heads = g.param("n_heads"), .head_dim = g.param("head_dim"),
                               .context_size = ctx_size, .n_blocks = c.n_blocks, .T_enc = c.T_enc, .eps = 1e-5f,
                               .zero_pad = zero_pad, .dists = gr.input_i32({ctx_size, ctx_size}, ints(g, "in.dists")),
                               .mask = gr.input_f32({ctx_size, ctx_size, 1, N}, mask)};
    ggml_tensor * y = gc::shaw_block_attn(gr.ctx(), x, bind(rig), p);
    // The builder returns null when it refuses its parameters, so this must come before y->ne is
    // read.
    ASSERT_NE(y, nullptr);
    // The padding frames must be cut off again before the output is returned.
    EXPECT_EQ(y->ne[1], c.T_enc);
    ASSERT_TRUE(gr.run(y));
    EXPECT_LE(nmse(gr.read(y), head_frames(g.floats("out.y"), d, T_full, B, c.T_enc)), tolerance(c.f16));
}

INSTANTIATE_TEST_SUITE_P(Blocks, ShawGolden,
                         ::testing::Values(ShawCase{3, 10, false}, ShawCase{3, 10, true}, ShawCase{2, 8, false},
                                           ShawCase{1, 4, false}, ShawCase{1, 4, true}),
                         [](const auto & info) {
                             return "Blocks" + std::to_string(info.param.n_blocks) + "Frames" +
                                    std::to_string(info.param.T_enc) + (info.param.f16 ? "F16" : "F32");
                         });

TEST(Shaw, MissingZeroPadIsRefused) {
    Golden g("shaw_block_attn");
    Rig rig(g, false);
    const int d = g.param("d"), c = g.param("context");
    Graph gr(rig);
    harkwell::testing::LogCapture log;
    // The 10 frames fall short of 3 blocks of 4, so padding is needed. The graph is never run: the
    // refusal has to come while it is being built.
    ggml_tensor * x = gr.input_f32({d, 10, 1}, std::vector<float>(10 * d, 0.0f));
    const gc::ShawAttnParams p{.n_heads = g.param("n_heads"), .head_dim = g.param("head_dim"), .context_size = c,
                               .n_blocks = 3, .T_enc = 10, .eps = 1e-5f, .zero_pad = nullptr,
                               .dists = gr.input_i32({c, c}, ints(g, "in.dists")),
                               .mask = gr.input_f32({c, c, 1, 3}, std::vector<float>(c * c * 3, 0.0f))};
    EXPECT_EQ(gc::shaw_block_attn(gr.ctx(), x, bind(rig), p), nullptr);
    EXPECT_TRUE(log.has("granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc")) << log.dump();
}

}  // namespace
}  // namespace harkwell::blocks_test::shaw_attn_test
