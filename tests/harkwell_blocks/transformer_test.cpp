// The pre-norm encoder block and the convolution stem against torch: fused and explicit attention, F32 and
// F16 weights, padded batches against items run alone, and heads widened for the kernel.
#include <gtest/gtest.h>

#include <cmath>

#include "blocks_harness.h"
#include "core/blocks/transformer.h"
#include "support/log_capture.h"

namespace harkwell::blocks_test::transformer_test {
namespace {

namespace tf = harkwell::transformer;

// Builds a block with the transformer builders, runs it on the CPU and measures its output against
// stored torch results. A Golden supplies sizes, inputs and expected outputs; a Rig made from it
// holds the weights in F32 or F16; a Graph made on the rig owns the context in which inputs and
// block are built. The encoder tests collect the rig's tensors through bind, change single view
// fields or parameters, then build, run and compare by nmse. The refusal test stops after the
// build, since a null tensor and a log line are its result.
tf::EncoderBlockView bind(const Rig & r) {
    tf::EncoderBlockView v;
    v.norm_attn_w = r.w("norm_attn_w");
    v.norm_attn_b = r.w("norm_attn_b");
    v.q_w = r.w("q_w");
    v.q_b = r.w("q_b");
    v.k_w = r.w("k_w");
    v.k_b = r.w("k_b");
    v.v_w = r.w("v_w");
    v.v_b = r.w("v_b");
    v.out_w = r.w("out_w");
    v.out_b = r.w("out_b");
    v.norm_ffn_w = r.w("norm_ffn_w");
    v.norm_ffn_b = r.w("norm_ffn_b");
    v.fc1_w = r.w("fc1_w");
    v.fc1_b = r.w("fc1_b");
    v.fc2_w = r.w("fc2_w");
    v.fc2_b = r.w("fc2_b");
    return v;
}

// The two switches are independent: f16 decides how the Rig stores the weights, flash decides
// which attention the builder emits. A Case{true, false} therefore runs F16 weights through
// explicit attention.
struct Case {
    bool f16;
    bool flash;
};

// gtest needs names that are unique in the suite and free of punctuation, so Case{false, true}
// becomes F32Flash.
std::string name_of(const ::testing::TestParamInfo<Case> & i) {
    return std::string(i.param.f16 ? "F16" : "F32") + (i.param.flash ? "Flash" : "Explicit");
}

class EncoderBlock : public ::testing::TestWithParam<Case> {};

TEST_P(EncoderBlock, MatchesTorch) {
    const Case c = GetParam();
    Golden g("encoder_block");
    ASSERT_TRUE(g.ok());
    Rig rig(g, c.f16);
    const int d = g.param("d"), T = g.param("T"), len1 = g.param("len1");
    const std::vector<float> x = g.floats("in.x");
    // Fused attention runs its softmax in F16 on the CPU: a looser bound than the explicit path.
    const double tol = c.f16 || c.flash ? 1e-5 : 1e-9;

    {  // Whisper's kind: no key bias, no mask, GELU; both items in one batch.
        tf::EncoderBlockView v = bind(rig);
        // The golden carries a key bias, which the ReLU part below does use. Clearing the pointer
        // in this local view drops it here without touching the rig.
        v.k_b = nullptr;
        tf::EncoderBlockParams p;
        p.n_heads = g.param("n_heads");
        p.attn.use_flash = c.flash;
        Graph gr(rig);
        ggml_tensor * y = tf::build_encoder_block(gr.ctx(), gr.input_f32({d, T, 2}, x), v, p);
        ASSERT_NE(y, nullptr);
        ASSERT_TRUE(gr.run(y));
        EXPECT_LE(nmse(gr.read(y), g.floats("out.gelu")), tol);
    }
    {  // ReLU with every bias; item 1 is padded from len1 to T and hidden by a key padding mask.
        tf::EncoderBlockParams p;
        p.n_heads = g.param("n_heads");
        p.activation = tf::Activation::Relu;
        p.attn.use_flash = c.flash;
        // One row of T values per item, added to the attention scores: 0 leaves a key visible,
        // -1e30 drives its softmax weight to zero. Item 1 starts at index T, so its hidden keys
        // are T + len1 up to 2T - 1.
        std::vector<float> pad(2 * static_cast<size_t>(T), 0.0f);
        for (int t = len1; t < T; ++t) pad[T + t] = -1e30f;
        Graph gr(rig);
        // The two middle dimensions of 1 spread an item's row over its queries and heads.
        p.mask = gr.input_f32({T, 1, 1, 2}, pad);
        ggml_tensor * y = tf::build_encoder_block(gr.ctx(), gr.input_f32({d, T, 2}, x), bind(rig), p);
        ASSERT_TRUE(gr.run(y));
        const auto got = gr.read(y);
        const auto want = g.floats("out.relu");
        EXPECT_LE(nmse(frames(got, d, T, 0, T), frames(want, d, T, 0, T)), tol);
        // Frames past len1 are padding and their output carries no meaning, so item 1 is compared
        // over its first len1 frames.
        EXPECT_LE(nmse(frames(got, d, T, 1, len1), frames(want, d, T, 1, len1)), tol) << "padded item";
    }
}

TEST_P(EncoderBlock, WidenedHeadsUnderAWindowMask) {
    const Case c = GetParam();
    Golden g("encoder_block_heads");
    ASSERT_TRUE(g.ok());
    Rig rig(g, c.f16);
    const int d = g.param("d"), T = g.param("T");
    tf::EncoderBlockParams p;
    p.n_heads = g.param("n_heads");
    p.head_dim = g.param("head_dim");
    p.attn.use_flash = c.flash;
    p.attn.head_pad = 8;  // 6 -> 8
    Graph gr(rig);
    // A single T by T plane serves the one item and its heads alike.
    p.mask = gr.input_f32({T, T}, g.floats("in.mask"));
    ggml_tensor * y = tf::build_encoder_block(gr.ctx(), gr.input_f32({d, T, 1}, g.floats("in.x")), bind(rig), p);
    ASSERT_TRUE(gr.run(y));
    EXPECT_LE(nmse(gr.read(y), g.floats("out.y")), c.f16 || c.flash ? 1e-5 : 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Blocks, EncoderBlock,
                         ::testing::Values(Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}),
                         name_of);

TEST(EncoderBlockArgs, HeadsThatDoNotMakeTheWidthAreRefused) {
    Golden g("encoder_block_heads");
    Rig rig(g, false);
    tf::EncoderBlockParams p;
    p.n_heads = 2;  // head_dim left at d / n_heads = 8, but q_w is 12 wide
    Graph gr(rig);
    testing::LogCapture log;
    // The heads give 2 * 8 = 16, not the 12 of q_w. The 16 * 3 = 48 zeros merely fill the input's
    // shape, as no graph is run.
    EXPECT_EQ(tf::build_encoder_block(gr.ctx(), gr.input_f32({16, 3, 1}, std::vector<float>(48, 0.0f)), bind(rig), p),
              nullptr);
    EXPECT_TRUE(log.has("transformer encoder block: 2 heads of 8 do not make the attention width 12")) << log.dump();
}

TEST(ConvStem, MatchesTorch) {
    Golden g("conv_stem");
    ASSERT_TRUE(g.ok());
    for (bool f16 : {false, true}) {
        Rig rig(g, f16);
        tf::ConvStemView v{rig.w("conv0_w"), rig.w("conv0_b"), rig.w("conv1_w"), rig.w("conv1_b")};
        const int n_mels = g.param("n_mels"), T = g.param("T"), d = g.param("d");
        Graph gr(rig);
        ggml_tensor * y = tf::build_conv_stem(gr.ctx(), gr.input_f32({n_mels, T, 2}, g.floats("in.mel")), v);
        ASSERT_TRUE(gr.run(y));
        EXPECT_EQ(y->ne[0], d);
        // The stem halves the time axis and rounds up: 7 frames give 6 / 2 + 1 = 4, and 8 give 7 /
        // 2 + 1 = 4 as well.
        EXPECT_EQ(y->ne[1], (T - 1) / 2 + 1);
        EXPECT_EQ(y->ne[2], 2);
        EXPECT_LE(nmse(gr.read(y), g.floats("out.y")), f16 ? 1e-5 : 1e-9) << (f16 ? "F16" : "F32");
    }
}

}  // namespace
}  // namespace harkwell::blocks_test::transformer_test
