// Voxtral Realtime on the kit's tiny model: load and its refusals, the encoder, time scales and prefill against
// torch, greedy and speculative decoding against the torch greedy ids, run statuses, the batched run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "core/session_scratch.h"
#include "family_fixture.h"
#include "family_helpers.h"
#include "ggml-backend.h"
#include "harkwell_cpp/model.h"
#include "harkwell_cpp/session.h"
#include "models/voxtral_realtime/voxtral_realtime.h"
#include "support/gguf_edit.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"

namespace harkwell::family_test::voxtral_realtime_test {
namespace {

namespace vr = harkwell::voxtral_realtime;
using harkwell::testing::GgufEdit;
using harkwell::testing::LogCapture;

// Names the kit directory and is also the key for golden(), so the model, the audio and the
// reference values of every test come from the same set.
const std::string kFamily = "voxtral_realtime";

std::string tiny_model() { return kit_dir(kFamily) + "/tiny_f32.gguf"; }
std::vector<float> audio(const char * name) { return f32_file(kit_dir(kFamily) + "/" + name); }

// Calling edited(name, edit) runs the edit on the tiny model and yields the path of the result,
// ready to be handed to Loaded. The same object serves all tests in this namespace.
const EditedModels edited{tiny_model, "voxtral_rt_"};

// Both casts are unchecked and dereference the pointer straight away, so a test must first assert
// that l.status is HARKWELL_OK. The references belong to the Loaded object and end with it.
const vr::Model & model_of(const Loaded & l) { return static_cast<const vr::Model &>(*l.model); }
vr::Session & session_of(const Loaded & l) { return static_cast<vr::Session &>(*l.session); }

// Sets an environment variable for the length of a scope. Declare it before the Loaded that should
// see the value: locals are destroyed in reverse order, so the variable then outlives the session
// too.
class ScopedEnv {
public:
    ScopedEnv(const char * name, const char * value) : name_(name) { setenv(name, value, 1); }
    // Removes the variable and does not bring back a value it had before the scope.
    ~ScopedEnv() { unsetenv(name_); }

private:
    // Only the pointer is kept, so the name has to outlive the object; the callers pass string
    // literals.
    const char * name_;
};

TEST(VoxtralRealtimeLoad, TinyModelAndSessionSetUp) {
    Loaded l(tiny_model(), 0, HARKWELL_KV_F32);
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    EXPECT_STREQ(harkwell_model_arch_string(l.model), "voxtral_realtime");
    EXPECT_EQ(m.variant, "voxtral-realtime-test");
    harkwell_capabilities caps;
    harkwell_capabilities_init(&caps);
    ASSERT_EQ(harkwell_model_get_capabilities(l.model, &caps), HARKWELL_OK);
    EXPECT_EQ(caps.sample_rate, 16000u);
    EXPECT_FALSE(caps.translate);
    EXPECT_TRUE(caps.streaming);
    EXPECT_EQ(caps.max_audio_ms, 0);
    EXPECT_EQ(m.n_left_pad_tokens, 32);
    EXPECT_EQ(m.pad_id, 282);
    EXPECT_EQ(session_of(l).kv.n_ctx, 2048);
    EXPECT_EQ(session_of(l).kv.k->type, GGML_TYPE_F32);
    {
        ScopedEnv env("HARKWELL_NO_FLASH", "1");
        // No K/V type is given here, and the session then holds F16, while the first load asks for
        // F32 explicitly. Tests that compare closely with references pass HARKWELL_KV_F32 for that
        // reason.
        Loaded plain(tiny_model());
        ASSERT_EQ(plain.status, HARKWELL_OK);
        EXPECT_FALSE(session_of(plain).enc_use_flash);
        EXPECT_FALSE(session_of(plain).dec_use_flash);
        EXPECT_EQ(session_of(plain).kv.k->type, GGML_TYPE_F16);
    }
    // Keys a file may lack without being refused. Without the pad key the id becomes 32 instead of
    // the file's 282. A missing tie_word_embeddings loads as well, while an explicit false is
    // refused in the "untied" row further down.
    for (const auto & [name, edit] : std::vector<std::pair<std::string, std::function<void(GgufEdit &)>>>{
             {"no_variant", [](GgufEdit & e) { e.str("stt.variant", ""); }},
             {"no_pad", [](GgufEdit & e) { e.remove("stt.voxtral_realtime.streaming_pad_token_id"); }},
             {"no_tie", [](GgufEdit & e) { e.remove("stt.voxtral_realtime.decoder.tie_word_embeddings"); }},
         }) {
        Loaded d(edited(name, edit));
        ASSERT_EQ(d.status, HARKWELL_OK) << name;
        if (name == "no_variant") {
            EXPECT_EQ(d.model->variant, "voxtral-mini-4b-realtime-2602");
        }
        if (name == "no_pad") {
            EXPECT_EQ(model_of(d).pad_id, 32);
        }
    }
}

// One edit of the tiny model and the log text that its refusal must produce.
struct Refusal {
    // Serves as the edited file's name and as the gtest parameter name, so it must be unique in
    // the table and hold only letters, digits and underscores.
    const char * name;
    std::function<void(GgufEdit &)> edit;
    // May be just a fragment of the logged line: per_tok_zero and hop_zero look for their own
    // value, while downsample_zero spells out the whole sentence that the three share.
    const char * message;
};

class VoxtralRealtimeRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(VoxtralRealtimeRefusal, DamagedFileIsRefusedWithItsMessage) {
    const Refusal & r = GetParam();
    const std::string path = edited(r.name, r.edit);
    // Capturing starts after the file has been edited and before the load, so the refusal's line
    // falls inside it.
    LogCapture log;
    harkwell_model * m = nullptr;
    EXPECT_EQ(harkwell_model_load_file(path.c_str(), nullptr, &m), HARKWELL_ERR_GGUF_LOAD) << r.name;
    // A failed load must leave the output pointer null, so the caller has nothing to free.
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.has(r.message)) << r.name << "\n" << log.dump();
}

// Adjacent string literals are joined by the compiler, so VR "decoder.head_dim" becomes
// "stt.voxtral_realtime.decoder.head_dim". The macro is undefined again right after the table.
#define VR "stt.voxtral_realtime."
// The edits mostly sit right next to a valid value, which pins the boundary of each check. Encoder
// width 32 times downsampling 2 gives 64, so input_dim 65 fails; 4 heads cannot be shared among 3
// K/V heads; ids run from 0 to 282, so pad id 283 is the first one outside. The numbers in the
// messages come from the tiny model and change if the kit model does.
INSTANTIATE_TEST_SUITE_P(
    Load, VoxtralRealtimeRefusal,
    ::testing::Values(
        Refusal{"enc_zero", [](GgufEdit & e) { e.u32(VR "encoder.sliding_window", 0); },
                "voxtral_realtime: encoder hparams must be positive"},
        Refusal{"enc_gqa", [](GgufEdit & e) { e.u32(VR "encoder.n_kv_heads", 2); },
                "voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)"},
        Refusal{"input_dim", [](GgufEdit & e) { e.u32(VR "projector.input_dim", 65); },
                "voxtral_realtime: projector input_dim (65) != enc_d_model*downsample (64)"},
        Refusal{"dec_zero", [](GgufEdit & e) { e.u32(VR "decoder.head_dim", 0); },
                "voxtral_realtime: decoder hparams must be positive"},
        Refusal{"kv_split", [](GgufEdit & e) { e.u32(VR "decoder.n_kv_heads", 3); },
                "voxtral_realtime: n_heads (4) not divisible by n_kv_heads (3)"},
        Refusal{"untied", [](GgufEdit & e) { e.boolean(VR "decoder.tie_word_embeddings", false); },
                "voxtral_realtime: decoder expects tied lm_head"},
        Refusal{"dec_act", [](GgufEdit & e) { e.str(VR "decoder.hidden_act", "gelu"); },
                "voxtral_realtime: unsupported decoder hidden_act \"gelu\""},
        Refusal{"enc_act", [](GgufEdit & e) { e.str(VR "encoder.hidden_act", "gelu"); },
                "voxtral_realtime: unsupported encoder hidden_act \"gelu\""},
        Refusal{"proj_act", [](GgufEdit & e) { e.str(VR "projector.hidden_act", "silu"); },
                "voxtral_realtime: unsupported projector hidden_act \"silu\""},
        Refusal{"time_dim", [](GgufEdit & e) { e.u32(VR "time.embed_dim", 16); },
                "voxtral_realtime: time_embed_dim (16) != dec_hidden (32)"},
        Refusal{"frontend", [](GgufEdit & e) { e.str("stt.frontend.type", "fbank"); },
                "voxtral_realtime: unsupported frontend type \"fbank\""},
        Refusal{"pad_type", [](GgufEdit & e) { e.str(VR "streaming_pad_token_id", "32"); },
                "voxtral_realtime: streaming_pad_token_id wrong type"},
        // Values the passes divide by or index with.
        Refusal{"downsample_zero", [](GgufEdit & e) { e.u32(VR "projector.downsample_factor", 0); },
                "voxtral_realtime: downsample_factor (0), audio_length_per_tok (4) and hop_length (160) must be "
                "positive"},
        Refusal{"per_tok_zero", [](GgufEdit & e) { e.u32(VR "projector.audio_length_per_tok", 0); },
                "audio_length_per_tok (0)"},
        Refusal{"hop_zero", [](GgufEdit & e) { e.u32("stt.frontend.hop_length", 0); }, "hop_length (0)"},
        Refusal{"pad_outside", [](GgufEdit & e) { e.u32(VR "streaming_pad_token_id", 283); },
                "voxtral_realtime: streaming_pad_token_id (283) outside the 283-token vocabulary"},
        Refusal{"rate_zero", [](GgufEdit & e) { e.u32("stt.frontend.sample_rate", 0); },
                "voxtral_realtime: KV \"stt.frontend.sample_rate\" = 0"},
        Refusal{"vocab", [](GgufEdit & e) { e.u32(VR "decoder.vocab_size", 284); },
                "voxtral_realtime: tokenizer vocab (283) != decoder vocab_size (284)"},
        Refusal{"no_bos", [](GgufEdit & e) { e.remove("tokenizer.ggml.bos_token_id"); },
                "voxtral_realtime: tokenizer missing bos/eos id"},
        Refusal{"layers_huge", [](GgufEdit & e) { e.u32(VR "encoder.n_layers", 100000); },
                "voxtral_realtime: layer counts (100000 encoder, 2 decoder) exceed the file's"},
        Refusal{"dec_gate_up",
                [](GgufEdit & e) {
                    // The two weights get different types, Q8_0 against F16, so they disagree
                    // whatever the file held before. Layer 1 is the last of the decoder's two
                    // layers, so a check that stopped after layer 0 would miss it.
                    e.retype("dec.blocks.1.ffn.gate.weight", GGML_TYPE_Q8_0);
                    e.retype("dec.blocks.1.ffn.up.weight", GGML_TYPE_F16);
                },
                "voxtral_realtime: dec ffn gate/up dtype mismatch at layer 1"},
        Refusal{"missing", [](GgufEdit & e) { e.drop("dec.time_embed.inv_freq"); },
                "voxtral_realtime: missing tensor \"dec.time_embed.inv_freq\""}),
    [](const auto & info) { return std::string(info.param.name); });
#undef VR

// A weight type to run the reference comparison with, and how far the results may then stray.
struct GraphCase {
    const char * name;
    ggml_type type;  // GGML_TYPE_F32: the committed model as it is
    // Upper bound for rel_error against the torch values: 1e-4 for the F32 weights and 1e-2 for
    // F16, whose rounding alone moves the results.
    double tolerance;
};

class VoxtralRealtimeTypes : public ::testing::TestWithParam<GraphCase> {};

// The encoder from the reference mel, the time scales and the prefill, against torch on the F32 weights;
// flash on == off.
TEST_P(VoxtralRealtimeTypes, EncoderScalesAndPrefillMatchTorch) {
    const GraphCase c = GetParam();
    const double tol = c.tolerance;
    Loaded l(c.type == GGML_TYPE_F32 ? tiny_model()
                                     : edited(std::string("as_") + ggml_type_name(c.type), [&](GgufEdit & e) {
                                           // Picks tensors with more than one row whose name does
                                           // not contain "conv". One-dimensional tensors and the
                                           // convolution kernels keep their type, so only the
                                           // matrix weights lose precision.
                                           e.retype_if([](const std::string & name, const ggml_tensor * t) {
                                               return t->ne[1] > 1 && name.find("conv") == std::string::npos;
                                           }, c.type);
                                       }),
             0, HARKWELL_KV_F32);
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    auto & s = session_of(l);
    const auto g = golden(kFamily);
    const std::string dir = kit_dir(kFamily);
    // The reference run fixes both sizes. Each graph below is built for F mel frames and must
    // report n_audio tokens, otherwise the buffers would not line up with the reference files.
    const int F = g["n_mel_frames"];
    const int n_audio = g["n_audio"];
    const std::vector<float> mel = f32_file(dir + "/mel_a.f32");
    const std::vector<float> ref_proj = f32_file(dir + "/proj_out.f32");

    // The front end on the padded kit audio.
    std::vector<float> a = audio("audio_a.f32");
    // Starts as F hops of 160 zero samples. The clip is then copied in behind 32 left-pad tokens
    // of 640 samples each (4 mel frames times hop 160), at sample 20480, and what follows it stays
    // silent. The clip has to fit in the remaining room, since the copy does not check.
    std::vector<float> padded(static_cast<size_t>(F) * 160, 0.0f);
    std::copy(a.begin(), a.end(), padded.begin() + 32 * 640);
    int n_mels = 0, n_frames = 0;
    ASSERT_EQ(m.mel->compute(padded.data(), static_cast<int>(padded.size()), s.mel_buf, n_mels, n_frames, 2),
              HARKWELL_OK);
    // One frame per hop, with no extra frame at the end; the comparison with the reference relies
    // on equal sizes.
    ASSERT_EQ(n_frames, F);
    EXPECT_LE(rel_error(s.mel_buf, mel), 1e-4);
    s.mel_buf.clear();

    // Index 0 holds the result with flash attention and index 1 the one without. The first is
    // checked against torch, the second against the first.
    std::vector<float> proj[2];
    for (bool flash : {true, false}) {
        ASSERT_TRUE(scratch::ensure_sched(s, m.weights.plan));
        // Each graph gets a fresh context. The order after that is fixed: build, allocate, set the
        // inputs, compute, read the output. A tensor has no memory to write to before alloc_graph.
        ASSERT_TRUE(scratch::renew_compute_ctx(s, 64u << 20));
        const vr::EncoderBuild eb = vr::build_encoder_graph(s.compute_ctx, m, F, flash);
        ASSERT_NE(eb.graph, nullptr);
        EXPECT_EQ(eb.n_audio_tokens, n_audio);
        ASSERT_TRUE(scratch::alloc_graph(s, eb.graph));
        std::vector<float> frames(mel.size());
        // The reference mel is stored band by band, while the graph takes it frame by frame, so
        // this transposes it. For t = 3 and b = 2 the value moves from index 2 * F + 3 to 3 * 16 +
        // 2 = 50. Feeding the reference rather than the front end's own output keeps front-end
        // error out of the encoder result.
        for (int t = 0; t < F; ++t)
            for (int b = 0; b < 16; ++b) frames[static_cast<size_t>(t) * 16 + b] = mel[static_cast<size_t>(b) * F + t];
        ggml_backend_tensor_set(eb.mel, frames.data(), 0, frames.size() * sizeof(float));
        std::vector<int32_t> pos(static_cast<size_t>(eb.t_enc));
        for (int i = 0; i < eb.t_enc; ++i) pos[static_cast<size_t>(i)] = i;
        ggml_backend_tensor_set(eb.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        std::vector<ggml_fp16_t> mask;
        // Sizes and fills the half-float mask for t_enc frames. The ring test below writes the
        // same visibility rule out by hand.
        vr::fill_sliding_mask(mask, eb.t_enc, m.hp.enc_sliding_window);
        ggml_backend_tensor_set(eb.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        ASSERT_EQ(scratch::compute(s, eb.graph), GGML_STATUS_SUCCESS);
        proj[flash ? 0 : 1].resize(static_cast<size_t>(ggml_nelements(eb.output)));
        ggml_backend_tensor_get(eb.output, proj[flash ? 0 : 1].data(), 0, proj[flash ? 0 : 1].size() * sizeof(float));
    }
    EXPECT_LE(rel_error(proj[0], ref_proj), tol) << c.name;
    EXPECT_LE(rel_error(proj[1], proj[0]), tol) << "flash on == off";

    // Time scales, computed once per delay.
    ASSERT_EQ(vr::compute_ada_scales(s, m, m.hp.default_num_delay_tokens), HARKWELL_OK);
    // Remembered to prove that the second call for the same delay leaves the tensor in place. The
    // scales are still needed after the compute context is renewed for the prefill, so they cannot
    // live in it.
    ggml_tensor * scales = s.ada_scale_all;
    std::vector<float> got(static_cast<size_t>(ggml_nelements(scales)));
    ggml_backend_tensor_get(scales, got.data(), 0, got.size() * sizeof(float));
    // The scales get a tighter bound than the encoder when the weights are F32; for converted
    // weights the general tolerance applies.
    EXPECT_LE(rel_error(got, f32_file(dir + "/ada_scales.f32")), c.type == GGML_TYPE_F32 ? 1e-5 : tol) << c.name;
    ASSERT_EQ(vr::compute_ada_scales(s, m, m.hp.default_num_delay_tokens), HARKWELL_OK);
    EXPECT_EQ(s.ada_scale_all, scales);
    EXPECT_EQ(s.ada_delay, 2);

    // Prefill of the delay prompt over the reference audio rows.
    const std::vector<int> prompt = g["prompt"].get<std::vector<int>>();
    const int L = static_cast<int>(prompt.size());
    // Drops the previous graph's context before the prefill graph is built in a new one.
    ASSERT_TRUE(scratch::renew_compute_ctx(s, 64u << 20));
    const vr::PrefillBuild pb = vr::build_prefill_graph(s.compute_ctx, m, s.kv, s.ada_scale_all, L, true, false);
    ASSERT_NE(pb.graph, nullptr);
    ASSERT_TRUE(scratch::alloc_graph(s, pb.graph));
    std::vector<int32_t> pos(static_cast<size_t>(L));
    for (int i = 0; i < L; ++i) pos[static_cast<size_t>(i)] = i;
    // A square mask, one row per prompt position over the same L positions, with nothing cached
    // before them.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(L) * L);
    causal_lm::fill_prefill_chunk_mask(mask.data(), L, L, 0);
    ggml_backend_tensor_set(pb.ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
    // Copies only the first L rows, 32 floats wide, from the reference projection. The prefill is
    // thus judged on its own, whatever the encoder above produced; the reference must hold at
    // least L rows.
    ggml_backend_tensor_set(pb.audio, ref_proj.data(), 0, static_cast<size_t>(L) * 32 * sizeof(float));
    ggml_backend_tensor_set(pb.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pb.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ASSERT_EQ(scratch::compute(s, pb.graph), GGML_STATUS_SUCCESS);
    // Room for a single row of vocabulary scores, so the graph gives logits for one position and
    // not for the whole prompt.
    std::vector<float> logits(static_cast<size_t>(m.hp.dec.vocab_size));
    ggml_backend_tensor_get(pb.logits, logits.data(), 0, logits.size() * sizeof(float));
    EXPECT_LE(rel_error(logits, f32_file(dir + "/prefill_logits.f32")), tol) << c.name;
    s.release_scratch();
}

INSTANTIATE_TEST_SUITE_P(Types, VoxtralRealtimeTypes,
                         ::testing::Values(GraphCase{"f32", GGML_TYPE_F32, 1e-4}, GraphCase{"f16", GGML_TYPE_F16, 1e-2}),
                         [](const auto & info) { return std::string(info.param.name); });

TEST(VoxtralRealtimeGraphs, BuildersRefuseBadArgumentsWithTheirMessages) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    auto & s = session_of(l);
    // A small context is enough here, as every builder is expected to give up and return a null
    // graph.
    ASSERT_TRUE(scratch::renew_compute_ctx(s, 8u << 20));
    ggml_context * ctx = s.compute_ctx;
    // Opened before the seven calls, whose messages are then checked together in the loop below.
    LogCapture log;
    EXPECT_EQ(vr::build_encoder_graph(ctx, m, 4, true).graph, nullptr);
    EXPECT_EQ(vr::build_encoder_graph_batched(ctx, m, 20, 0, true).graph, nullptr);
    // The length 4096 is twice the 2048 slots of the session's cache. The scales are null in all
    // the decoder calls, so the sizes have to be rejected before the scales are used.
    EXPECT_EQ(vr::build_prefill_graph(ctx, m, s.kv, nullptr, 4096, true, false).graph, nullptr);
    EXPECT_EQ(vr::build_step_graph(ctx, m, s.kv, nullptr, 0, true).graph, nullptr);
    EXPECT_EQ(vr::build_verify_graph(ctx, m, s.kv, nullptr, 3, 4096, true).graph, nullptr);
    // The batched builders are handed the cache of single runs here, not kv_batched.
    EXPECT_EQ(vr::build_prefill_graph_batched(ctx, m, s.kv, nullptr, 8, 2, true).graph, nullptr);
    EXPECT_EQ(vr::build_step_graph_batched(ctx, m, s.kv, nullptr, 8, 1, false).graph, nullptr);
    for (const char * line : {"voxtral_realtime encoder: invalid n_mel_frames=4",
                              "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=20, n_batch=0)",
                              "voxtral_realtime prefill: invalid arg (T=4096)",
                              "voxtral_realtime step: invalid arg (max_n_kv=0)",
                              "voxtral_realtime verify: invalid arg (T_verify=3 max_n_kv=4096)",
                              "voxtral_realtime prefill(batched): invalid arg (T_prompt=8, n_batch=2)",
                              "voxtral_realtime step(batched): invalid arg (max_n_kv=8, n_batch=1)"})
        EXPECT_TRUE(log.has(line)) << line << "\n" << log.dump();
    // Five mel frames make two encoder frames: one audio token with two frames per token.
    ASSERT_TRUE(scratch::renew_compute_ctx(s, 16u << 20));
    const vr::EncoderBuild small = vr::build_encoder_graph(s.compute_ctx, m, 5, true);
    ASSERT_NE(small.graph, nullptr);
    EXPECT_EQ(small.t_enc, 2);
    EXPECT_EQ(small.n_audio_tokens, 1);
    // The stem halves the frame count: 10 mel frames make 5 encoder frames.
    EXPECT_EQ(vr::encoder_frames(10), 5);
    s.release_scratch();
}

// The streaming pieces: the stem in chunks of 8 mel frames equals the whole stem, and the blocks over those
// chunks against the K/V ring equal the whole encoder (40 mel frames: 20 encoder frames, 10 audio tokens).
TEST(VoxtralRealtimeGraphs, ChunkedStemAndRingEncoderEqualTheWholeEncoder) {
    Loaded l(tiny_model(), 0, HARKWELL_KV_F32);
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    auto & s = session_of(l);
    // M is the number of mel bands, d the width of the stem output, H the width of a projected
    // audio token and Fm the number of mel frames used.
    const int M = 16, d = 32, H = 32, Fm = 40, window = m.hp.enc_sliding_window;
    const std::vector<float> mel = f32_file(kit_dir(kFamily) + "/mel_a.f32");
    const int F_all = golden(kFamily)["n_mel_frames"];
    std::vector<float> frames(static_cast<size_t>(Fm) * M);  // frame-major, mel frames 40 .. 79 (speech)
    // Transposes as in the test above, but skips 40 frames within each band: frame 0, band 1 comes
    // from index F_all + 40. All 40 frames must exist in the reference, so it needs at least 80.
    for (int t = 0; t < Fm; ++t)
        for (int b = 0; b < M; ++b) frames[static_cast<size_t>(t) * M + b] = mel[static_cast<size_t>(b) * F_all + 40 + t];
    ASSERT_TRUE(scratch::ensure_sched(s, m.weights.plan));

    // 20 encoder frames of 32 values and 10 audio tokens of 32 values, the yardsticks for the
    // chunked run.
    std::vector<float> whole_stem(static_cast<size_t>(d) * 20), whole_proj(static_cast<size_t>(H) * 10);
    {
        ASSERT_TRUE(scratch::renew_compute_ctx(s, 64u << 20));
        const vr::EncoderBuild eb = vr::build_encoder_graph(s.compute_ctx, m, Fm, true);
        ASSERT_NE(eb.graph, nullptr);
        // Marks the stem result as an output before allocation. It is an intermediate tensor, and
        // the allocator could otherwise give its memory to later nodes, so reading it after the
        // compute would return overwritten data.
        ggml_set_output(eb.embedder_out);
        ASSERT_TRUE(scratch::alloc_graph(s, eb.graph));
        ggml_backend_tensor_set(eb.mel, frames.data(), 0, frames.size() * sizeof(float));
        std::vector<int32_t> pos(20);
        for (int i = 0; i < 20; ++i) pos[static_cast<size_t>(i)] = i;
        ggml_backend_tensor_set(eb.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        std::vector<ggml_fp16_t> mask;
        vr::fill_sliding_mask(mask, 20, window);
        ggml_backend_tensor_set(eb.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        ASSERT_EQ(scratch::compute(s, eb.graph), GGML_STATUS_SUCCESS);
        ggml_backend_tensor_get(eb.embedder_out, whole_stem.data(), 0, whole_stem.size() * sizeof(float));
        ggml_backend_tensor_get(eb.output, whole_proj.data(), 0, whole_proj.size() * sizeof(float));
    }

    causal_lm::KvCache ring;
    // The ring has 32 slots and the test writes slots 0 to 19, so slot and position stay equal and
    // nothing wraps round. F32 keeps the cache from adding rounding error of its own.
    ASSERT_TRUE(causal_lm::kv_init(ring, m.backend, 32, 4, 8, m.hp.enc_n_layers, GGML_TYPE_F32));
    // The state carried between chunks: the last two mel frames for the first convolution and one
    // frame of width d for the second. Zeros stand for the time before the clip, as at the start
    // of the whole run. The state is held on the host because the compute context is renewed twice
    // per chunk.
    std::vector<float> c0(static_cast<size_t>(2) * M, 0.0f), c1(static_cast<size_t>(d), 0.0f);
    std::vector<float> stem, proj;
    // Five chunks, each turning 8 mel frames into 4 encoder frames and then 2 audio tokens.
    for (int chunk = 0; chunk < Fm / 8; ++chunk) {
        ASSERT_TRUE(scratch::renew_compute_ctx(s, 16u << 20));
        const vr::EmbedderChunkBuild eg = vr::build_embedder_chunk_graph(s.compute_ctx, m, 8);
        ASSERT_NE(eg.graph, nullptr);
        ASSERT_TRUE(scratch::alloc_graph(s, eg.graph));
        // Chunk 3 starts at float 3 * 8 * 16 = 384 of the frame-major buffer.
        const float * in = frames.data() + static_cast<size_t>(chunk) * 8 * M;
        ggml_backend_tensor_set(eg.mel, in, 0, static_cast<size_t>(8) * M * sizeof(float));
        ggml_backend_tensor_set(eg.conv0_cache, c0.data(), 0, c0.size() * sizeof(float));
        ggml_backend_tensor_set(eg.conv1_cache, c1.data(), 0, c1.size() * sizeof(float));
        ASSERT_EQ(scratch::compute(s, eg.graph), GGML_STATUS_SUCCESS);
        std::vector<float> out(static_cast<size_t>(d) * 4);
        ggml_backend_tensor_get(eg.output, out.data(), 0, out.size() * sizeof(float));
        // The second convolution's state is computed inside the graph and has to be read back
        // before the context is renewed for the encoder blocks.
        ggml_backend_tensor_get(eg.conv1_cache_next, c1.data(), 0, c1.size() * sizeof(float));
        // The first convolution sees the mel itself, so its next state is simply frames 6 and 7 of
        // this chunk. It is copied after the compute, when the old state has already been used.
        std::copy(in + 6 * M, in + 8 * M, c0.begin());
        stem.insert(stem.end(), out.begin(), out.end());

        // p is the position of the first new frame. Reading starts window - 1 frames earlier,
        // clamped at 0, and runs through the 4 new frames. A window of 8 would give, for chunk 3,
        // p = 12, read_start = 5 and read_len = 11.
        const int p = chunk * 4, read_start = std::max(0, p - window + 1), read_len = p + 4 - read_start;
        ASSERT_TRUE(scratch::renew_compute_ctx(s, 32u << 20));
        // The last field alternates between chunks, true for even ones, so both attention variants
        // have to work on the same ring and read what the other one wrote.
        const vr::EncoderChunkBuild cg =
            vr::build_encoder_chunk_graph(s.compute_ctx, m, ring, {4, p, read_start, read_len, chunk % 2 == 0});
        ASSERT_NE(cg.graph, nullptr);
        ASSERT_TRUE(scratch::alloc_graph(s, cg.graph));
        std::vector<int32_t> pos(4);
        std::vector<int64_t> slots(4);
        // Positions are 32-bit and slot indices 64-bit, as the two tensors expect. The values
        // agree only because the ring does not wrap in this test.
        for (int r = 0; r < 4; ++r) pos[static_cast<size_t>(r)] = p + r, slots[static_cast<size_t>(r)] = p + r;
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(read_len) * 4);
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < read_len; ++c) {
                // How far the slot in column c lies behind the new frame in row r. Negative means
                // a later frame, and window or more means one that has slid out. With a window of
                // 8 and chunk 3, row 0 sees column 0 (distance 7), row 1 does not (distance 8),
                // and column 8 is still in the future for row 0 (distance -1).
                const int dist = p + r - (read_start + c);
                // -65504 is the lowest finite half float. Added to the attention scores it leaves
                // hidden slots with practically no weight, without bringing an infinity into the
                // sums.
                mask[static_cast<size_t>(r) * read_len + c] = ggml_fp32_to_fp16(dist >= 0 && dist < window ? 0.0f : -65504.0f);
            }
        // Feeds the chunked stem's own output, not the whole stem's, so the two stages are tested
        // as a chain.
        ggml_backend_tensor_set(cg.embed, out.data(), 0, out.size() * sizeof(float));
        ggml_backend_tensor_set(cg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        ggml_backend_tensor_set(cg.kv_idx, slots.data(), 0, slots.size() * sizeof(int64_t));
        ggml_backend_tensor_set(cg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        ASSERT_EQ(scratch::compute(s, cg.graph), GGML_STATUS_SUCCESS);
        std::vector<float> tokens(static_cast<size_t>(H) * 2);
        ggml_backend_tensor_get(cg.proj_out, tokens.data(), 0, tokens.size() * sizeof(float));
        proj.insert(proj.end(), tokens.begin(), tokens.end());
    }
    // By now stem holds 5 * 4 rows and proj 5 * 2 rows, the same sizes as the whole run. The
    // projection gets the looser bound, since it also carries the difference made by the attention
    // blocks.
    EXPECT_LE(rel_error(stem, whole_stem), 1e-5);
    EXPECT_LE(rel_error(proj, whole_proj), 1e-4);
    ring.free();

    LogCapture log;
    ASSERT_TRUE(scratch::renew_compute_ctx(s, 8u << 20));
    // Both calls ask for 3 new frames, an odd count, where each stage turns two frames into one.
    EXPECT_EQ(vr::build_embedder_chunk_graph(s.compute_ctx, m, 3).graph, nullptr);
    EXPECT_EQ(vr::build_encoder_chunk_graph(s.compute_ctx, m, ring, {3, 0, 0, 3, true}).graph, nullptr);
    EXPECT_TRUE(log.has("voxtral_realtime embedder chunk: invalid n_new_mel=3")) << log.dump();
    EXPECT_TRUE(log.has("voxtral_realtime enc-chunk: invalid arg (n_new=3 write_slot=0 read_start=0 read_len=3 n_ctx=32)"))
        << log.dump();
    s.release_scratch();
}

// Token ids of a torch greedy run, looked up in the golden file by key.
std::vector<int32_t> golden_ids(const char * key) { return golden(kFamily)[key].get<std::vector<int32_t>>(); }

// Greedy steps and verify iterations with 1 .. 8 guesses commit the torch greedy ids.
TEST(VoxtralRealtimeRun, GreedyAndSpeculativeDecodingGiveTheTorchIds) {
    const std::vector<float> a = audio("audio_a.f32");
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    auto & s = session_of(l);
    const std::vector<int32_t> want = golden_ids("ids");
    // Zero guesses is plain greedy decoding. Guessing may change how many passes are needed but
    // not which ids come out, so one expected list serves all nine runs. They share a session,
    // which also shows that a run leaves nothing behind that alters the next.
    for (int n_spec = 0; n_spec <= 8; ++n_spec) {
        std::string text;
        std::vector<int32_t> ids;
        ASSERT_EQ(vr::forward_buffer(s, m, a.data(), static_cast<int>(a.size()), 2, false, n_spec, text, &ids),
                  HARKWELL_OK)
            << n_spec;
        EXPECT_EQ(ids, want) << n_spec;
        EXPECT_EQ(text, vr::detok_generated(m, want)) << n_spec;
        // Verify rows write up to n_spec slots past the audio: every one lies inside the cache.
        EXPECT_GT(s.kv.n_ctx, golden(kFamily)["n_audio"].get<int>() + n_spec);
        s.release_scratch();
    }

    struct Option {
        int32_t value;
        int want;
    };
    harkwell_run_params p;
    harkwell_run_params_init(&p);
    // Without run parameters the count is 1, the same as for the option value -1.
    EXPECT_EQ(vr::spec_count(nullptr), 1);
    // Zero is kept, as it turns guessing off. Negative values give the default of 1, and values
    // above 8 are cut to 8.
    for (const Option & o : {Option{-1, 1}, Option{0, 0}, Option{-5, 1}, Option{3, 3}, Option{9, 8}, Option{100, 8}}) {
        p.family_option = o.value;
        EXPECT_EQ(vr::spec_count(&p), o.want) << o.value;
    }
}

TEST(VoxtralRealtimeRun, TextSegmentsStatusesAndAbort) {
    const std::vector<float> a = audio("audio_a.f32");
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    const std::string want = vr::detok_generated(m, golden_ids("ids"));
    ASSERT_EQ(harkwell_run(l.session, a.data(), static_cast<int32_t>(a.size()), nullptr), HARKWELL_OK);
    EXPECT_EQ(std::string(harkwell_full_text(l.session)), want);
    ASSERT_EQ(harkwell_n_segments(l.session), 1);
    harkwell_segment seg;
    harkwell_segment_init(&seg);
    ASSERT_EQ(harkwell_get_segment(l.session, 0, &seg), HARKWELL_OK);
    // The segment ends with the caller's samples, not with the padded clip: 16000 samples would
    // give 1000 ms. The cast comes first so that the product is formed in 64 bits.
    EXPECT_EQ(seg.t1_ms, static_cast<int64_t>(a.size()) * 1000 / 16000);
    // Taken after the first run, so the next run can be shown to use the same tensor again.
    ggml_tensor * scales = session_of(l).ada_scale_all;
    // One sample still makes a prompt-sized clip of silence.
    const float one = 0.1f;
    EXPECT_EQ(harkwell_run(l.session, &one, 1, nullptr), HARKWELL_OK);
    EXPECT_EQ(session_of(l).ada_scale_all, scales) << "scales are kept per delay";

    // Abort before the run and during decoding; a later run works.
    int calls = 0, limit = 0;
    // State for the abort callback, which is a plain function pointer and can capture nothing. It
    // points at the two locals, so the test can change the limit between runs without installing
    // the callback again.
    struct Ctl {
        int * calls;
        int * limit;
    } ctl{&calls, &limit};
    l.session->abort_callback = [](void * u) {
        auto * c = static_cast<Ctl *>(u);
        // Counts every poll and asks for an abort once the count passes the limit. With limit 0
        // the first poll aborts; with limit 3 three polls pass and the fourth aborts.
        return ++*c->calls > *c->limit;
    };
    l.session->abort_user_data = &ctl;
    EXPECT_EQ(harkwell_run(l.session, a.data(), static_cast<int32_t>(a.size()), nullptr), HARKWELL_ERR_ABORTED);
    calls = 0;
    limit = 3;
    EXPECT_EQ(harkwell_run(l.session, a.data(), static_cast<int32_t>(a.size()), nullptr), HARKWELL_ERR_ABORTED);
    // Exactly four polls: after the one that returned true, the run does not ask again.
    EXPECT_EQ(calls, 4);
    EXPECT_TRUE(l.session->aborted);
    l.session->abort_callback = nullptr;
    // Run with the callback removed, to show that an aborted run leaves the session usable and the
    // result unchanged.
    ASSERT_EQ(harkwell_run(l.session, a.data(), static_cast<int32_t>(a.size()), nullptr), HARKWELL_OK);
    EXPECT_EQ(std::string(harkwell_full_text(l.session)), want);

    // A clip that reaches the decoder's positions is refused before any decoder work.
    Loaded shortctx(edited("max_pos", [](GgufEdit & e) { e.u32("stt.voxtral_realtime.decoder.max_position_embeddings", 55); }));
    ASSERT_EQ(shortctx.status, HARKWELL_OK);
    LogCapture log;
    EXPECT_EQ(harkwell_run(shortctx.session, a.data(), static_cast<int32_t>(a.size()), nullptr),
              HARKWELL_ERR_INPUT_TOO_LONG);
    // The clip's 55 audio tokens need one position more, 56, which is just over the edited limit
    // of 55.
    EXPECT_TRUE(log.has("voxtral_realtime run: clip needs 56 positions > model max 55")) << log.dump();
}

// Calls the family's batch entry directly. It therefore clears the old results before the call and
// releases the scratch memory after it; batch_results and the batched cache stay in the session
// for the caller to inspect. The two vectors run in parallel and must have equal length, as the
// count is taken from pcm.
harkwell_status run_batch(Loaded & l, const std::vector<const float *> & pcm, const std::vector<int32_t> & n) {
    l.session->batch_results.clear();
    const harkwell_status s =
        vr::arch.run_batch(l.session, pcm.data(), n.data(), static_cast<int32_t>(pcm.size()), nullptr);
    l.session->release_scratch();
    return s;
}

int32_t size_of(const std::vector<float> & v) { return static_cast<int32_t>(v.size()); }

// Returns a copy, since the text belongs to the session and the next run replaces it. It uses
// EXPECT because the ASSERT macros need a function returning void.
std::string single(Loaded & l, const std::vector<float> & pcm) {
    EXPECT_EQ(harkwell_run(l.session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), HARKWELL_OK);
    return harkwell_full_text(l.session);
}

TEST(VoxtralRealtimeBatch, MixedLengthsEqualSingleRunsAndReuseTheCache) {
    const std::vector<float> a = audio("audio_a.f32"), b = audio("audio_b.f32"), c = audio("audio_c.f32");
    Loaded l(tiny_model(), 0, HARKWELL_KV_F32);
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    auto & s = session_of(l);
    // Texts of single runs on the same session, used as the expected result for every batch below.
    const std::string ta = single(l, a), tb = single(l, b), tc = single(l, c);
    EXPECT_EQ(ta, vr::detok_generated(m, golden_ids("ids")));
    // The order differs from that of the single runs, so results returned in any order but the
    // input's would be noticed.
    ASSERT_EQ(run_batch(l, {c.data(), a.data(), b.data()}, {size_of(c), size_of(a), size_of(b)}), HARKWELL_OK);
    EXPECT_EQ(s.kv_batched.n_seq, 3) << "the batched path ran";
    ASSERT_EQ(s.batch_results.size(), 3u);
    EXPECT_EQ(s.batch_results[0].full_text, tc);
    EXPECT_EQ(s.batch_results[1].full_text, ta);
    EXPECT_EQ(s.batch_results[2].full_text, tb);
    // The end time comes from the utterance's own length, not from the longest one in the batch.
    EXPECT_EQ(s.batch_results[2].segments.at(0).t1_ms, static_cast<int64_t>(b.size()) * 1000 / 16000);

    // The tensor pointer shows whether the next batch kept the cache or allocated another.
    ggml_tensor * cache = s.kv_batched.k;
    // An utterance without samples fails on its own: the batch as a whole returns OK, its
    // neighbours are still transcribed, and it keeps its place in the results.
    ASSERT_EQ(run_batch(l, {a.data(), nullptr, b.data()}, {size_of(a), 0, size_of(b)}), HARKWELL_OK);
    EXPECT_EQ(s.kv_batched.k, cache) << "3 and 3 reuse the cache";
    EXPECT_EQ(s.batch_results[0].full_text, ta);
    EXPECT_EQ(s.batch_results[1].status, HARKWELL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s.batch_results[2].full_text, tb);
    ASSERT_EQ(run_batch(l, {a.data(), b.data(), c.data(), a.data()}, {size_of(a), size_of(b), size_of(c), size_of(a)}),
              HARKWELL_OK);
    EXPECT_EQ(s.kv_batched.n_seq, 4) << "4 replaces it";
    EXPECT_EQ(s.batch_results[3].full_text, ta);

    // Serially (plain attention), the same texts.
    ScopedEnv env("HARKWELL_NO_FLASH", "1");
    // Loaded after the variable is set, because the session settles its attention flags when it is
    // created.
    Loaded plain(tiny_model(), 0, HARKWELL_KV_F32);
    ASSERT_EQ(plain.status, HARKWELL_OK);
    ASSERT_EQ(run_batch(plain, {c.data(), a.data()}, {size_of(c), size_of(a)}), HARKWELL_OK);
    // Without flash attention no batched cache is ever allocated, which proves that the utterances
    // went through one by one.
    EXPECT_EQ(session_of(plain).kv_batched.k, nullptr);
    EXPECT_EQ(plain.session->batch_results[0].full_text, tc);
    EXPECT_EQ(plain.session->batch_results[1].full_text, ta);
}

TEST(VoxtralRealtimeBatch, AbortAndTooLongUtterances) {
    const std::vector<float> a = audio("audio_a.f32"), c = audio("audio_c.f32");
    {
        Loaded l(tiny_model());
        ASSERT_EQ(l.status, HARKWELL_OK);
        l.session->abort_callback = [](void *) { return true; };
        EXPECT_EQ(run_batch(l, {a.data(), a.data()}, {size_of(a), size_of(a)}), HARKWELL_ERR_ABORTED);
        EXPECT_TRUE(l.session->aborted);
        // An aborted batch leaves no partial entries, unlike a refused utterance, which gets an
        // entry with its own status.
        EXPECT_TRUE(l.session->batch_results.empty());
    }
    // c has 60 audio tokens, a 55: with 58 positions c is refused alone, in lock step and serially.
    const std::string max_pos58 =
        edited("max_pos58", [](GgufEdit & e) { e.u32("stt.voxtral_realtime.decoder.max_position_embeddings", 58); });
    for (const bool serial : {false, true}) {
        // A pointer lets the variable be set in the second pass only and still live as long as the
        // iteration. It is declared before the session, so it is also removed after it.
        std::unique_ptr<ScopedEnv> env;
        if (serial) env = std::make_unique<ScopedEnv>("HARKWELL_NO_FLASH", "1");
        Loaded l(max_pos58, 0, HARKWELL_KV_F32);
        ASSERT_EQ(l.status, HARKWELL_OK);
        LogCapture log;
        ASSERT_EQ(run_batch(l, {c.data(), a.data()}, {size_of(c), size_of(a)}), HARKWELL_OK);
        // Confirms that each pass took the path it was meant to take, as both end with the same
        // statuses.
        EXPECT_EQ(session_of(l).kv_batched.k == nullptr, serial);
        ASSERT_EQ(l.session->batch_results.size(), 2u);
        EXPECT_EQ(l.session->batch_results[0].status, HARKWELL_ERR_INPUT_TOO_LONG);
        EXPECT_FALSE(l.session->batch_results[0].has_result);
        EXPECT_EQ(l.session->batch_results[0].full_text, "");
        EXPECT_EQ(l.session->batch_results[1].status, HARKWELL_OK);
        EXPECT_EQ(l.session->batch_results[1].full_text, vr::detok_generated(model_of(l), golden_ids("ids")));
        // The two paths word the refusal differently. The single run counts positions, 60 tokens
        // plus 1, which makes 61; the batched path names the utterance and its 60 audio tokens.
        // Clip a needs 56 and fits under 58.
        EXPECT_TRUE(log.has(serial ? "voxtral_realtime run: clip needs 61 positions > model max 58"
                                   : "voxtral_realtime run_batch: utterance 0 input too long — 60 audio tokens"))
            << log.dump();
    }
}

// Keeps only a pointer to ext, so the extension has to stay alive for as long as the parameters
// are used. The other fields are zero.
harkwell_stream_params stream_params(vr::StreamExt * ext) {
    harkwell_stream_params p{};
    p.struct_size = sizeof p;
    p.ext = ext;
    return p;
}

// Builds an extension whose size and kind are valid, so a test can spoil one field at a time. For
// both arguments -1 is accepted and selects the default.
vr::StreamExt stream_ext(int32_t delay, int32_t interval) {
    vr::StreamExt e{};
    e.header.struct_size = sizeof e;
    e.header.kind = HARKWELL_EXT_VRST;
    e.num_delay_tokens = delay;
    e.process_interval_ms = interval;
    return e;
}

TEST(VoxtralRealtimeStream, ExtensionChecks) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    // The same kind is accepted for a stream but not for a run, and another family's kind is not
    // accepted at all.
    EXPECT_TRUE(vr::arch.accepts_ext_kind(l.model, HARKWELL_EXT_SLOT_STREAM, HARKWELL_EXT_VRST));
    EXPECT_FALSE(vr::arch.accepts_ext_kind(l.model, HARKWELL_EXT_SLOT_RUN, HARKWELL_EXT_VRST));
    EXPECT_FALSE(vr::arch.accepts_ext_kind(l.model, HARKWELL_EXT_SLOT_STREAM, HARKWELL_EXT_MSST));
    EXPECT_EQ(vr::arch.stream_validate(l.session, nullptr, nullptr), HARKWELL_OK);
    struct Case {
        int32_t delay, interval;
        harkwell_status want;
    };
    // Pins the edges of the permitted delays: 1 and 15 pass, 0 and 16 fail, and 30 passes although
    // 29 does not. The interval may be 0 or -1, but not -2.
    for (const Case & c : {Case{-1, -1, HARKWELL_OK}, Case{1, 0, HARKWELL_OK}, Case{15, 5, HARKWELL_OK},
                           Case{30, -1, HARKWELL_OK}, Case{0, -1, HARKWELL_ERR_INVALID_ARGUMENT},
                           Case{16, -1, HARKWELL_ERR_INVALID_ARGUMENT}, Case{29, -1, HARKWELL_ERR_INVALID_ARGUMENT},
                           Case{-1, -2, HARKWELL_ERR_INVALID_ARGUMENT}}) {
        vr::StreamExt e = stream_ext(c.delay, c.interval);
        const harkwell_stream_params p = stream_params(&e);
        EXPECT_EQ(vr::arch.stream_validate(l.session, nullptr, &p), c.want) << c.delay << " " << c.interval;
    }
    vr::StreamExt small = stream_ext(-1, -1);
    // p holds a pointer to small, so this change and the two after it reach the validator without
    // building the parameters again.
    small.header.struct_size = 20;
    harkwell_stream_params p = stream_params(&small);
    EXPECT_EQ(vr::arch.stream_validate(l.session, nullptr, &p), 14);
    // Puts the size right again, so that the wrong kind is the only reason left for the next
    // refusal.
    small.header.struct_size = sizeof small;
    small.header.kind = HARKWELL_EXT_MSST;
    EXPECT_EQ(vr::arch.stream_validate(l.session, nullptr, &p), HARKWELL_ERR_INVALID_ARGUMENT);
}

// Random feed sizes with a pass after every feed, then finalize: the offline greedy ids.
TEST(VoxtralRealtimeStream, RandomFeedsAndFinalizeGiveTheOfflineIds) {
    const std::vector<float> a = audio("audio_a.f32");
    const std::vector<int32_t> want = golden_ids("ids");
    Loaded l(tiny_model(), 0, HARKWELL_KV_F32);
    ASSERT_EQ(l.status, HARKWELL_OK);
    auto & s = session_of(l);
    // Both seeds use one session, so the second round also shows that stream_begin starts afresh
    // after a finalize and a reset.
    for (uint32_t seed : {1u, 7u}) {
        vr::StreamExt e = stream_ext(-1, 0);
        const harkwell_stream_params p = stream_params(&e);
        ASSERT_EQ(vr::arch.stream_begin(l.session, nullptr, &p), HARKWELL_OK);
        uint32_t x = seed;
        size_t at = 0;
        size_t most_retained = 0;
        while (at < a.size()) {
            // A linear congruential generator in wrapping 32-bit arithmetic. Fixed seeds make each
            // sequence of feed sizes repeatable.
            x = x * 1664525u + 1013904223u;
            // Yields 1 to 1500 samples, cut to what is left, so no feed is empty and the last one
            // ends exactly at the end of the clip. The shift drops the low bits, which vary least
            // in such a generator.
            const size_t n = std::min<size_t>(a.size() - at, 1 + (x >> 8) % 1500);
            harkwell_stream_update u{};
            u.struct_size = sizeof u;
            ASSERT_EQ(vr::arch.stream_feed(l.session, a.data() + at, static_cast<int32_t>(n), &u), HARKWELL_OK);
            at += n;
            // Reports the total audio fed so far, not the size of this feed: 8000 samples in would
            // read 500 ms.
            EXPECT_EQ(u.audio_ms, static_cast<int64_t>(at) * 1000 / 16000);
            // Tracks the largest buffer seen after a feed. If it stays below the clip's length,
            // samples were let go while the stream was still running.
            most_retained = std::max(most_retained, s.stream_pcm.size());
        }
        harkwell_stream_update u{};
        u.struct_size = sizeof u;
        ASSERT_EQ(vr::arch.stream_finalize(l.session, &u), HARKWELL_OK);
        EXPECT_EQ(u.changed, 1);
        EXPECT_EQ(s.stream_generated, want) << seed;
        EXPECT_EQ(std::string(harkwell_full_text(l.session)), vr::detok_generated(model_of(l), want));
        EXPECT_LT(most_retained, a.size()) << "consumed audio is dropped";

        // After finalize (and after a reset) nothing can be fed, and nothing changes.
        const std::vector<int32_t> kept = s.stream_generated;
        EXPECT_EQ(vr::arch.stream_feed(l.session, a.data(), 100, nullptr), HARKWELL_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(vr::arch.stream_finalize(l.session, nullptr), HARKWELL_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(s.stream_generated, kept);
        ASSERT_EQ(vr::arch.stream_reset(l.session), HARKWELL_OK);
        // Measured after the reset, so the comparison shows only whether the refused feed added
        // samples.
        const size_t retained = s.stream_pcm.size();
        EXPECT_EQ(vr::arch.stream_feed(l.session, a.data(), 100, nullptr), HARKWELL_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(s.stream_pcm.size(), retained);
    }
}

TEST(VoxtralRealtimeStream, AbortThenRetryAndSilenceOnly) {
    const std::vector<float> a = audio("audio_a.f32");
    Loaded l(tiny_model(), 0, HARKWELL_KV_F32);
    ASSERT_EQ(l.status, HARKWELL_OK);
    auto & s = session_of(l);
    vr::StreamExt e = stream_ext(-1, 0);
    const harkwell_stream_params p = stream_params(&e);
    ASSERT_EQ(vr::arch.stream_begin(l.session, nullptr, &p), HARKWELL_OK);
    ASSERT_EQ(vr::arch.stream_feed(l.session, a.data(), 3000, nullptr), HARKWELL_OK);
    l.session->abort_callback = [](void *) { return true; };
    // The callback asks for an abort at once, so this feed of 1000 samples fails.
    EXPECT_EQ(vr::arch.stream_feed(l.session, a.data() + 3000, 1000, nullptr), HARKWELL_ERR_ABORTED);
    EXPECT_TRUE(l.session->aborted);
    l.session->abort_callback = nullptr;
    // Starts at sample 3000 again, not 4000. The ids can only match if the aborted feed left none
    // of its samples behind, as they would otherwise be in the stream twice.
    ASSERT_EQ(vr::arch.stream_feed(l.session, a.data() + 3000, static_cast<int32_t>(a.size()) - 3000, nullptr),
              HARKWELL_OK);
    ASSERT_EQ(vr::arch.stream_finalize(l.session, nullptr), HARKWELL_OK);
    EXPECT_EQ(s.stream_generated, golden_ids("ids"));

    // A stream without audio still decodes its silence, like a one-sample offline run.
    ASSERT_EQ(vr::arch.stream_begin(l.session, nullptr, &p), HARKWELL_OK);
    ASSERT_EQ(vr::arch.stream_finalize(l.session, nullptr), HARKWELL_OK);
    // Finalize has to run the prefill itself here, since no feed came before it.
    EXPECT_TRUE(s.stream_prefilled);
    EXPECT_EQ(harkwell_n_segments(l.session), 1);
}

TEST(VoxtralRealtimeBinding, TranscriptThroughHarkwellCpp) {
    auto model = harkwell_cpp::model::Model::load(tiny_model(), HARKWELL_BACKEND_CPU);
    // The wrapper returns either a value or an error. Asserting first matters, as the value is
    // used right after.
    ASSERT_TRUE(model.has_value()) << model.error().text();
    EXPECT_EQ(model->arch(), "voxtral_realtime");
    auto session = model->session();
    ASSERT_TRUE(session.has_value()) << session.error().text();
    harkwell_cpp::session::RunOptions options;
    options.timestamps = HARKWELL_TIMESTAMPS_NONE;
    const std::vector<float> a = audio("audio_a.f32");
    auto t = session->run(a, options);
    ASSERT_TRUE(t.has_value()) << t.error().text();
    // A second load through the C interface, needed only because turning the golden ids into text
    // takes a model.
    Loaded l(tiny_model());
    EXPECT_EQ(t->full_text, vr::detok_generated(model_of(l), golden_ids("ids")));
}

}  // namespace
}  // namespace harkwell::family_test::voxtral_realtime_test
