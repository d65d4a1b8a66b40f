// MedASR on the kit's tiny model: load and refusals, the batch-norm fold, the subsampling lengths, logits and
// greedy ids against torch, the CTC rules, and batches against serial runs with their fallback.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "family_fixture.h"
#include "family_helpers.h"
#include "gguf.h"
#include "harkwell_cpp/model.h"
#include "harkwell_cpp/session.h"
#include "models/medasr/medasr.h"
#include "support/gguf_edit.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "u32_sweep.h"

namespace harkwell::family_test::medasr_test {
namespace {

namespace ma = harkwell::medasr;
using harkwell::testing::GgufEdit;
using harkwell::testing::LogCapture;

// Tests open a GGUF file through Loaded, run it, and read the results from the session: mel,
// logits, tokens and batch_results. Damaged or retyped models come from edited, which turns a
// small change to the tiny file into a new path. Expected values come from the kit's golden data,
// from raw tensors in the file, or from an earlier serial run on the same session. That session is
// shared state: a later run overwrites its logits and tokens, so values needed later are copied
// first, and an abort callback, once set, stays until the test ends.
const std::string kFamily = "medasr";

std::string tiny() { return kit_dir(kFamily) + "/tiny_f32.gguf"; }
std::vector<float> audio(const char * name) { return f32_file(kit_dir(kFamily) + "/" + name); }

// Called with a name and an edit, it gives the path of the changed model. The names used below all
// differ: no_variant, the refusal names, f16 and q8_0.
const EditedModels edited{tiny, "medasr_"};

// The cast is unchecked and the pointer is dereferenced, so a caller must first assert that the
// load succeeded.
const ma::MedAsrModel & model_of(const Loaded & l) { return static_cast<const ma::MedAsrModel &>(*l.model); }
ma::MedAsrSession & session_of(const Loaded & l) { return static_cast<ma::MedAsrSession &>(*l.session); }

// Keeps order and repeats, so two token lists compare equal just when the decoded sequences do.
std::vector<int32_t> ids_of(const std::vector<TokenEntry> & tokens) {
    std::vector<int32_t> ids;
    for (const auto & t : tokens) ids.push_back(t.id);
    return ids;
}

TEST(MedasrLoad, CapabilitiesVariantAndTiming) {
    Loaded l(tiny());
    ASSERT_EQ(l.status, HARKWELL_OK);
    EXPECT_STREQ(harkwell_model_arch_string(l.model), "medasr");
    EXPECT_EQ(l.model->variant, "medasr-test");
    harkwell_capabilities caps;
    harkwell_capabilities_init(&caps);
    ASSERT_EQ(harkwell_model_get_capabilities(l.model, &caps), HARKWELL_OK);
    EXPECT_EQ(caps.sample_rate, 16000u);
    EXPECT_EQ(caps.timestamps, HARKWELL_TIMESTAMPS_TOKEN);
    EXPECT_FALSE(caps.lang_detect);
    EXPECT_FALSE(caps.streaming);
    EXPECT_EQ(caps.max_audio_ms, 200000);  // 40 ms a frame x 5000 RoPE positions
    EXPECT_TRUE(harkwell_model_supports(l.model, 3));

    // A copy, so the fields can be broken below without touching the loaded model.
    ma::MedAsrHParams hp = model_of(l).hp;
    // A hop of 160 samples times a subsampling of four is 640 samples, which is 40 ms at 16000 Hz.
    EXPECT_EQ(ma::medasr_ms_per_encoder_frame(hp), 40);
    hp.sub_stride = 0;  // an unknown shape counts as four
    EXPECT_EQ(ma::medasr_ms_per_encoder_frame(hp), 40);
    // A zero rate has to give 0 instead of a division by zero, and the audio limit, being a
    // multiple of the frame time, becomes 0 with it.
    hp.sample_rate = 0;
    EXPECT_EQ(ma::medasr_ms_per_encoder_frame(hp), 0);
    EXPECT_EQ(ma::medasr_max_audio_ms(hp), 0);

    // Without the variant key the load still succeeds and the architecture name stands in for the
    // variant.
    Loaded d(edited("no_variant", [](GgufEdit & e) { e.remove("stt.variant"); }));
    ASSERT_EQ(d.status, HARKWELL_OK);
    EXPECT_EQ(d.model->variant, "medasr");
}

// One way to damage the tiny file and the log text its load must leave. The name serves both as
// the edited model's name and as the test's suffix, so it must be unique and made of letters,
// digits and underscores.
struct Refusal {
    const char * name;
    std::function<void(GgufEdit &)> edit;
    // May be a fragment of the logged line: the one_stage text stops where the stride_3 text goes
    // on, and some cases give just a key or tensor name.
    const char * message;
};

class MedasrRefusal : public ::testing::TestWithParam<Refusal> {};

// The status alone can't tell these cases apart, as they all end in the same load error; the
// message shows which check fired. The model pointer must stay null, so there is nothing to free.
TEST_P(MedasrRefusal, DamagedFileIsRefusedWithItsMessage) {
    const Refusal & r = GetParam();
    const std::string path = edited(r.name, r.edit);
    // Must exist before the load, or the refusal would be logged with nobody listening.
    LogCapture log;
    harkwell_model * m = nullptr;
    EXPECT_EQ(harkwell_model_load_file(path.c_str(), nullptr, &m), HARKWELL_ERR_GGUF_LOAD) << r.name;
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.has(r.message)) << r.name << "\n" << log.dump();
}

// Some numbers behind the cases: 32 % 5 leaves 2, and zero heads must be caught before the modulo,
// which is undefined for 0. 0x80000000 read as a signed int is -2147483648. A layer count of
// 100000000 passes the geometry check, but the file holds blocks 0 and 1, so the load stops at the
// first tensor of block 2. Blank id 24 is one past the last class of a 24-entry vocabulary, and a
// vocabulary of 30 no longer fits the projection's shape.
INSTANTIATE_TEST_SUITE_P(
    Load, MedasrRefusal,
    ::testing::Values(
        Refusal{"heads_5", [](GgufEdit & e) { e.u32("stt.medasr.encoder.n_heads", 5); },
                "medasr: invariant hidden % n_heads != 0 (hidden=32, n_heads=5)"},
        Refusal{"heads_0", [](GgufEdit & e) { e.u32("stt.medasr.encoder.n_heads", 0); },
                "medasr: invariant hidden % n_heads != 0 (hidden=32, n_heads=0)"},
        Refusal{"stride_3", [](GgufEdit & e) { e.u32("stt.medasr.encoder.sub_stride", 3); },
                "medasr: unsupported subsampling shape (n_layers=2, stride=3) — only 2 stride-2 convs implemented"},
        Refusal{"one_stage", [](GgufEdit & e) { e.u32("stt.medasr.encoder.sub_n_layers", 1); },
                "medasr: unsupported subsampling shape (n_layers=1, stride=2)"},
        Refusal{"rope_yarn", [](GgufEdit & e) { e.str("stt.medasr.encoder.rope_type", "yarn"); },
                "medasr: unsupported rope_type=yarn (expected default)"},
        Refusal{"no_momentum", [](GgufEdit & e) { e.remove("stt.medasr.encoder.batch_norm_momentum"); },
                "stt.medasr.encoder.batch_norm_momentum"},
        // The first projection would read past the frames the front end makes.
        Refusal{"mel_bins", [](GgufEdit & e) { e.u32("stt.medasr.encoder.num_mel_bins", 20); },
                "medasr: stt.medasr.encoder.num_mel_bins (20) != stt.frontend.num_mels (16)"},
        Refusal{"window_wider_than_fft", [](GgufEdit & e) { e.u32("stt.frontend.win_length", 513); },
                "medasr: frontend geometry invalid (sample_rate=16000 num_mels=16 n_fft=512 win_length=513"},
        Refusal{"hop_zero", [](GgufEdit & e) { e.u32("stt.frontend.hop_length", 0); }, "hop_length=0"},
        Refusal{"rate_zero", [](GgufEdit & e) { e.u32("stt.frontend.sample_rate", 0); }, "\"stt.frontend.sample_rate\" = 0"},
        Refusal{"layers_wrap", [](GgufEdit & e) { e.u32("stt.medasr.encoder.n_layers", 0x80000000u); },
                "medasr: encoder geometry invalid (n_layers=-2147483648"},
        Refusal{"no_layers", [](GgufEdit & e) { e.u32("stt.medasr.encoder.n_layers", 0); },
                "medasr: encoder geometry invalid (n_layers=0"},
        Refusal{"sub_kernel_zero", [](GgufEdit & e) { e.u32("stt.medasr.encoder.sub_kernel", 0); }, "sub_kernel=0"},
        Refusal{"blank_outside", [](GgufEdit & e) { e.u32("stt.medasr.ctc.blank_id", 24); },
                "medasr: stt.medasr.ctc.blank_id (24) outside stt.medasr.ctc.vocab_size (24)"},
        Refusal{"many_layers", [](GgufEdit & e) { e.u32("stt.medasr.encoder.n_layers", 100000000); },
                "enc.blocks.2.norm_ff1.weight"},
        Refusal{"no_running_var", [](GgufEdit & e) { e.drop("enc.blocks.0.conv_bn.running_var"); },
                "enc.blocks.0.conv_bn.running_var"},
        Refusal{"vocab_shape", [](GgufEdit & e) { e.u32("stt.medasr.ctc.vocab_size", 30); }, "ctc.proj.weight"}),
    [](const auto & info) { return std::string(info.param.name); });

TEST(MedasrHostile, ExtremeSizeKeysLoadAndRunOrAreRefused) {
    const std::vector<float> a = audio("audio_b.f32");
    // 3200 samples are 0.2 s, or (3200 - 400) / 160 + 1 = 18 mel frames, enough for a few encoder
    // frames while keeping the many runs short. The recording must hold at least that many
    // samples, or the end iterator would pass the vector's end.
    sweep_u32_keys(tiny(), "medasr", std::vector<float>(a.begin(), a.begin() + 3200));
}

// The folded scale and shift of every layer against the raw batch norms in the file.
TEST(MedasrBatchNorm, FoldAtLoadAndItsRefusals) {
    Loaded l(tiny());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    // The raw tensors are needed just for the fold, so the list is empty once a load has finished.
    EXPECT_TRUE(m.w.raw_bn.empty());
    ASSERT_EQ(m.w.bn_scale.size(), 2u);
    ggml_context * data = nullptr;
    // With no_alloc false the tensor data is read into the context as well, which is what makes
    // t->data usable in the lambda below. Going to the file directly keeps the expected values
    // independent of the loader.
    gguf_context * g = gguf_init_from_file(tiny().c_str(), {false, &data});
    ASSERT_NE(g, nullptr);
    // Reads the data as 32-bit floats without looking at the type, so it suits the F32 file and
    // names that exist in it.
    auto values = [&](const std::string & name) {
        const ggml_tensor * t = ggml_get_tensor(data, name.c_str());
        const auto * p = static_cast<const float *>(t->data);
        return std::vector<float>(p, p + ggml_nelements(t));
    };
    for (int i = 0; i < 2; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".conv_bn.";
        const auto w = values(p + "weight"), b = values(p + "bias"), mean = values(p + "running_mean"),
                   var = values(p + "running_var");
        ASSERT_EQ(m.w.bn_scale[static_cast<size_t>(i)].size(), 32u);
        for (size_t c = 0; c < 32; ++c) {
            // At inference a batch norm is w * (x - mean) / sqrt(var + eps) + b, which is x *
            // scale + (b - mean * scale). With w = 2, var = 4, mean = 3 and b = 1 the scale is
            // about 1 and the shift about -2. The epsilon must equal the one used in the fold.
            const float scale = w[c] / std::sqrt(var[c] + 1e-5f);
            EXPECT_FLOAT_EQ(m.w.bn_scale[static_cast<size_t>(i)][c], scale);
            EXPECT_FLOAT_EQ(m.w.bn_shift[static_cast<size_t>(i)][c], b[c] - mean[c] * scale);
        }
    }
    gguf_free(g);
    ggml_free(data);

    // Hand-made parameters and weights reach the refusals that a complete file does not. The two
    // null arguments are acceptable because these checks return before using them.
    ma::MedAsrHParams hp;
    hp.n_layers = 2;
    hp.hidden = 4;
    ma::MedAsrWeights w;
    w.raw_bn.resize(1);
    LogCapture log;
    EXPECT_EQ(ma::fuse_batch_norm(nullptr, nullptr, hp, w), HARKWELL_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has("medasr fuse_batch_norm: raw BN catalog size 1 != n_layers 2")) << log.dump();
    // The count now matches, but the entries hold no tensors, so the next check fails at layer 0.
    w.raw_bn.resize(2);
    EXPECT_EQ(ma::fuse_batch_norm(nullptr, nullptr, hp, w), HARKWELL_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has("medasr fuse_batch_norm: missing raw BN tensor at layer 0")) << log.dump();
    // The entries are still empty here, so the different status shows that the hidden size is
    // checked before the tensors are looked at.
    hp.hidden = 0;
    EXPECT_EQ(ma::fuse_batch_norm(nullptr, nullptr, hp, w), HARKWELL_ERR_INVALID_ARGUMENT);
}

// The ggml accessors take a non-const graph, hence the casts; the graph is just read. Each
// comparison adds 0 or 1.
int count_ops(const ggml_cgraph * graph, ggml_op op) {
    int n = 0;
    for (int i = 0; i < ggml_graph_n_nodes(const_cast<ggml_cgraph *>(graph)); ++i)
        n += ggml_graph_node(const_cast<ggml_cgraph *>(graph), i)->op == op;
    return n;
}

TEST(MedasrGraph, LengthsMasksAndResidualWeights) {
    Loaded l(tiny());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    // The lengths fit two unpadded convolutions of kernel 3 and stride 2, each giving (n - 3) / 2
    // + 1. So 100 becomes 49 and then 24, 7 becomes 3 and then 1, while 6 becomes 2, too short for
    // the second stage, and must give 0 and not a negative count.
    for (const auto & [F, T] : {std::pair{100, 24}, {128, 31}, {88, 21}, {7, 1}, {6, 0}, {2, 0}})
        EXPECT_EQ(ma::expected_encoder_frames(m.hp, F), T) << F;

    struct Case {
        int batch;
        bool masks;
        float ff_w1, conv_w1;
        bool has_mask;
        int scales;  // one per weighted branch of a weight other than 1
        int fused;   // fused attention wherever no mask is needed
    };
    // With two layers, 0.5 on the feed-forward weight scales two branches a layer, 4 in all; 0.5
    // on the convolution weight as well adds one a layer, 6 in all; weights of 1 add no scale
    // node. The first case asks for masks with a batch of one and must get none, so both layers
    // keep fused attention. The second really has masks and loses it in both.
    for (const Case c : {Case{1, true, 0.5f, 1.0f, false, 4, 2}, Case{2, true, 1.0f, 1.0f, true, 0, 0},
                         Case{2, false, 0.5f, 0.5f, false, 6, 2}}) {
        ma::MedAsrHParams hp = m.hp;
        hp.ff_residual_w1 = c.ff_w1;
        hp.conv_residual_w1 = c.conv_w1;
        // The last field is no_alloc, so the context holds tensor descriptions without data. The
        // graph is inspected and not computed.
        ggml_context * ctx = ggml_init({ma::compute_ctx_bytes(hp), nullptr, true});
        const ma::EncoderBuild g = ma::build_encoder_graph(ctx, m.w, hp, 100, "CPU", c.batch, c.masks);
        ASSERT_NE(g.graph, nullptr);
        EXPECT_EQ(g.subsampling_out->ne[1], 24);
        EXPECT_EQ(g.logits_raw->ne[0], 24);  // vocab
        EXPECT_EQ(g.logits_raw->ne[2], c.batch);
        EXPECT_EQ(g.logits->ne[0], 24);      // frames
        EXPECT_EQ(g.attn_pad_mask != nullptr, c.has_mask);
        EXPECT_EQ(g.conv_pad_mask != nullptr, c.has_mask);
        EXPECT_EQ(count_ops(g.graph, GGML_OP_SCALE), c.scales);
        EXPECT_EQ(count_ops(g.graph, GGML_OP_FLASH_ATTN_EXT), c.fused);
        EXPECT_EQ(g.bn_scale.size(), 2u);
        EXPECT_STREQ(ggml_get_name(g.post_conv), "enc.block.0.post_conv");
        // Frees the graph and the tensors that g points to, so the checks must come before it.
        ggml_free(ctx);
    }
    LogCapture log;
    ggml_context * ctx = ggml_init({ma::compute_ctx_bytes(m.hp), nullptr, true});
    // Six mel frames leave no encoder frame, and the builder must answer with a null graph instead
    // of making tensors of length zero.
    EXPECT_EQ(ma::build_encoder_graph(ctx, m.w, m.hp, 6, "CPU", 1, false).graph, nullptr);
    EXPECT_TRUE(log.has("medasr encoder: invalid arg (ctx=")) << log.dump();
    ggml_free(ctx);
}

struct GraphCase {
    const char * name;
    ggml_type type;
    // Largest relative error allowed for the logits: 1e-4 for F32, and 1e-2 for F16 and Q8_0,
    // whose weights are rounded.
    double tolerance;
};

class MedasrGraphs : public ::testing::TestWithParam<GraphCase> {};

// The log-mel and the CTC logits against the float64 reference; F32 greedy ids and times equal it.
TEST_P(MedasrGraphs, LogitsMatchTorch) {
    const GraphCase c = GetParam();
    const auto g = golden(kFamily);
    std::string path = tiny();
    if (c.type != GGML_TYPE_F32)
        path = edited(c.name, [&](GgufEdit & e) {
            // Picks the tensors to convert. Those with a single row, such as biases, and the front
            // end's own tensors keep their type, so the mel check below holds equally for the
            // three cases.
            e.retype_if([&](const std::string & name, const ggml_tensor * t) {
                const bool matrix = t->ne[1] > 1 && name.rfind("frontend.", 0) != 0;
                const bool conv = t->ne[2] > 1 || t->ne[0] == 1 || name.find("conv_") != std::string::npos;
                // F16 takes each remaining matrix. Q8_0 packs 32 values to a block, so a row
                // length must divide by 32: a row of 32 is converted and one of 16 stays as it is.
                // Convolution kernels, found by shape or name, are left out of Q8_0 too.
                return matrix && (c.type == GGML_TYPE_F16 || (!conv && t->ne[0] % 32 == 0));
            }, c.type);
        });
    Loaded l(path);
    ASSERT_EQ(l.status, HARKWELL_OK);
    auto & s = session_of(l);
    ASSERT_EQ(run(l, audio("audio_a.f32")), HARKWELL_OK);
    EXPECT_LE(rel_error(s.mel, f32_file(kit_dir(kFamily) + "/mel_a.f32")), 1e-5);
    EXPECT_LE(rel_error(s.logits, f32_file(kit_dir(kFamily) + "/logits_a.f32")), c.tolerance) << c.name;
    for (const float v : s.logits) ASSERT_TRUE(std::isfinite(v));
    // Rounded weights can tip a close choice between two classes, so exact ids and times are asked
    // of F32 alone.
    if (c.type != GGML_TYPE_F32) return;
    EXPECT_EQ(ids_of(s.tokens), g["ids_a"].get<std::vector<int32_t>>());
    const auto frames = g["frames_a"].get<std::vector<int64_t>>();
    ASSERT_EQ(s.tokens.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        // A token covers exactly the frame it was emitted at: frame 3 gives 120 to 160 ms.
        EXPECT_EQ(s.tokens[i].t0_ms, frames[i] * 40);
        EXPECT_EQ(s.tokens[i].t1_ms, frames[i] * 40 + 40);
        EXPECT_EQ(s.tokens[i].word_index, -1);
    }
    EXPECT_EQ(std::string(harkwell_raw_text(l.session)), g["text_a"].get<std::string>());
    // The full text is the raw text without its one leading space.
    EXPECT_EQ(std::string(" ") + harkwell_full_text(l.session), harkwell_raw_text(l.session));
    EXPECT_EQ(harkwell_returned_timestamp_kind(l.session), HARKWELL_TIMESTAMPS_TOKEN);
}

INSTANTIATE_TEST_SUITE_P(Types, MedasrGraphs,
                         ::testing::Values(GraphCase{"f32", GGML_TYPE_F32, 1e-4}, GraphCase{"f16", GGML_TYPE_F16, 1e-2},
                                           GraphCase{"q8_0", GGML_TYPE_Q8_0, 1e-2}),
                         [](const auto & info) { return std::string(info.param.name); });

TEST(MedasrDecode, GreedyCtcSkipTable) {
    struct Case {
        const char * name;
        std::vector<int> best;  // each frame's winning class; blank is 0
        std::vector<int32_t> ids, frames;
    };
    // In the collapse row, 5 is emitted at frame 1, its repeat at frame 2 is dropped, the blank at
    // frame 3 lets 5 through again at frame 4, class 2 is skipped, and 7 comes out at frame 7. In
    // special_separates the middle 2 is not emitted but still counts as the previous class, so the
    // second 5 is no repeat. A run of equal classes reports its first frame.
    const Case cases[] = {
        {"collapse", {0, 5, 5, 0, 5, 2, 2, 7}, {5, 5, 7}, {1, 4, 7}},
        {"special_separates", {5, 2, 5}, {5, 5}, {0, 2}},
        {"specials_never_emitted", {1, 2, 3, 3, 1}, {}, {}},
        {"repeat_without_blank", {6, 6, 6, 4}, {6, 4}, {0, 3}},
        {"all_blank", {0, 0, 0}, {}, {}},
    };
    for (const Case & c : cases) {
        // Eight classes a frame, frame after frame. The winner gets 1 and the others 0, so the
        // row's largest value is at t * 8 + best[t].
        std::vector<float> logits(c.best.size() * 8, 0.0f);
        for (size_t t = 0; t < c.best.size(); ++t) logits[t * 8 + static_cast<size_t>(c.best[t])] = 1.0f;
        // Filled beforehand to show that the decoder clears both outputs, even when it emits
        // nothing.
        std::vector<int32_t> ids{99}, frames{99};
        ma::decode_ctc_greedy(logits.data(), 8, static_cast<int>(c.best.size()), 0, ids, frames);
        EXPECT_EQ(ids, c.ids) << c.name;
        EXPECT_EQ(frames, c.frames) << c.name;
    }
    // A tie goes to the lower index; a one-class vocabulary always answers 0.
    const std::vector<float> tie{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 3.0f, 0.0f, 3.0f};
    std::vector<int32_t> ids, frames;
    ma::decode_ctc_greedy(tie.data(), 8, 1, 0, ids, frames);
    EXPECT_EQ(ids, (std::vector<int32_t>{5}));
    const std::vector<float> one{4.0f, 9.0f};
    // Class 0 is also the blank here, so both frames are dropped, and the 5 left by the call
    // before must be gone.
    ma::decode_ctc_greedy(one.data(), 1, 2, 0, ids, frames);
    EXPECT_TRUE(ids.empty());
}

TEST(MedasrRun, ShortInputsAndAbort) {
    Loaded l(tiny());
    ASSERT_EQ(l.status, HARKWELL_OK);
    // Shorter than one window: the front end refuses; six mel frames leave no encoder frame.
    EXPECT_EQ(run(l, std::vector<float>(399, 0.1f)), HARKWELL_ERR_INVALID_ARGUMENT);
    LogCapture log;
    // 400 + 5 * 160 = 1200 samples make six mel frames. The front end accepts them, so the error
    // comes later, from the logits' shape.
    EXPECT_EQ(run(l, std::vector<float>(400 + 5 * 160, 0.1f)), HARKWELL_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has("medasr: ctc_logits shape mismatch (vocab=24 T_enc=0)")) << log.dump();
    // One hop more makes seven mel frames and one encoder frame, the shortest input that runs; its
    // logits are a single row of 24 classes.
    EXPECT_EQ(run(l, std::vector<float>(400 + 6 * 160, 0.1f)), HARKWELL_OK);
    EXPECT_EQ(session_of(l).logits.size(), 24u);
    // The callback stays set on the session, so the abort check has to be the test's last run.
    l.session->abort_callback = [](void *) { return true; };
    EXPECT_EQ(run(l, audio("audio_a.f32")), HARKWELL_ERR_ABORTED);
}

// Calls the family's batch entry directly. The results are cleared first so that the sizes and
// statuses checked afterwards belong to this call alone.
harkwell_status run_batch(Loaded & l, const std::vector<const float *> & pcm, const std::vector<int32_t> & n) {
    l.session->batch_results.clear();
    return ma::arch.run_batch(l.session, pcm.data(), n.data(), static_cast<int32_t>(pcm.size()), nullptr);
}

// Looks the mask up by name in the graph the last batch left on the session, so tests ask before
// they call release_scratch. Without a graph the answer is false.
bool has_masks(const Loaded & l) {
    return l.session->compute_ctx != nullptr && ggml_get_tensor(l.session->compute_ctx, "enc.attn_pad_mask") != nullptr;
}

TEST(MedasrBatch, EqualAndUnequalLengthsEqualSerialRuns) {
    const std::vector<float> a = audio("audio_a.f32"), b = audio("audio_b.f32");
    const auto na = static_cast<int32_t>(a.size()), nb = static_cast<int32_t>(b.size());
    Loaded l(tiny());
    ASSERT_EQ(l.status, HARKWELL_OK);
    auto & s = session_of(l);
    ASSERT_EQ(run(l, b), HARKWELL_OK);
    EXPECT_EQ(ids_of(s.tokens), golden(kFamily)["ids_b"].get<std::vector<int32_t>>());
    // Tokens and logits are copied because the batches below overwrite them in the session.
    const std::vector<TokenEntry> tb = s.tokens;
    const std::vector<float> logits_b = s.logits;

    // Equal lengths need no padding, so the graph must come without masks; the b and a pair below
    // must have them.
    ASSERT_EQ(run_batch(l, {a.data(), a.data()}, {na, na}), HARKWELL_OK);
    EXPECT_FALSE(has_masks(l));
    for (const auto & r : s.batch_results) EXPECT_EQ(ids_of(r.tokens), golden(kFamily)["ids_a"].get<std::vector<int32_t>>());
    l.session->release_scratch();
    ASSERT_EQ(run_batch(l, {b.data(), a.data()}, {nb, na}), HARKWELL_OK);
    EXPECT_TRUE(has_masks(l));
    // The short utterance's frames of the padded batch are its own logits.
    const size_t T = 31, V = 24;
    // The longer recording sets the frame count for both lanes, so the buffer holds 2 * 31 * 24 =
    // 1488 values.
    ASSERT_EQ(s.logits.size(), 2 * T * V);
    // Item 0 comes first and its padding follows its real frames, so the head of the buffer lines
    // up with the serial logits.
    const std::vector<float> first(s.logits.begin(), s.logits.begin() + static_cast<int64_t>(logits_b.size()));
    EXPECT_LE(rel_error(first, logits_b), 1e-5);
    l.session->release_scratch();
    ASSERT_EQ(s.batch_results.size(), 2u);
    EXPECT_EQ(ids_of(s.batch_results[0].tokens), ids_of(tb));
    EXPECT_EQ(ids_of(s.batch_results[1].tokens), golden(kFamily)["ids_a"].get<std::vector<int32_t>>());
    for (size_t k = 0; k < tb.size(); ++k) EXPECT_EQ(s.batch_results[0].tokens[k].t0_ms, tb[k].t0_ms);

    // Six mel frames leave no encoder frame: that utterance's mask row is all hidden, and nothing turns non-finite.
    const std::vector<float> tiny_input(400 + 5 * 160, 0.1f);
    // A serial run of this input is an error, but in a batch it must not spoil its neighbour: the
    // call succeeds and the item has no tokens.
    ASSERT_EQ(run_batch(l, {tiny_input.data(), a.data()}, {static_cast<int32_t>(tiny_input.size()), na}), HARKWELL_OK);
    for (const float v : s.logits) ASSERT_TRUE(std::isfinite(v));
    ASSERT_EQ(s.batch_results.size(), 2u);
    EXPECT_TRUE(s.batch_results[0].tokens.empty());
    EXPECT_EQ(ids_of(s.batch_results[1].tokens), golden(kFamily)["ids_a"].get<std::vector<int32_t>>());
    l.session->release_scratch();
}

// However a batch is split into padded graphs, every item gets its serial run's tokens, and an item without
// an encoder frame (six mel frames) decodes nothing wherever it is put.
TEST(MedasrBatch, AnySplitIntoGraphsEqualsSerialRuns) {
    const std::vector<float> a = audio("audio_a.f32"), b = audio("audio_b.f32");
    const std::vector<float> tiny_input(400 + 5 * 160, 0.1f);
    using Groups = std::vector<std::vector<int>>;
    Loaded l(tiny());
    ASSERT_EQ(l.status, HARKWELL_OK);
    auto & s = session_of(l);
    std::vector<std::vector<int32_t>> want;
    for (const auto * x : {&b, &a, &b}) {
        ASSERT_EQ(run(l, *x), HARKWELL_OK);
        want.push_back(ids_of(s.tokens));
    }
    // The fourth item has no serial result to compare with, since such a run is refused, so an
    // empty list is expected.
    want.emplace_back();
    const std::vector<const float *> pcm{b.data(), a.data(), b.data(), tiny_input.data()};
    const std::vector<int32_t> counts{static_cast<int32_t>(b.size()), static_cast<int32_t>(a.size()),
                                      static_cast<int32_t>(b.size()), static_cast<int32_t>(tiny_input.size())};
    for (const int lanes : {1, 3}) {
        // Two of the splits leave out item 3, which must still come back with an OK status and no
        // tokens. Groups such as {2, 0} and {3, 0, 1, 2} change the order, so a result has to be
        // stored by its item's index and not by its place in the graph.
        for (const Groups & split : {Groups{{0}, {1}, {2}}, Groups{{0, 2}, {1, 3}}, Groups{{1}, {2, 0}}, Groups{{3, 0, 1, 2}}}) {
            s.batch_results.clear();
            ASSERT_EQ(ma::run_batch_planned(l.session, pcm.data(), counts.data(), 4, nullptr,
                                            [&](const std::vector<int> &) { return split; }, lanes),
                      HARKWELL_OK);
            for (const float v : s.logits) ASSERT_TRUE(std::isfinite(v));
            l.session->release_scratch();
            ASSERT_EQ(s.batch_results.size(), 4u);
            for (size_t i = 0; i < 4; ++i) {
                EXPECT_EQ(s.batch_results[i].status, HARKWELL_OK);
                EXPECT_EQ(ids_of(s.batch_results[i].tokens), want[i]) << "item " << i << " of split " << split.size();
            }
        }
    }
}

TEST(MedasrBatch, FallbackAndAbort) {
    const std::vector<float> a = audio("audio_a.f32"), b = audio("audio_b.f32");
    Loaded l(tiny());
    ASSERT_EQ(l.status, HARKWELL_OK);
    auto & s = session_of(l);
    // No samples for the second item and 300, below the window of 400, for the third. Each gets
    // its own error status while the call as a whole succeeds and the first item keeps its
    // transcript.
    ASSERT_EQ(run_batch(l, {a.data(), b.data(), a.data()}, {static_cast<int32_t>(a.size()), 0, 300}), HARKWELL_OK);
    ASSERT_EQ(s.batch_results.size(), 3u);
    EXPECT_EQ(s.batch_results[0].status, HARKWELL_OK);
    EXPECT_EQ(ids_of(s.batch_results[0].tokens), golden(kFamily)["ids_a"].get<std::vector<int32_t>>());
    EXPECT_EQ(s.batch_results[1].status, HARKWELL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s.batch_results[2].status, HARKWELL_ERR_INVALID_ARGUMENT);  // shorter than a window
    l.session->abort_callback = [](void *) { return true; };
    const auto na = static_cast<int32_t>(a.size());
    // Unlike a bad item, an abort ends the whole call and leaves no results. The next call shows
    // the same with a null item in the batch.
    EXPECT_EQ(run_batch(l, {a.data(), a.data()}, {na, na}), HARKWELL_ERR_ABORTED);
    EXPECT_TRUE(s.batch_results.empty());
    EXPECT_EQ(run_batch(l, {a.data(), nullptr}, {na, na}), HARKWELL_ERR_ABORTED);
    l.session->release_scratch();
}

TEST(MedasrBinding, TranscriptThroughHarkwellCpp) {
    auto model = harkwell_cpp::model::Model::load(tiny(), HARKWELL_BACKEND_CPU);
    ASSERT_TRUE(model.has_value()) << model.error().text();
    EXPECT_EQ(model->arch(), "medasr");
    auto session = model->session();
    ASSERT_TRUE(session.has_value()) << session.error().text();
    harkwell_cpp::session::RunOptions options;
    options.timestamps = HARKWELL_TIMESTAMPS_TOKEN;
    auto t = session->run(audio("audio_a.f32"), options);
    ASSERT_TRUE(t.has_value()) << t.error().text();
    const auto g = golden(kFamily);
    // The binding gives the text without the leading space, so it is put back before the
    // comparison with the reference.
    EXPECT_EQ(" " + t->full_text, g["text_a"].get<std::string>());
    EXPECT_EQ(t->tokens.size(), g["ids_a"].size());
}

}  // namespace
}  // namespace harkwell::family_test::medasr_test
