// FastConformer assembly against torch: blocks bound by their GGUF names, batch norms folded at load (torch
// runs the real batch norm), the positional table and the encoder graph for one utterance, a padded batch
// (equal to each utterance alone) and limited context; plus the binding refusals and the host-side rules.
#include <gtest/gtest.h>

#include <cmath>

#include "blocks_harness.h"
#include "core/batch.h"
#include "core/blocks/fastconformer.h"
#include "core/blocks/fastconformer_stream.h"
#include "support/log_capture.h"

namespace harkwell::blocks_test::fastconformer_test {
namespace {

namespace fc = harkwell::fastconformer;

// Weights bound through the core binder from the golden, with the batch norms folded on the CPU backend.
struct Encoder {
    // Each stage runs only if the one before it returned HARKWELL_OK, so status holds the first
    // failure and a test needs to check nothing else before it uses blocks and pre.
    Encoder(const Golden & g, bool f16) : rig(g, f16, 2, true) {
        dims.n_layers = g.param("n_layers");
        dims.d_model = g.param("d");
        dims.n_heads = g.param("n_heads");
        dims.d_ff = g.param("d_ff");
        dims.conv_kernel = g.param("kernel");
        dims.use_bias = true;
        n_mels = g.param("n_mels");
        status = fc::bind_blocks(rig.weights(), dims, "enc.blocks.", "test", blocks);
        if (status == HARKWELL_OK) {
            // The number of frequency bins left after subsampling fixes the input width of the
            // output projection (channels times bins), so a wrong n_mels shows up here as a shape
            // mismatch.
            status = fc::bind_pre_encode(rig.weights(), g.param("channels"), fc::freq_bins_after_subsampling(n_mels, false),
                                         dims.d_model, "enc.pre_encode.", "test", pre);
        }
        if (status == HARKWELL_OK) {
            status = fc::fuse_batch_norm(blocks, rig.backend(), 1e-5f, "test", bn_ctx, bn_buf);
        }
    }
    // The destructor body runs before the members are destroyed, so rig and its backend still
    // exist when the buffer is released. bn_buf may be null if binding failed early;
    // ggml_backend_buffer_free accepts that.
    ~Encoder() {
        ggml_backend_buffer_free(bn_buf);
        if (bn_ctx != nullptr) ggml_free(bn_ctx);
    }

    // Batch size, padding and attention context keep their defaults here, meaning one unpadded
    // utterance with full context; a test overrides them on the returned copy.
    fc::EncoderParams params(bool flash) const {
        fc::EncoderParams p;
        p.d_model = dims.d_model;
        p.n_heads = dims.n_heads;
        p.conv_kernel = dims.conv_kernel;
        p.xscaling = true;
        p.use_flash = flash;
        p.label = "test";
        return p;
    }

    // Declared first and therefore destroyed last: blocks and pre hold pointers to tensors that
    // come from this rig's weights.
    Rig rig;
    fc::Dims dims;
    int n_mels = 0;
    harkwell_status status = HARKWELL_OK;
    std::vector<fc::Block> blocks;
    conformer::PreEncodeView pre;
    ggml_context * bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buf = nullptr;
};

// Item b's first n frames of a [T, n_mels, 1, B] mel buffer, zero beyond n.
std::vector<float> mel_item(const std::vector<float> & all, int T, int n_mels, int b, int n, int T_out) {
    // The zero fill is the padding: frames from n up to T_out are never written below. n must not
    // exceed T or T_out, or the copy would run into the next mel bin's row.
    std::vector<float> out(static_cast<size_t>(T_out) * n_mels, 0.0f);
    for (int m = 0; m < n_mels; ++m) {
        for (int t = 0; t < n; ++t) {
            // Time is the fastest axis, and the source and destination strides differ. With T =
            // 10, n_mels = 8, b = 1, m = 2, t = 3 the source index is (8 + 2) * 10 + 3 = 103; with
            // T_out = 10 the destination is 23.
            out[static_cast<size_t>(m) * T_out + t] = all[(static_cast<size_t>(b) * n_mels + m) * T + t];
        }
    }
    return out;
}

struct Case {
    bool f16;
    bool flash;
};

// gtest needs unique test names made of plain alphanumerics, so the two flags become one word,
// such as F16Flash or F32Explicit.
std::string name_of(const ::testing::TestParamInfo<Case> & i) {
    return std::string(i.param.f16 ? "F16" : "F32") + (i.param.flash ? "Flash" : "Explicit");
}

class FastConformer : public ::testing::TestWithParam<Case> {
protected:
    // Bound on the normalised squared error. Only F32 weights with explicit attention get the
    // tight 1e-9; half-precision weights or flash attention each loosen it to 1e-5.
    double tol() const { return GetParam().f16 || GetParam().flash ? 1e-5 : 1e-9; }
};

TEST_P(FastConformer, OneUtteranceAndLimitedContextMatchTorch) {
    const Case c = GetParam();
    Golden g("fastconformer");
    ASSERT_TRUE(g.ok());
    Encoder e(g, c.f16);
    ASSERT_EQ(e.status, HARKWELL_OK);
    // The first utterance's length doubles as the time stride of in.mel, so item 0 fills its row
    // completely and needs no padding or masks.
    const int T_mel = g.param("len0"), D = e.dims.d_model;
    const std::vector<float> mel = g.floats("in.mel");
    const std::vector<float> full = g.floats("out.full");
    for (bool limited : {false, true}) {
        fc::EncoderParams p = e.params(c.flash);
        if (limited) {
            p.att_left = g.param("att_left");
            p.att_right = g.param("att_right");
        }
        Graph gr(e.rig, 8192);
        fc::EncoderGraph eg = fc::build_encoder(gr.ctx(), {e.pre, e.blocks}, p, T_mel, e.n_mels);
        ASSERT_NE(eg.enc_final, nullptr);
        ASSERT_EQ(eg.T, 5);
        // The table uploaded below must have as many rows as the graph's pos_emb, so its geometry
        // is computed from the same T and context values that build_encoder received.
        const fc::RelPosGeometry geo = fc::rel_pos_geometry(eg.T, p.att_left, p.att_right, false);
        // Full context needs every offset from +4 to -4, which is 2 * 5 - 1 = 9 rows. Limited
        // context needs left + right + 1 rows, here 4.
        EXPECT_EQ(eg.pos_emb->ne[1], limited ? 4 : 9);
        // Marking the output must come before allocation; otherwise the allocator may reuse its
        // memory for later nodes and the read after the compute would return something else.
        ggml_set_output(eg.enc_final);
        ggml_build_forward_expand(gr.gf(), eg.enc_final);
        ASSERT_TRUE(gr.allocate());
        const std::vector<float> m0 = mel_item(mel, T_mel, e.n_mels, 0, T_mel, T_mel);
        // Inputs have memory only once the graph is allocated, so uploads come after allocate().
        // The byte count is taken from the tensor, so m0 must hold exactly T_mel * n_mels floats.
        ggml_backend_tensor_set(eg.mel_in, m0.data(), 0, ggml_nbytes(eg.mel_in));
        const std::vector<float> table = fc::rel_pos_table(D, geo);
        ggml_backend_tensor_set(eg.pos_emb, table.data(), 0, ggml_nbytes(eg.pos_emb));
        ASSERT_EQ(ggml_backend_sched_graph_compute(e.rig.sched(), gr.gf()), GGML_STATUS_SUCCESS);
        // out.full holds both utterances, so item 0's five frames are cut out of it; out.limited
        // is compared whole.
        const std::vector<float> want = limited ? g.floats("out.limited") : frames(full, D, 5, 0, 5);
        EXPECT_LE(nmse(gr.read(eg.enc_final), want), tol()) << (limited ? "limited" : "full");
    }
}

TEST_P(FastConformer, PaddedBatchEqualsEachUtteranceAlone) {
    const Case c = GetParam();
    Golden g("fastconformer");
    Encoder e(g, c.f16);
    ASSERT_EQ(e.status, HARKWELL_OK);
    const int T_mel = g.param("len0"), D = e.dims.d_model;
    const std::vector<int> lengths = {g.param("len0"), g.param("len1")};
    const std::vector<float> mel = g.floats("in.mel");
    fc::EncoderParams p = e.params(c.flash);
    p.n_batch = 2;
    // Padding makes build_encoder create the valid-frame, attention and convolution masks as extra
    // inputs. All of them have to be filled before the compute, or the padded frames of the
    // shorter item would leak into its result.
    p.padded = true;
    Graph gr(e.rig, 8192);
    fc::EncoderGraph eg = fc::build_encoder(gr.ctx(), {e.pre, e.blocks}, p, T_mel, e.n_mels);
    ASSERT_NE(eg.enc_final, nullptr);
    ASSERT_NE(eg.valid_masks.valid_s3, nullptr);
    ggml_set_output(eg.enc_final);
    ggml_build_forward_expand(gr.gf(), eg.enc_final);
    ASSERT_TRUE(gr.allocate());

    std::vector<float> packed;
    std::array<std::vector<int>, 3> stage_len;
    std::vector<int> enc_len;
    for (int b = 0; b < 2; ++b) {
        // Both items are padded to the same T_mel, so appending them gives the [T, n_mels, 1, B]
        // layout of mel_in. Frames of item 1 beyond its own length become zero, whatever the
        // golden holds there.
        const auto one = mel_item(mel, T_mel, e.n_mels, b, lengths[b], T_mel);
        packed.insert(packed.end(), one.begin(), one.end());
        // Gives the valid length after each of the three subsampling stages. The masks need all
        // three, since each stage runs at its own time resolution; only the last is the encoder
        // length.
        const auto s = fc::subsampled_lengths(lengths[b], false);
        for (int k = 0; k < 3; ++k) stage_len[k].push_back(static_cast<int>(s[k]));
        enc_len.push_back(static_cast<int>(s[2]));
    }
    EXPECT_EQ(enc_len, (std::vector<int>{5, 4}));
    ggml_backend_tensor_set(eg.mel_in, packed.data(), 0, ggml_nbytes(eg.mel_in));
    ggml_tensor * stage_masks[] = {eg.valid_masks.valid_s1, eg.valid_masks.valid_s2, eg.valid_masks.valid_s3};
    for (int k = 0; k < 3; ++k) {
        // The time size is read from the mask tensor itself, because it shrinks from stage to
        // stage, while stage_len gives the valid part of it for each item.
        fill_valid_frame_mask(stage_masks[k], stage_len[k], static_cast<int>(stage_masks[k]->ne[1]), 2);
    }
    fill_keypad_mask(eg.attn_pad_mask, enc_len, static_cast<int>(eg.T), 2);
    fill_valid_frame_mask(eg.conv_pad_mask, enc_len, static_cast<int>(eg.T), 2);
    // The parameters left the attention context at its default, so the table has to use the
    // full-context geometry (-1, -1) to fit pos_emb.
    const std::vector<float> table = fc::rel_pos_table(D, fc::rel_pos_geometry(eg.T, -1, -1, false));
    ggml_backend_tensor_set(eg.pos_emb, table.data(), 0, ggml_nbytes(eg.pos_emb));
    ASSERT_EQ(ggml_backend_sched_graph_compute(e.rig.sched(), gr.gf()), GGML_STATUS_SUCCESS);

    const auto got = gr.read(eg.enc_final);
    const auto want = g.floats("out.full");
    for (int b = 0; b < 2; ++b) {
        // Only valid frames are compared. Item 1 has 4 of 5, so its fifth output frame is padding
        // and its value does not matter.
        EXPECT_LE(nmse(frames(got, D, eg.T, b, enc_len[b]), frames(want, D, 5, b, enc_len[b])), tol()) << "item " << b;
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, FastConformer,
                         ::testing::Values(Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}),
                         name_of);

TEST(FastConformerBind, FirstMissingTensorEndsTheBindingWithItsName) {
    Golden g("fastconformer");
    Rig rig(g, false, 2, true);
    // In order: 2 layers, width 16, 4 heads, feed-forward width 32, kernel 5, biases, batch norm.
    // These match the golden, so each block below changes just the thing it wants refused.
    fc::Dims dims{2, 16, 4, 32, 5, true, true};
    std::vector<fc::Block> blocks;
    {  // A model whose blocks are under another prefix (an embedded diarizer's, say).
        testing::LogCapture log;
        EXPECT_EQ(fc::bind_blocks(rig.weights(), dims, "sortformer.enc.blocks.", "sortformer", blocks), HARKWELL_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.has("sortformer: missing tensor \"sortformer.enc.blocks.0.norm_ff1.weight\"")) << log.dump();
        // Exactly one line shows that binding stops at the first failure and does not go on to
        // report every other tensor under the wrong prefix.
        EXPECT_EQ(log.lines().size(), 1u) << log.dump();
    }
    {  // The wrong kernel: the depthwise weight names it.
        testing::LogCapture log;
        fc::Dims wrong = dims;
        wrong.conv_kernel = 3;
        EXPECT_EQ(fc::bind_blocks(rig.weights(), wrong, "enc.blocks.", "parakeet", blocks), HARKWELL_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.has("parakeet: tensor \"enc.blocks.0.conv.depthwise.weight\" shape mismatch: expected ne[0]=3, got 5"))
            << log.dump();
    }
    {  // Without biases nothing of them is bound; layer-norm models read conv.bn as the norm.
        fc::Dims plain = dims;
        plain.use_bias = false;
        plain.batch_norm = false;
        // This has to be an ASSERT, since the checks below index blocks[1]. The vector is reused
        // after two failed bindings, so a successful call must also cope with whatever they left
        // in it.
        ASSERT_EQ(fc::bind_blocks(rig.weights(), plain, "enc.blocks.", "parakeet", blocks), HARKWELL_OK);
        EXPECT_EQ(blocks[1].view.linear_q_b, nullptr);
        EXPECT_EQ(blocks[1].view.pointwise1_b, nullptr);
        EXPECT_EQ(blocks[1].bn_mean, nullptr);
        EXPECT_EQ(blocks[1].view.conv_ln_w, blocks[1].bn_weight);
        EXPECT_STREQ(ggml_get_name(blocks[1].view.conv_ln_w), "enc.blocks.1.conv.bn.weight");
    }
    {  // More blocks than the file has.
        testing::LogCapture log;
        fc::Dims more = dims;
        // Layers 0 and 1 exist, so the first name that cannot be found is in layer 2.
        more.n_layers = 3;
        EXPECT_EQ(fc::bind_blocks(rig.weights(), more, "enc.blocks.", "parakeet", blocks), HARKWELL_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.has("parakeet: missing tensor \"enc.blocks.2.norm_ff1.weight\"")) << log.dump();
    }
    fc::Dims bad = dims;
    bad.n_heads = 3;  // 16 does not split into 3 heads
    // A width that the heads do not divide is a bad argument and not a bad file, hence the
    // different status.
    EXPECT_EQ(fc::bind_blocks(rig.weights(), bad, "enc.blocks.", "parakeet", blocks), HARKWELL_ERR_INVALID_ARGUMENT);
    conformer::PreEncodeView pre;
    testing::LogCapture log;
    // With 4 channels and 3 frequency bins the projection should take 4 * 3 = 12 inputs, but the
    // file's tensor has 8, which is 4 * 2.
    EXPECT_EQ(fc::bind_pre_encode(rig.weights(), 4, 3, 16, "enc.pre_encode.", "parakeet", pre), HARKWELL_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has("parakeet: tensor \"enc.pre_encode.out.weight\" shape mismatch: expected ne[0]=12, got 8"))
        << log.dump();
}

TEST(FastConformerBatchNorm, FoldingAndItsRefusals) {
    // Folding turns the norm into one multiply and one add: scale = w / sqrt(var + eps), shift = b
    // - mean * scale. Channel 0 gives 2 / sqrt(3.00001), about 1.155, and 0.5 - 1.155 = -0.655.
    const float w[] = {2.0f, 1.0f}, b[] = {0.5f, -1.0f}, mean[] = {1.0f, 0.0f}, var[] = {3.0f, 0.0f};
    float scale[2], shift[2];
    fc::fold_batch_norm(w, b, mean, var, 2, 1e-5f, scale, shift);
    EXPECT_FLOAT_EQ(scale[0], 2.0f / std::sqrt(3.00001f));
    EXPECT_FLOAT_EQ(shift[0], 0.5f - scale[0]);
    EXPECT_FLOAT_EQ(scale[1], 1.0f / std::sqrt(1e-5f));  // a zero variance stays finite through eps
    EXPECT_FLOAT_EQ(shift[1], -1.0f);

    Golden g("fastconformer");
    Rig rig(g, true, 2, true);
    std::vector<fc::Block> blocks;
    ASSERT_EQ(fc::bind_blocks(rig.weights(), {2, 16, 4, 32, 5, true, true}, "enc.blocks.", "test", blocks), HARKWELL_OK);
    // F16 pointwise weights are offered for promotion, pointwise1 before pointwise2, block by block.
    const auto slots = fc::conv_pw_slots(blocks);
    ASSERT_EQ(slots.size(), 4u);
    // The target is the address of the pointer inside the block, so a promoted tensor can be
    // swapped in there. The slots therefore stay usable only while the blocks vector is not
    // resized.
    EXPECT_EQ(slots[1].target, &blocks[0].view.pointwise2_w);
    EXPECT_EQ(slots[2].source, blocks[1].view.pointwise1_w);

    // The gap is put in the last layer on purpose: block 0 is complete, so the check on its
    // bn_scale below shows that a late failure leaves earlier blocks untouched too.
    blocks[1].bn_var = nullptr;
    testing::LogCapture log;
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    EXPECT_EQ(fc::fuse_batch_norm(blocks, rig.backend(), 1e-5f, "medasr", ctx, buf), HARKWELL_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has("medasr fuse_batch_norm: missing raw BN tensor at layer 1")) << log.dump();
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(blocks[0].view.bn_scale, nullptr);  // nothing half-made is left pointing at freed memory
    // An empty list succeeds without creating a context, so a caller has nothing to free.
    EXPECT_EQ(fc::fuse_batch_norm({}, rig.backend(), 1e-5f, "medasr", ctx, buf), HARKWELL_OK);
    EXPECT_EQ(ctx, nullptr);
}

TEST(FastConformerInputs, PositionalGeometryTableAndChunkMask) {
    struct Row {
        int64_t T;
        int left, right;
        bool chunked;
        int64_t rows, centre;
    };
    // Two-sided limits give left + right + 1 rows centred at left, even beyond T: 70 + 6 + 1 = 77.
    // If one side is -1, or attention is chunked, the full 2T - 1 rows centred at T - 1 are used.
    for (const Row & r : {Row{5, -1, -1, false, 9, 4}, Row{5, 70, 6, false, 77, 70}, Row{5, 70, -1, false, 9, 4},
                          Row{3, 70, 13, true, 5, 2}, Row{1, -1, -1, false, 1, 0}}) {
        const auto geo = fc::rel_pos_geometry(r.T, r.left, r.right, r.chunked);
        EXPECT_EQ(geo.rows, r.rows) << r.T << " " << r.left << " " << r.right;
        EXPECT_EQ(geo.centre, r.centre) << r.T << " " << r.left << " " << r.right;
    }
    // Row 0 is the largest offset; the centre row encodes 0 (sin 0, cos 1).
    const auto table = fc::rel_pos_table(4, {3, 1});
    // Width 4, three rows, centre 1: row r encodes offset 1 - r, as sine and cosine pairs at
    // frequencies 1 and 10000^(-2/4) = 0.01. Index 3 is thus the cosine of 0.01 in row 0.
    EXPECT_FLOAT_EQ(table[0], std::sin(1.0f));
    EXPECT_FLOAT_EQ(table[3], std::cos(0.01f));
    EXPECT_FLOAT_EQ(table[4], 0.0f);
    EXPECT_FLOAT_EQ(table[5], 1.0f);
    EXPECT_FLOAT_EQ(table[8], std::sin(-1.0f));

    // Chunks of two frames (right context 1), one chunk back (left context 2).
    const auto m = fc::chunked_attention_mask(5, 2, 1);
    // Frame i is in chunk i / 2 and sees its own chunk and the one before. Frame 2, in chunk 1,
    // sees frames 0 to 3; frame 4, in chunk 2, sees 2 to 4.
    const char * want[] = {"oo...", "oo...", "oooo.", "oooo.", "..ooo"};
    for (int i = 0; i < 5; ++i) {
        std::string row;
        for (int j = 0; j < 5; ++j) row += m[i * 5 + j] == 0.0f ? 'o' : '.';
        EXPECT_EQ(row, want[i]) << "row " << i;
    }
    // Here a right context of -1 opens everything, unlike in streaming_chunk_mask, where the last
    // row of the table below expects it to hide everything.
    const auto all = fc::chunked_attention_mask(3, 4, -1);
    for (float v : all) EXPECT_EQ(v, 0.0f);
    // Without the flag each stage rounds a half up: 29, 15, 8, 4. With it each stage gives n / 2 +
    // 1, which differs only for even n, so 8 becomes 5.
    EXPECT_EQ(fc::subsampled_lengths(29, false), (std::array<int64_t, 3>{15, 8, 4}));
    EXPECT_EQ(fc::subsampled_lengths(29, true), (std::array<int64_t, 3>{15, 8, 5}));
}

// A streaming chunk's queries are the last keys behind the cache; chunks count from the first cached key, and
// cached keys not yet filled stay hidden (finite, so no row can turn NaN).
TEST(FastConformerInputs, StreamingChunkMask) {
    struct Row {
        // K keys are the cached frames followed by the Q new ones, so query i is key K - Q + i.
        // Cached frames fill from the right: with cache 4 and valid 2, keys 0 and 1 are hidden.
        int64_t K, Q, cache, valid;
        int left, right;
        std::vector<std::string> want;
    };
    const Row rows[] = {
        {6, 2, 4, 4, 2, 1, {"..oooo", "..oooo"}},      // one chunk back
        {6, 2, 4, 2, 4, 1, {"..oooo", "..oooo"}},      // two back, but only two cached frames are real
        {6, 2, 4, 0, 4, 1, {"....oo", "....oo"}},      // first chunk: nothing cached yet
        {7, 3, 4, 4, 2, 1, {"..oooo.", "..oooo.", "....ooo"}},  // a tail chunk longer than one chunk
        {4, 2, 2, 2, 2, -1, {"....", "...."}},         // no right context: nothing visible
    };
    for (const Row & r : rows) {
        const auto m = fc::streaming_chunk_mask(r.K, r.Q, r.cache, r.valid, r.left, r.right);
        ASSERT_EQ(m.size(), static_cast<size_t>(r.K * r.Q));
        for (int64_t i = 0; i < r.Q; ++i) {
            std::string row;
            for (int64_t j = 0; j < r.K; ++j) {
                const float v = m[static_cast<size_t>(i * r.K + j)];
                EXPECT_TRUE(std::isfinite(v));
                row += v == 0.0f ? 'o' : '.';
            }
            EXPECT_EQ(row, r.want[static_cast<size_t>(i)]) << "K " << r.K << " valid " << r.valid << " row " << i;
        }
    }
}

}  // namespace
}  // namespace harkwell::blocks_test::fastconformer_test
