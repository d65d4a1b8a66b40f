// Conformer blocks against torch under every convolution/attention policy, the cache modes, the
// subsampling, and the policy switches.
#include <gtest/gtest.h>

#include <cstdlib>

#include "blocks_harness.h"
#include "core/batch.h"
#include "core/blocks/conformer.h"
#include "support/log_capture.h"

namespace harkwell::blocks_test::conformer_test {
namespace {

// Builds small ggml graphs of the conformer block, its convolution module, its attention and the
// convolutional front end, and compares the results with recorded arrays or with a second way of
// computing the same values. A test opens a Golden for parameters and arrays, makes a Rig that
// holds the weights, binds them by name into a view and builds a fresh Graph for a run. Graph
// takes the inputs, runs the output tensor and reads it back as floats. The streaming test carries
// its cache from one graph to the next in a host vector. The policy test needs no graph and varies
// environment variables instead.
conformer::BlockView bind(const Rig & r) {
    conformer::BlockView v;
    v.norm_ff1_w = r.w("norm_ff1_w");
    v.norm_ff1_b = r.w("norm_ff1_b");
    v.ff1_linear1_w = r.w("ff1_linear1_w");
    v.ff1_linear1_b = r.w("ff1_linear1_b");
    v.ff1_linear2_w = r.w("ff1_linear2_w");
    v.ff1_linear2_b = r.w("ff1_linear2_b");
    v.norm_attn_w = r.w("norm_attn_w");
    v.norm_attn_b = r.w("norm_attn_b");
    v.linear_q_w = r.w("linear_q_w");
    v.linear_q_b = r.w("linear_q_b");
    v.linear_k_w = r.w("linear_k_w");
    v.linear_k_b = r.w("linear_k_b");
    v.linear_v_w = r.w("linear_v_w");
    v.linear_v_b = r.w("linear_v_b");
    v.linear_out_w = r.w("linear_out_w");
    v.linear_out_b = r.w("linear_out_b");
    v.linear_pos_w = r.w("linear_pos_w");
    v.pos_bias_u = r.w("pos_bias_u");
    v.pos_bias_v = r.w("pos_bias_v");
    v.norm_conv_w = r.w("norm_conv_w");
    v.norm_conv_b = r.w("norm_conv_b");
    v.pointwise1_w = r.w("pointwise1_w");
    v.pointwise1_b = r.w("pointwise1_b");
    v.depthwise_w = r.w("depthwise_w");
    v.depthwise_b = r.w("depthwise_b");
    v.pointwise2_w = r.w("pointwise2_w");
    v.pointwise2_b = r.w("pointwise2_b");
    v.bn_scale = r.w("bn_scale");
    v.bn_shift = r.w("bn_shift");
    v.conv_ln_w = r.w("conv_ln_w");
    v.conv_ln_b = r.w("conv_ln_b");
    v.norm_ff2_w = r.w("norm_ff2_w");
    v.norm_ff2_b = r.w("norm_ff2_b");
    v.ff2_linear1_w = r.w("ff2_linear1_w");
    v.ff2_linear1_b = r.w("ff2_linear1_b");
    v.ff2_linear2_w = r.w("ff2_linear2_w");
    v.ff2_linear2_b = r.w("ff2_linear2_b");
    v.norm_out_w = r.w("norm_out_w");
    v.norm_out_b = r.w("norm_out_b");
    return v;
}

// Fills in just the sizes that the recorded block fixes. Policies, context limits, masks and
// caches keep their defaults, so a test turns on what it is about.
conformer::BlockParams base_params(const Golden & g) {
    conformer::BlockParams p;
    p.d_model = g.param("d_model");
    p.n_heads = g.param("n_heads");
    p.conv_kernel = g.param("kernel");
    return p;
}

std::vector<float> item(const std::vector<float> & x, int64_t d, int64_t T, int b, int len) {
    return frames(x, d, T, b, len);
}

// The parameter says whether the Rig holds F16 weights. The same flag picks the tolerance, since
// rounding weights to half precision adds an error of its own.
class ConformerGolden : public ::testing::TestWithParam<bool> {};

// Every combination of fused attention, direct pointwise/depthwise convolutions and the two convolution
// norms; padded batch of two and each item alone.
TEST_P(ConformerGolden, AllPoliciesMatchTorch) {
    const bool f16 = GetParam();
    Golden g("conformer_block");
    ASSERT_TRUE(g.ok());
    Rig rig(g, f16);
    const double tol = tolerance(f16);
    const int T = g.param("T"), d = g.param("d_model");
    const std::vector<int> lengths{g.param("len0"), g.param("len1")};
    const std::vector<float> x = g.floats("in.x"), pe = g.floats("in.pos_emb");

    // The four low bits of combo are independent switches. Combo 10 is binary 1010: bits 1 and 3
    // are set, which gives direct pointwise convolution and conv_norm 1, with fused attention and
    // direct depthwise convolution off.
    for (int combo = 0; combo < 16; ++combo) {
        conformer::BlockParams p = base_params(g);
        p.use_flash = (combo & 1) != 0;
        p.direct_pw = (combo & 2) != 0;
        p.direct_dw = (combo & 4) != 0;
        p.conv_norm = (combo & 8) != 0 ? 1 : 0;
        // The reference depends on the convolution norm alone. The other three switches choose how
        // the result is computed and must not change it, so eight combinations share each recorded
        // output.
        const std::vector<float> want = g.floats(p.conv_norm == 1 ? "out.ln" : "out.bn");
        const std::string label = "combo " + std::to_string(combo);
        {
            Graph gr(rig);
            // The masks go into a copy because p is used again below for the single items, which
            // have no padding and run without masks.
            conformer::BlockParams pb = p;
            // One entry per key frame and item; the axes of size 1 broadcast over queries and
            // heads. Both masks are filled from the same lengths, so attention and convolution
            // agree on which frames are padding.
            pb.attn_pad_mask = gr.input_late(GGML_TYPE_F32, {T, 1, 1, 2}, [&](ggml_tensor * t) { fill_keypad_mask(t, lengths, T, 2); });
            pb.conv_pad_mask = gr.input_late(GGML_TYPE_F32, {T, 1, 2}, [&](ggml_tensor * t) { fill_valid_frame_mask(t, lengths, T, 2); });
            ggml_tensor * y = conformer::build_conformer_block(gr.ctx(), gr.input_f32({d, T, 2}, x),
                                                               gr.input_f32({d, 2 * T - 1}, pe), bind(rig), pb, nullptr);
            ASSERT_NE(y, nullptr);
            ASSERT_TRUE(gr.run(y));
            const auto got = gr.read(y);
            for (int b = 0; b < 2; ++b) {
                EXPECT_LE(nmse(frames(got, d, T, b, lengths[b]), frames(want, d, T, b, lengths[b])), tol)
                    << label << " batched item " << b;
            }
        }
        for (int b = 0; b < 2; ++b) {
            const int L = lengths[b];
            Graph gr(rig);
            // The position table has 2T - 1 rows centred on offset zero, and a shorter item needs
            // the middle 2L - 1 of them, so T - L rows are dropped at each end. With T = 10 and L
            // = 7, 19 rows lose 3 at both ends and 13 = 2 * 7 - 1 remain, still centred.
            std::vector<float> pe_l(pe.begin() + static_cast<int64_t>(T - L) * d, pe.end() - static_cast<int64_t>(T - L) * d);
            ggml_tensor * y = conformer::build_conformer_block(gr.ctx(), gr.input_f32({d, L, 1}, item(x, d, T, b, L)),
                                                               gr.input_f32({d, 2 * L - 1}, pe_l), bind(rig), p, nullptr);
            ASSERT_TRUE(gr.run(y));
            // The item alone is held to the same recorded frames as in the batch, so neither the
            // padding nor the other item may leave a trace in the valid frames.
            EXPECT_LE(nmse(gr.read(y), frames(want, d, T, b, L)), tol) << label << " alone item " << b;
        }
    }
}

// att_left 2, att_right 0: a 3-column table grows to 2T - 1 columns and each frame sees itself and two before.
TEST_P(ConformerGolden, LimitedContextMatchesWindowedTorch) {
    const bool f16 = GetParam();
    Golden g("conformer_block");
    Rig rig(g, f16);
    const int T = g.param("T"), d = g.param("d_model");
    for (bool flash : {false, true}) {
        Graph gr(rig);
        conformer::BlockParams p = base_params(g);
        p.use_flash = flash;
        // The window holds 2 + 0 + 1 = 3 relative offsets, which is the length of the table passed
        // below. Item 0 goes in with all T frames and no pad mask.
        p.att_left = 2;
        p.att_right = 0;
        ggml_tensor * y = conformer::build_conformer_block(gr.ctx(), gr.input_f32({d, T, 1}, item(g.floats("in.x"), d, T, 0, T)),
                                                           gr.input_f32({d, 3}, g.floats("in.pos_emb_window")), bind(rig), p,
                                                           nullptr);
        ASSERT_TRUE(gr.run(y));
        EXPECT_LE(nmse(gr.read(y), g.floats("out.window")), tolerance(f16)) << "flash " << flash;
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, ConformerGolden, ::testing::Values(false, true),
                         [](const auto & info) { return info.param ? "F16" : "F32"; });

// The channel cache keeps the last L normalised inputs; attending through projected K/V caches of the same
// rows gives the same block output.
TEST(ConformerCaches, ChannelCacheRowsAndKvModeAgree) {
    Golden g("conformer_block");
    Rig rig(g, false);
    const int d = g.param("d_model"), L = 4;
    const std::vector<float> x = g.floats("in.x");
    const conformer::BlockView view = bind(rig);
    // With L = 4, a chunk of 6 frames replaces the whole cache, while a chunk of 2 leaves two old
    // rows in it.
    for (int T : {6, 2}) {
        std::vector<float> cache(x.begin(), x.begin() + L * d);  // any rows will do
        std::vector<float> xs(x.begin() + L * d, x.begin() + (L + T) * d);
        // T query frames attend to L cached and T new frames, so the table needs T + (L + T) - 1
        // rows: 15 for T = 6 and 7 for T = 2. The values are made up, which is enough because both
        // cache modes read the same table.
        std::vector<float> pe(static_cast<size_t>(T + L + T - 1) * d);
        for (size_t i = 0; i < pe.size(); ++i) {
            pe[i] = 0.01f * static_cast<float>(i % 37) - 0.15f;
        }
        Graph gr(rig);
        ggml_tensor * xin = gr.input_f32({d, T, 1}, xs);
        ggml_tensor * pos = gr.input_f32({d, 2 * T + L - 1}, pe);
        ggml_tensor * ch_in = gr.input_f32({d, L}, cache);
        conformer::BlockParams p = base_params(g);
        p.cache_ch_in = ch_in;
        // The fill callback is empty because the contents of this tensor come from the graph and
        // not from the host.
        p.cache_ch_out = gr.input_late(GGML_TYPE_F32, {d, L}, [](ggml_tensor *) {});
        p.cache_graph = gr.gf();
        ggml_tensor * y_ch = conformer::build_conformer_block(gr.ctx(), xin, pos, view, p, nullptr);
        ASSERT_NE(y_ch, nullptr);

        // The same rows as projected K/V caches.
        conformer::BlockParams pk = base_params(g);
        pk.cache_ch_in = ch_in;
        // The cached rows are already normalised, so they go straight through the K and V
        // projections, weight and bias. Normalising them again would give other keys and values.
        pk.cache_k_in = ggml_add(gr.ctx(), ggml_mul_mat(gr.ctx(), view.linear_k_w, ch_in), view.linear_k_b);
        pk.cache_v_in = ggml_add(gr.ctx(), ggml_mul_mat(gr.ctx(), view.linear_v_w, ch_in), view.linear_v_b);
        ggml_tensor * y_kv = conformer::build_conformer_block(gr.ctx(), xin, pos, view, pk, nullptr);
        ASSERT_NE(y_kv, nullptr);

        // What the cache should hold: the normalised block input after the first feed-forward module.
        const conformer::MacaronFf ff1{view.norm_ff1_w,   view.norm_ff1_b,   view.ff1_linear1_w,
                                       view.ff1_linear1_b, view.ff1_linear2_w, view.ff1_linear2_b};
        ggml_tensor * r = conformer::macaron_ff_residual(gr.ctx(), xin, ff1);
        ggml_tensor * a = conformer::layer_norm(gr.ctx(), r, view.norm_attn_w, view.norm_attn_b);
        // All four tensors are read after one run. Marking them as outputs keeps the allocator
        // from reusing their memory, and expanding them puts y_ch and the cache in the graph,
        // which y_kv alone would not do.
        for (ggml_tensor * t : {y_ch, y_kv, a, p.cache_ch_out}) {
            ggml_set_output(t);
            ggml_build_forward_expand(gr.gf(), t);
        }
        ASSERT_TRUE(gr.run(y_kv));
        EXPECT_LE(nmse(gr.read(y_kv), gr.read(y_ch)), 1e-10) << "T " << T;
        const auto rows = gr.read(p.cache_ch_out), av = gr.read(a);
        std::vector<float> want;
        // For T = 2 the two oldest rows drop out, rows 2 and 3 stay and the two new ones follow.
        // For T = 6 the last 4 of the 6 new rows fill the cache. The oldest row comes first in
        // both cases.
        if (T < L) {
            want.assign(cache.begin() + T * d, cache.end());
            want.insert(want.end(), av.begin(), av.end());
        } else {
            want.assign(av.end() - L * d, av.end());
        }
        EXPECT_LE(nmse(rows, want), 1e-12) << "T " << T;
    }
}

// A causal convolution module (conv_left K - 1, conv_right 0) run in two chunks, the second fed the first's
// time cache, equals the module over the whole sequence.
TEST(ConformerCaches, CausalConvolutionStreamsThroughTheTimeCache) {
    Golden g("conformer_block");
    Rig rig(g, false);
    // The chunks are frames 0 to 4 and 5 to T - 1, so T must be above 5. A causal kernel of K
    // frames looks back K - 1 frames, which is all the state one chunk has to pass on.
    const int d = g.param("d_model"), K = g.param("kernel"), T = g.param("T"), split = 5, left = K - 1;
    const std::vector<float> x = item(g.floats("in.x"), d, T, 0, T);
    for (bool direct : {false, true}) {
        conformer::BlockParams p = base_params(g);
        p.conv_left = left;
        p.conv_right = 0;
        p.direct_pw = direct;
        p.direct_dw = direct;
        std::vector<float> whole;
        {
            Graph gr(rig);
            ggml_tensor * y = conformer::conv_module(gr.ctx(), gr.input_f32({d, T, 1}, x), bind(rig), p);
            ASSERT_TRUE(gr.run(y));
            whole = gr.read(y);
        }
        // Zeros stand for the time before the first frame, as the left padding does in the run
        // over the whole sequence.
        std::vector<float> cache(static_cast<size_t>(left) * d, 0.0f), streamed;
        for (auto [from, n] : {std::pair{0, split}, std::pair{split, T - split}}) {
            Graph gr(rig);
            conformer::BlockParams pc = p;
            // The time cache is laid out with time first, {left, d}, while the module's input has
            // channels first, {d, n, 1}. Swapping the two would keep the element count and
            // scramble the values.
            pc.cache_tm_in = gr.input_f32({left, d}, cache);
            pc.cache_tm_out = gr.input_late(GGML_TYPE_F32, {left, d}, [](ggml_tensor *) {});
            pc.cache_graph = gr.gf();
            ggml_set_output(pc.cache_tm_out);
            std::vector<float> xs(x.begin() + from * d, x.begin() + (from + n) * d);
            ggml_tensor * y = conformer::conv_module(gr.ctx(), gr.input_f32({d, n, 1}, xs), bind(rig), pc);
            ASSERT_TRUE(gr.run(y));
            const auto part = gr.read(y);
            streamed.insert(streamed.end(), part.begin(), part.end());
            // Copied to the host before this Graph goes out of scope, then uploaded into the next
            // one. If the cache stayed at zero, the first K - 1 frames of the second chunk would
            // come out wrong.
            cache = gr.read(pc.cache_tm_out);
        }
        EXPECT_LE(nmse(streamed, whole), 1e-10) << "direct " << direct;
    }
}

TEST(ConformerCaches, RectangularTableOfWrongLengthIsRefused) {
    Golden g("conformer_block");
    Rig rig(g, false);
    const int d = g.param("d_model");
    Graph gr(rig);
    conformer::BlockParams p = base_params(g);
    ggml_tensor * x = gr.input_f32({d, 6, 1}, std::vector<float>(6 * d, 0.1f));
    ggml_tensor * q = gr.input_f32({d, 2, 1}, std::vector<float>(2 * d, 0.1f));
    ggml_tensor * pos = gr.input_f32({d, 8}, std::vector<float>(8 * d, 0.0f));  // needs 2 + 6 - 1 = 7
    ::testing::internal::CaptureStderr();
    // A separate query input makes the table rectangular. The check runs while the graph is being
    // built, so a refusal is a null result with nothing computed, and the message carries both the
    // length found and the length needed.
    EXPECT_EQ(conformer::rel_pos_mhsa(gr.ctx(), x, pos, bind(rig), p, {.q_in = q}), nullptr);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("rectangular pos_emb length 8 != T_q + T_kv - 1 = 7"),
              std::string::npos);
}

// Both modes share the convolution weights and the output bias. The projection differs, since
// causal padding leaves another number of frequency bins and so another input width for out_w.
conformer::PreEncodeView bind_pre(const Rig & r, bool causal) {
    conformer::PreEncodeView v;
    v.conv0_w = r.w("conv0_w");
    v.conv0_b = r.w("conv0_b");
    v.conv2_w = r.w("conv2_w");
    v.conv2_b = r.w("conv2_b");
    v.conv3_w = r.w("conv3_w");
    v.conv3_b = r.w("conv3_b");
    v.conv5_w = r.w("conv5_w");
    v.conv5_b = r.w("conv5_b");
    v.conv6_w = r.w("conv6_w");
    v.conv6_b = r.w("conv6_b");
    v.out_w = r.w(causal ? "out_w_causal" : "out_w");
    v.out_b = r.w("out_b");
    return v;
}

TEST(ConformerPreEncode, SymmetricAndCausalMatchTorch) {
    Golden g("pre_encode");
    ASSERT_TRUE(g.ok());
    const int T = g.param("T"), n_mels = g.param("n_mels");
    for (bool f16 : {false, true}) {
        Rig rig(g, f16);
        for (int combo = 0; combo < 4; ++combo) {
            conformer::ConvPolicy policy;
            // Bit 0 chooses causal padding and bit 1 the direct depthwise path, so combo 3 has
            // both. Bit 0 also selects the projection weight and the reference; bit 1 must not
            // change the numbers.
            policy.causal_pre_encode = (combo & 1) != 0;
            policy.pre_encode_direct_dw = (combo & 2) != 0;
            Graph gr(rig);
            conformer::PreEncodeValidMasks masks;
            ggml_tensor * y = conformer::build_pre_encode(gr.ctx(), bind_pre(rig, policy.causal_pre_encode),
                                                          gr.input_f32({T, n_mels, 1, 2}, g.floats("in.mel")), policy,
                                                          "enc", "test", &masks);
            ASSERT_NE(y, nullptr);
            ASSERT_NE(masks.valid_s3, nullptr);
            EXPECT_STREQ(ggml_get_name(masks.valid_s2), "pre_encode.valid_mask.s2");
            EXPECT_NE(ggml_get_tensor(gr.ctx(), "enc.flat"), nullptr);
            // The builder creates the masks itself, and they can be filled only once the graph has
            // memory. Hence the steps one by one: expand, allocate, fill, compute.
            ggml_build_forward_expand(gr.gf(), y);
            ASSERT_TRUE(gr.allocate());
            for (ggml_tensor * m : {masks.valid_s1, masks.valid_s2, masks.valid_s3}) {
                // A length above the number of frames leaves no frame masked out. The frame count
                // is read from each mask, because the subsampling shortens the sequence from stage
                // to stage.
                fill_valid_frame_mask(m, {1000, 1000}, static_cast<int>(m->ne[1]), 2);
            }
            ASSERT_EQ(ggml_backend_sched_graph_compute(rig.sched(), gr.gf()), GGML_STATUS_SUCCESS);
            EXPECT_LE(nmse(gr.read(y), g.floats(policy.causal_pre_encode ? "out.causal" : "out.sym")), tolerance(f16))
                << "f16 " << f16 << " combo " << combo;
        }
    }
}

TEST(ConformerPreEncode, ProjectionWidthMismatchIsRefusedWithTheLabel) {
    Golden g("pre_encode");
    Rig rig(g, false);
    Graph gr(rig);
    harkwell::testing::LogCapture log;
    conformer::ConvPolicy policy;  // symmetric: F3 * C = 8, the causal projection expects 12
    // The refusal comes from the shapes alone, so zeros serve as mel values and the graph is not
    // run.
    EXPECT_EQ(conformer::build_pre_encode(gr.ctx(), bind_pre(rig, true),
                                          gr.input_f32({g.param("T"), g.param("n_mels"), 1, 1},
                                                       std::vector<float>(g.param("T") * g.param("n_mels"), 0.0f)),
                                          policy, nullptr, "gigaam", nullptr),
              nullptr);
    EXPECT_TRUE(log.has("gigaam encoder: pre_encode_in mismatch: F'*C=8 but out_w expects 12")) << log.dump();
}

// Holds a set of environment variables for one scope. A null value removes the variable, so a
// setting inherited from the shell cannot decide a row of the test. On leaving the scope each
// listed variable is removed, whatever it held before.
class EnvGuard {
public:
    explicit EnvGuard(std::vector<std::pair<const char *, const char *>> vars) {
        for (auto [k, v] : vars) {
            names_.push_back(k);
            if (v != nullptr) {
                setenv(k, v, 1);
            } else {
                unsetenv(k);
            }
        }
    }
    ~EnvGuard() {
        for (const char * k : names_) {
            unsetenv(k);
        }
    }

private:
    // Keeps the pointers and not copies of the names, so the names must outlive the guard; the
    // tests pass string literals.
    std::vector<const char *> names_;
};

TEST(ConformerPolicy, SwitchesOverrideDefaults) {
    struct Row {
        const char * force;
        const char * disable;
        bool def;
        bool want;
    };
    // Force set to 1 wins even when disable is also 1. A force of 0 counts as no wish at all: the
    // default decides, as the two rows with 0 and opposite defaults show. Disable set to 1 turns a
    // true default off, and with neither variable the default stands.
    for (const Row & r : {Row{"1", "1", false, true}, Row{"0", nullptr, false, false}, Row{"0", nullptr, true, true},
                          Row{nullptr, "1", true, false}, Row{nullptr, nullptr, true, true}}) {
        EnvGuard env({{"HARKWELL_CONV_DIRECT_DW", r.force}, {"HARKWELL_CONV_NO_DIRECT_DW", r.disable}});
        EXPECT_EQ(conformer::resolve_conv_direct("HARKWELL_CONV_DIRECT_DW", "HARKWELL_CONV_NO_DIRECT_DW", r.def), r.want)
            << (r.force ? r.force : "-") << " " << (r.disable ? r.disable : "-") << " " << r.def;
    }
    {
        // With both variables removed, detect_direct_pw answers from the device name alone. A null
        // name is treated like the CPU.
        EnvGuard env({{"HARKWELL_CONV_DIRECT_PW", nullptr}, {"HARKWELL_CONV_NO_DIRECT_PW", nullptr}});
        EXPECT_FALSE(conformer::detect_direct_pw("Vulkan0"));
        EXPECT_TRUE(conformer::detect_direct_pw("CPU"));
        EXPECT_TRUE(conformer::detect_direct_pw(nullptr));
        EXPECT_FALSE(conformer::default_conv_policy("Metal", false).pre_encode_direct_dw);
        EXPECT_TRUE(conformer::default_conv_policy("CPU", true).pre_encode_direct_dw);
    }
    {
        // Force turns the path on for a device whose default is off; the block after this one
        // checks that disable turns off a default that is on.
        EnvGuard env({{"HARKWELL_CONV_DIRECT_PW", "1"}, {"HARKWELL_CONV_NO_DIRECT_PW", nullptr}});
        EXPECT_TRUE(conformer::detect_direct_pw("Vulkan0"));
    }
    {
        EnvGuard env({{"HARKWELL_CONV_NO_DIRECT_PW", "1"}, {"HARKWELL_CONV_DIRECT_PW", nullptr}});
        EXPECT_FALSE(conformer::detect_direct_pw(nullptr));
    }
}

}  // namespace
}  // namespace harkwell::blocks_test::conformer_test
