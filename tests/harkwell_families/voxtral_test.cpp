// Voxtral on the kit's tiny model: load, every refusal of a damaged file, window geometry and the maximum
// audio, prompt ids, and the front end, encoder, projector and prefill against torch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "core/session_scratch.h"
#include "family_fixture.h"
#include "family_helpers.h"
#include "ggml-backend.h"
#include "models/voxtral/voxtral.h"
#include "support/gguf_edit.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"

namespace harkwell::family_test::voxtral_test {
namespace {

namespace vx = harkwell::voxtral;
using harkwell::testing::GgufEdit;
using harkwell::testing::LogCapture;

const std::string kFamily = "voxtral";
// Vocabulary size of the tiny model, so the valid ids are 0 to 313. It sizes the logits buffers of
// the prefill test, and two refusals lean on it: an audio token id of 314 is the first one
// outside, and a decoder vocab_size of 315 disagrees with the tokenizer's 314.
constexpr int kVocab = 314;

std::string tiny_model() { return kit_dir(kFamily) + "/tiny_f32.gguf"; }

// Takes the function, not its result. Within this file kFamily is initialised before this object
// because it is declared above it; tiny_model reads it, so that order must stay.
const EditedModels edited{tiny_model, "voxtral_"};

// Matrices in another type; norms, biases and the position table stay F32, convolutions become F16.
std::string converted(ggml_type type) {
    // The type's name becomes part of the copy's name, so the F16 and Q8_0 models stay apart.
    return edited(std::string("as_") + ggml_type_name(type), [&](GgufEdit & e) {
        e.retype_if([&](const std::string & name, const ggml_tensor * t) {
            // The position table has two dimensions and would pass the ne[1] test, so it has to be
            // left out by name. Convolution weights are left out too, because they get a type of
            // their own below.
            const bool matrix = t->ne[1] > 1 && name != "enc.pos_emb.weight" && name.find("conv") == std::string::npos;
            // Q8_0 packs a row in blocks of 32 values, so only rows that divide evenly can take
            // it: a row of 64 is converted, a row of 48 would keep its type. F16 has no blocks and
            // no such limit.
            return matrix && (type != GGML_TYPE_Q8_0 || t->ne[0] % 32 == 0);
        }, type);
        // The predicate above skipped both kernels, so they are converted by name, to F16 whatever
        // type was asked for.
        e.retype("enc.conv.0.weight", GGML_TYPE_F16);
        e.retype("enc.conv.1.weight", GGML_TYPE_F16);
    });
}

// The cast is unchecked: call it only after the status was asserted OK on a Voxtral file, as the
// tests here do. With a failed load there may be no model behind the pointer.
const vx::VoxtralModel & model_of(const Loaded & l) { return static_cast<const vx::VoxtralModel &>(*l.model); }
// Gives a mutable session even from a const Loaded, since the constness covers the pointer and not
// what it points to. The graph tests need that to renew the session's scratch.
vx::VoxtralSession & session_of(const Loaded & l) { return static_cast<vx::VoxtralSession &>(*l.session); }

TEST(VoxtralLoad, TinyModelPublishesItsCapabilitiesAndLimits) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    EXPECT_STREQ(harkwell_model_arch_string(l.model), "voxtral");
    EXPECT_EQ(m.variant, "voxtral-test");
    harkwell_capabilities caps;
    harkwell_capabilities_init(&caps);
    ASSERT_EQ(harkwell_model_get_capabilities(l.model, &caps), HARKWELL_OK);
    EXPECT_EQ(caps.sample_rate, 16000u);
    EXPECT_EQ(caps.timestamps, HARKWELL_TIMESTAMPS_NONE);
    EXPECT_TRUE(caps.translate);
    EXPECT_FALSE(caps.streaming);
    ASSERT_EQ(caps.n_languages, 3);
    // (2048 - 464) positions x 200 ms per window / 5 tokens per window
    EXPECT_EQ(caps.max_audio_ms, 63360);
    EXPECT_TRUE(m.has_ctx_limits);
    // One window lasts 200 ms and gives 5 audio tokens: 200 / 5 = 40 ms a token.
    EXPECT_EQ(m.ms_per_audio_token, 40.0);
    EXPECT_EQ(m.kv_values_per_token, 2 * 8 * 2 * 2);
    // 9 is 8 + 1: both bits must be set, and the mask lets the other feature bits be anything.
    EXPECT_EQ(m.features & 9, 9u);
    EXPECT_EQ(m.specials.bos, 307);
    EXPECT_EQ(m.specials.transcribe, 312);
    // The builder refusals further down depend on this cache size: their 5000-token prompt and
    // 8192-entry step are too large only because the cache has 4096 positions.
    EXPECT_EQ(session_of(l).kv.n_ctx, 4096);
    EXPECT_TRUE(session_of(l).enc_use_flash);

    // Edits that must still load. The tied flag alone does no harm while dec.output.weight is in
    // the file; the no_head refusal below sets the same flag and also drops the tensor, and that
    // is refused.
    for (const auto & [name, edit] : std::vector<std::pair<std::string, std::function<void(GgufEdit &)>>>{
             {"no_variant", [](GgufEdit & e) { e.str("stt.variant", ""); }},
             {"no_max_frames", [](GgufEdit & e) { e.remove("stt.frontend.nb_max_frames"); }},
             {"tied_flag", [](GgufEdit & e) { e.boolean("stt.voxtral.decoder.tie_word_embeddings", true); }},
             {"swish", [](GgufEdit & e) { e.str("stt.voxtral.decoder.hidden_act", "swish"); }},
             {"short_context", [](GgufEdit & e) { e.u32("stt.voxtral.decoder.max_position_embeddings", 464); }},
         }) {
        Loaded d(edited(name, edit));
        ASSERT_EQ(d.status, HARKWELL_OK) << name;
        if (name == "no_variant") {
            EXPECT_EQ(d.model->variant, "voxtral-mini-3b-2507");
        }
        // A maximum of 0 stands for no usable figure. With 464 positions nothing is left after the
        // 464 held back (464 - 464 = 0), and without the frame count the length of a window is not
        // known to the formula.
        if (name == "no_max_frames" || name == "short_context") {
            EXPECT_EQ(d.model->caps.max_audio_ms, 0) << name;
        }
        // Only the missing frame key is checked for losing the context limits as a whole; for the
        // short context just the maximum is checked.
        if (name == "no_max_frames") {
            EXPECT_FALSE(model_of(d).has_ctx_limits);
        }
    }
}

// struct_size tells how many bytes of the record the caller really has. With 16, the n_ctx of 900
// must count as not given, so the session ends with 0. The size is set after the init call, so
// that 16 is what init_context sees.
TEST(VoxtralLoad, SessionRecordOfSixteenBytesLeavesNoContextLimit) {
    harkwell_model * m = nullptr;
    ASSERT_EQ(harkwell_model_load_file(tiny_model().c_str(), nullptr, &m), HARKWELL_OK);
    harkwell_session_params p;
    harkwell_session_params_init(&p);
    p.n_ctx = 900;
    p.struct_size = 16;
    harkwell_session * s = nullptr;
    // Goes straight to the family's entry, not through harkwell_session_init, so the test owns the
    // plain object: it deletes it itself, before freeing the model it was made from.
    ASSERT_EQ(vx::arch.init_context(m, &p, &s), HARKWELL_OK);
    EXPECT_EQ(s->n_ctx, 0);
    delete s;
    harkwell_model_free(m);
}

// One way to damage the tiny model. The name labels the edited copy and also becomes the
// GoogleTest parameter name, so it must be unique in the list and hold only letters, digits and
// underscores.
struct Refusal {
    const char * name;
    std::function<void(GgufEdit &)> edit;
    // Part of the line is enough: several entries stop before values that depend on the file, such
    // as the layer limit after "exceeds the file's".
    const char * message;  // a line that must be logged
};

class VoxtralRefusal : public ::testing::TestWithParam<Refusal> {};

// The status alone would not show which check refused the file, since every case gives the same
// one; the logged message ties each edit to its own check. The capture starts after the copy is
// written and before the load, and EXPECT lets a failing case report status, pointer and log
// together.
TEST_P(VoxtralRefusal, DamagedFileIsRefusedWithItsMessage) {
    const Refusal & r = GetParam();
    const std::string path = edited(r.name, r.edit);
    LogCapture log;
    harkwell_model * m = nullptr;
    EXPECT_EQ(harkwell_model_load_file(path.c_str(), nullptr, &m), HARKWELL_ERR_GGUF_LOAD) << r.name;
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.has(r.message)) << r.name << "\n" << log.dump();
}

// A macro, because adjacent string literals join only at compile time: VX "encoder.n_heads"
// becomes "stt.voxtral.encoder.n_heads". It is undefined again after the list.
#define VX "stt.voxtral."
// Most cases change one value, so that no other check can answer first. window_huge needs two
// edits: n_samples would win over chunk_length, so it is removed, and the window becomes 1000000 s
// x 16000 = 16000000000 samples, more than 32 bits hold.
INSTANTIATE_TEST_SUITE_P(
    Load, VoxtralRefusal,
    ::testing::Values(
        Refusal{"enc_heads_zero", [](GgufEdit & e) { e.u32(VX "encoder.n_heads", 0); },
                "voxtral: encoder hparams must be positive"},
        Refusal{"enc_heads_split", [](GgufEdit & e) { e.u32(VX "encoder.n_heads", 3); },
                "voxtral: encoder d_model (32) not divisible by n_heads (3)"},
        Refusal{"enc_head_dim", [](GgufEdit & e) { e.u32(VX "encoder.head_dim", 16); },
                "voxtral: encoder head_dim (16) != d_model/n_heads (8)"},
        Refusal{"downsample_zero", [](GgufEdit & e) { e.u32(VX "projector.downsample_factor", 0); },
                "voxtral: projector hparams must be positive"},
        Refusal{"input_dim", [](GgufEdit & e) { e.u32(VX "projector.input_dim", 48); },
                "voxtral: projector input_dim (48) != enc_d_model*downsample (64)"},
        Refusal{"source_split",
                [](GgufEdit & e) {
                    // The tiny model has 10 source positions and a downsample of 2. 9 leaves one
                    // position over, which could not form a whole audio token.
                    e.u32(VX "encoder.max_source_positions", 9);
                },
                "voxtral: max_source_positions (9) not divisible by downsample (2)"},
        Refusal{"dec_layers_zero", [](GgufEdit & e) { e.u32(VX "decoder.n_layers", 0); },
                "voxtral: decoder hparams must be positive"},
        Refusal{"kv_heads_split", [](GgufEdit & e) { e.u32(VX "decoder.n_kv_heads", 3); },
                "voxtral: n_heads (4) not divisible by n_kv_heads (3)"},
        Refusal{"dec_act", [](GgufEdit & e) { e.str(VX "decoder.hidden_act", "gelu"); },
                "voxtral: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        Refusal{"enc_act", [](GgufEdit & e) { e.str(VX "encoder.activation", "relu"); },
                "voxtral: unsupported encoder activation \"relu\" (only gelu)"},
        Refusal{"proj_act", [](GgufEdit & e) { e.str(VX "projector.hidden_act", "silu"); },
                "voxtral: unsupported projector hidden_act \"silu\" (only gelu)"},
        Refusal{"frontend_type", [](GgufEdit & e) { e.str("stt.frontend.type", "fbank"); },
                "voxtral: unsupported frontend type \"fbank\""},
        Refusal{"missing_key", [](GgufEdit & e) { e.remove(VX "decoder.rope_theta"); },
                "voxtral: required KV \"stt.voxtral.decoder.rope_theta\" missing or wrong type"},
        Refusal{"window_type", [](GgufEdit & e) { e.str("stt.frontend.n_samples", "3200"); },
                "voxtral: \"stt.frontend.n_samples\" has wrong type"},
        // Values the run divides by or sizes its buffers and lookups from.
        Refusal{"vocab_zero", [](GgufEdit & e) { e.u32(VX "decoder.vocab_size", 0); },
                "voxtral: stt.voxtral.decoder.vocab_size must be positive (got 0)"},
        Refusal{"positions_zero", [](GgufEdit & e) { e.u32(VX "decoder.max_position_embeddings", 0); },
                "voxtral: stt.voxtral.decoder.max_position_embeddings must be positive (got 0)"},
        Refusal{"hop_zero", [](GgufEdit & e) { e.u32("stt.frontend.hop_length", 0); },
                "voxtral: frontend geometry invalid (sample_rate=16000 num_mels=16 n_fft=400 win_length=400 hop_length=0"},
        Refusal{"rate_zero", [](GgufEdit & e) { e.u32("stt.frontend.sample_rate", 0); },
                "voxtral: KV \"stt.frontend.sample_rate\" = 0"},
        Refusal{"audio_id_outside", [](GgufEdit & e) { e.u32(VX "audio_token_id", kVocab); },
                "voxtral: stt.voxtral.audio_token_id (314) outside the 314-token vocabulary"},
        Refusal{"layers_huge", [](GgufEdit & e) { e.u32(VX "decoder.n_layers", 0x7fffffffu); },
                "voxtral: stt.voxtral.decoder.n_layers (2147483647) exceeds the file's"},
        Refusal{"window_huge", [](GgufEdit & e) { e.u32("stt.frontend.chunk_length", 1000000); e.remove("stt.frontend.n_samples"); },
                "voxtral: window of 16000000000 samples"},
        Refusal{"vocab_size", [](GgufEdit & e) { e.u32(VX "decoder.vocab_size", kVocab + 1); },
                "voxtral: tokenizer vocab (314) != decoder vocab_size (315)"},
        Refusal{"no_eos", [](GgufEdit & e) { e.remove("tokenizer.ggml.eos_token_id"); },
                "voxtral: GGUF tokenizer has no eos_token_id"},
        Refusal{"no_bos", [](GgufEdit & e) { e.remove("tokenizer.ggml.bos_token_id"); },
                "voxtral: tokenizer missing bos/eos id"},
        Refusal{"no_transcribe", [](GgufEdit & e) { e.str_array_entry("tokenizer.ggml.tokens", 312, "[X]"); },
                "voxtral: control token \"[TRANSCRIBE]\" not in tokenizer"},
        Refusal{"gate_up_types",
                [](GgufEdit & e) {
                    // The two matrices of one layer must share a type. The message prints ggml's
                    // type numbers, 8 for Q8_0 and 1 for F16, and changing layer 1 rather than 0
                    // shows that the reported index is the real one.
                    e.retype("dec.blocks.1.ffn.gate.weight", GGML_TYPE_Q8_0);
                    e.retype("dec.blocks.1.ffn.up.weight", GGML_TYPE_F16);
                },
                "voxtral: ffn gate/up dtype mismatch at layer 1 (8 vs 1)"},
        Refusal{"no_head", [](GgufEdit & e) {
                    // Both edits are needed: the flag alone still loads. Together they show that a
                    // tied flag does not stand in for the missing output matrix.
                    e.boolean(VX "decoder.tie_word_embeddings", true);
                    e.drop("dec.output.weight");
                },
                "voxtral: missing tensor \"dec.output.weight\""},
        Refusal{"pos_rows", [](GgufEdit & e) { e.replace("enc.pos_emb.weight", GGML_TYPE_F32, {32, 9}); },
                "enc.pos_emb.weight"},
        Refusal{"missing_tensor", [](GgufEdit & e) { e.drop("enc.blocks.1.ffn.fc2.bias"); },
                "voxtral: missing tensor \"enc.blocks.1.ffn.fc2.bias\""}),
    [](const auto & info) { return std::string(info.param.name); });
#undef VX

// Works on hand-filled hyperparameters without a model file. hp is changed step by step, so each
// check depends on the assignments before it.
TEST(VoxtralRules, WindowGeometryAndMaximumAudio) {
    vx::VoxtralHParams hp;
    hp.sample_rate = 16000;
    hp.hop_length = 160;
    hp.encoder_max_source_positions = 1500;
    hp.projector_downsample_factor = 4;
    // Without window keys: 30 s windows of S / hop frames.
    vx::WindowGeometry g = vx::window_geometry(hp);
    // 30 s x 16000 = 480000 samples, / 160 per hop = 3000 frames, and 1500 source positions / 4 =
    // 375 tokens.
    EXPECT_EQ(g.samples, 480000);
    EXPECT_EQ(g.frames, 3000);
    EXPECT_EQ(g.tokens, 375);
    struct Count {
        int64_t n;
        int64_t want;
    };
    // The count rounds up, so one sample past a full window opens another: 480000 gives 1 and
    // 480001 gives 2.
    for (const Count & c : {Count{1, 1}, Count{480000, 1}, Count{480001, 2}, Count{960000, 2}, Count{960001, 3}})
        EXPECT_EQ(vx::window_count(c.n, g.samples), c.want) << c.n;
    hp.chunk_length = 10;
    EXPECT_EQ(vx::window_geometry(hp).samples, 160000);
    // An explicit sample count wins over chunk_length (3200, not 160000), and an explicit frame
    // count wins over S / hop, which would be 3200 / 160 = 20.
    hp.n_samples = 3200;
    hp.nb_max_frames = 3000;
    EXPECT_EQ(vx::window_geometry(hp).samples, 3200);
    EXPECT_EQ(vx::window_geometry(hp).frames, 3000);

    // hp still carries n_samples = 3200 and chunk_length = 10 from above, yet the expected values
    // are for 30 s windows: the maximum takes its window length from the frame count, 3000 x 160 /
    // 16000 = 30 s.
    struct Limit {
        int positions;
        int downsample;
        int max_frames;
        int64_t want;
    };
    // 30 s windows of 375 tokens: (positions - 464) x 30000 / 375.
    for (const Limit & r : {Limit{131072, 4, 3000, 10448640}, Limit{32768, 4, 3000, 2584320}, Limit{465, 4, 3000, 80},
                            Limit{464, 4, 3000, 0}, Limit{32768, 4, 0, 0}, Limit{32768, 1501, 3000, 0}}) {
        // Each row sets all three fields, so no row inherits from the one before. At 80 ms a
        // token, 465 positions leave one token and 80 ms, while 464 leave none. A downsample of
        // 1501 gives 1500 / 1501 = 0 tokens a window in integers, which must end in 0 and not in a
        // division by zero.
        hp.dec.max_position_embeddings = r.positions;
        hp.projector_downsample_factor = r.downsample;
        hp.nb_max_frames = r.max_frames;
        EXPECT_EQ(vx::voxtral_max_audio_ms(hp), r.want) << r.positions << " " << r.downsample << " " << r.max_frames;
    }
}

TEST(VoxtralPrompt, IdsEqualTheReferenceTokenizer) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    const auto g = golden(kFamily);
    const int A = g["n_audio"];
    std::vector<int> ids;
    // Starting at -1 makes an output that was never written show up in the checks below.
    int start = -1, suffix = -1;
    ASSERT_EQ(vx::build_run_prompt(m, nullptr, A, ids, start, suffix), HARKWELL_OK);
    EXPECT_EQ(ids, g["prompt"].get<std::vector<int>>());
    // Three ids come before the audio and two after it; the prefill test builds its graph from the
    // same split.
    EXPECT_EQ(start, 3);
    EXPECT_EQ(suffix, 2);

    harkwell_run_params p;
    harkwell_run_params_init(&p);
    p.language = "";
    // ids still holds the previous prompt, so the comparison also shows that the builder replaces
    // the vector instead of appending to it.
    ASSERT_EQ(vx::build_run_prompt(m, &p, A, ids, start, suffix), HARKWELL_OK);
    EXPECT_EQ(ids, g["prompt"].get<std::vector<int>>()) << "an empty language adds no lang: tokens";
    p.language = "en";
    ASSERT_EQ(vx::build_run_prompt(m, &p, A, ids, start, suffix), HARKWELL_OK);
    EXPECT_EQ(ids, g["prompt_en"].get<std::vector<int>>());
    // The language adds three tokens behind the audio, so the suffix grows from 2 to 5 and the
    // start stays the same.
    EXPECT_EQ(suffix, 5);
    p.task = HARKWELL_TASK_TRANSLATE;
    p.language = "de";  // the source takes no part
    p.target_language = "fr";
    ASSERT_EQ(vx::build_run_prompt(m, &p, A, ids, start, suffix), HARKWELL_OK);
    EXPECT_EQ(ids, g["prompt_fr"].get<std::vector<int>>());
    EXPECT_EQ(ids.back(), m.specials.inst_end);

    struct Name {
        const char * code;
        const char * want;
    };
    // Null gives English, known codes give their name, and others come back unchanged. "FR" shows
    // that the lookup is case-sensitive.
    for (const Name & n : {Name{nullptr, "English"}, Name{"", "English"}, Name{"fr", "French"}, Name{"hi", "Hindi"},
                           Name{"ja", "ja"}, Name{"FR", "FR"}})
        EXPECT_EQ(vx::lang_name_for(n.code), n.want) << (n.code ? n.code : "null");
    // An unknown target goes into the instruction as given.
    std::vector<int> ja, want;
    // The task is still translate and the source still "de". The result must equal the instruction
    // prompt built from the plain sentence, which pins its wording; one audio token is enough for
    // that.
    p.target_language = "ja";
    ASSERT_EQ(vx::build_run_prompt(m, &p, 1, ja, start, suffix), HARKWELL_OK);
    ASSERT_EQ(vx::build_instruct_prompt(m, "Translate this to ja.", 1, want, start, suffix), HARKWELL_OK);
    EXPECT_EQ(ja, want);
}

struct GraphCase {
    const char * name;
    ggml_type type;  // GGML_TYPE_F32: the committed model as it is
    // Largest relative error against the torch reference. Comparisons between two paths of this
    // program use a fixed 1e-4 instead, since both run on the same weights.
    double tolerance;
    const char * golden = "";  // suffix of the reference computed on the converted weights; "": the F32 one
};

class VoxtralGraphs : public ::testing::TestWithParam<GraphCase> {};

// Encoder of one window from `mel` (mel-major, frames `first` ..), flash as asked: encoder and projector out.
void encode(vx::VoxtralSession & s, const vx::VoxtralModel & m, const std::vector<float> & mel, int n_frames,
            int first, bool flash, std::vector<float> & enc, std::vector<float> & proj) {
    // One window's worth of frames, which the encoder graph is built for; another count would be
    // refused as not matching its source positions.
    const int F = m.hp.nb_max_frames;
    ASSERT_TRUE(scratch::ensure_sched(s, m.weights.plan));
    ASSERT_TRUE(scratch::renew_compute_ctx(s, 32u << 20));
    const vx::EncoderBuild eb = vx::build_encoder_graph(s.compute_ctx, m.w, m.hp, F, flash);
    ASSERT_NE(eb.graph, nullptr);
    // Must come before the allocation. enc_out is an intermediate result, and without the output
    // mark the allocator may give its memory to later nodes, so the read below would return
    // something else.
    ggml_set_output(eb.enc_out);
    ASSERT_TRUE(scratch::alloc_graph(s, eb.graph));
    std::vector<float> in(static_cast<size_t>(F) * m.hp.encoder_num_mel_bins);
    vx::frames_major(mel, m.hp.encoder_num_mel_bins, n_frames, first, F, in.data());
    // Only possible after alloc_graph, because a tensor has no memory before it.
    ggml_backend_tensor_set(eb.input, in.data(), 0, in.size() * sizeof(float));
    ASSERT_EQ(scratch::compute(s, eb.graph), GGML_STATUS_SUCCESS);
    enc.resize(static_cast<size_t>(ggml_nelements(eb.enc_out)));
    proj.resize(static_cast<size_t>(ggml_nelements(eb.output)));
    ggml_backend_tensor_get(eb.enc_out, enc.data(), 0, enc.size() * sizeof(float));
    ggml_backend_tensor_get(eb.output, proj.data(), 0, proj.size() * sizeof(float));
}

// The front end, the encoder and projector of both windows and the prompt prefill on the kit's audio, against
// torch in float64 on the same weights; with flash attention on and off.
TEST_P(VoxtralGraphs, FrontEndEncoderProjectorAndPrefillMatchTorch) {
    const GraphCase c = GetParam();
    // The F32 cache keeps the rounding of a narrower cache type out of the logits, so the
    // tolerance measures the weights and the graph.
    Loaded l(c.type == GGML_TYPE_F32 ? tiny_model() : converted(c.type), 0, HARKWELL_KV_F32);
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    auto & s = session_of(l);
    const auto g = golden(kFamily);
    const std::string dir = kit_dir(kFamily);

    std::vector<float> audio = f32_file(dir + "/audio_a.f32");
    // Padded with silence to two whole windows: 6400 samples / 160 = 40 frames, 20 for each
    // window.
    audio.resize(2 * 3200, 0.0f);
    std::vector<float> mel;
    int n_mels = 0, n_frames = 0;
    ASSERT_EQ(m.mel->compute(audio.data(), static_cast<int>(audio.size()), mel, n_mels, n_frames, 2), HARKWELL_OK);
    ASSERT_EQ(n_mels, 16);
    ASSERT_EQ(n_frames, 40);
    const std::vector<float> ref_mel = f32_file(dir + "/mel_a.f32");
    // Checked once, on the unconverted model. The encoder below is fed ref_mel and not this
    // result, so a front-end difference shows here and does not spread into the later comparisons.
    if (c.type == GGML_TYPE_F32) {
        EXPECT_LE(rel_error(mel, ref_mel), 1e-4);
    }

    std::vector<float> proj_all, enc, proj;
    for (int w = 0; w < 2; ++w) {
        // Window 0 takes frames 0 to 19 and window 1 frames 20 to 39.
        encode(s, m, ref_mel, 40, w * 20, true, enc, proj);
        // The encoder reference is compared for the first window only; the second is covered
        // through its projector output after the loop.
        if (w == 0) {
            EXPECT_LE(rel_error(enc, f32_file(dir + "/encoder_out" + c.golden + ".f32")), c.tolerance) << c.name;
        }
        std::vector<float> enc_plain, proj_plain;
        encode(s, m, ref_mel, 40, w * 20, false, enc_plain, proj_plain);
        EXPECT_LE(rel_error(proj_plain, proj), 1e-4) << "flash on == off, " << c.name;
        // Windows are joined in time order, 5 tokens each, which is the row order of the reference
        // and of the audio places in the prompt.
        proj_all.insert(proj_all.end(), proj.begin(), proj.end());
    }
    const std::vector<float> ref_proj = f32_file(dir + "/proj_out" + c.golden + ".f32");
    EXPECT_LE(rel_error(proj_all, ref_proj), c.tolerance) << c.name;

    // Prefill of the reference prompt and audio, whole and in chunks of every size that splits it differently.
    const std::vector<int> ids = g["prompt"].get<std::vector<int>>();
    const int A = g["n_audio"];
    const int T = static_cast<int>(ids.size());
    const std::vector<float> ref_logits = f32_file(dir + "/prefill_logits" + c.golden + ".f32");
    // prefill_chunked takes no audio argument and finds the embeddings in the session. The whole
    // prefill just below gets the same values through its input tensor, so both run on the
    // reference and not on this program's own projector output.
    s.audio_embeds = ref_proj;
    std::vector<float> whole(kVocab);
    {
        ASSERT_TRUE(scratch::renew_compute_ctx(s, 64u << 20));
        // Prefix, audio and suffix must add up to the prompt length, or the builder refuses: 3 +
        // 10 + 2 = 15.
        const vx::PrefillBuild pb = vx::build_prefill_graph(s.compute_ctx, m, s.kv, {T, A, 3, T - A - 3, true, true});
        ASSERT_NE(pb.graph, nullptr);
        ASSERT_TRUE(scratch::alloc_graph(s, pb.graph));
        // Copies raw bytes, which works because int has 32 bits on the platforms used. The same
        // holds for the mask: its buffer must already be in half floats, as nothing is converted
        // on the way.
        ggml_backend_tensor_set(pb.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
        ggml_backend_tensor_set(pb.audio_in, ref_proj.data(), 0, ref_proj.size() * sizeof(float));
        std::vector<int32_t> pos(static_cast<size_t>(T));
        for (int i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
        ggml_backend_tensor_set(pb.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T);
        // The whole prompt is treated as a single chunk of T tokens with nothing before it, hence
        // the offset of 0 and a square mask.
        causal_lm::fill_prefill_chunk_mask(mask.data(), T, T, 0);
        ggml_backend_tensor_set(pb.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        ASSERT_EQ(scratch::compute(s, pb.graph), GGML_STATUS_SUCCESS);
        // Reads one row of 314 values: the logits for the token that follows the prompt.
        ggml_backend_tensor_get(pb.logits, whole.data(), 0, whole.size() * sizeof(float));
    }
    EXPECT_LE(rel_error(whole, ref_logits), c.tolerance) << c.name;
    if (c.type == GGML_TYPE_F32) {
        // With 15 tokens, 3 text, 10 audio and 2 text, these sizes cut in different places: 4
        // gives 4, 4, 4, 3 with text and audio mixed in the first and last chunk, and 14 leaves a
        // single token for the end. They are compared with the whole prefill, so the bound can
        // stay tight.
        for (int chunk : {1, 2, 4, 7, 14}) {
            std::vector<float> chunked(kVocab);
            ASSERT_EQ(vx::prefill_chunked(s, m, ids, 3, A, chunk, chunked), HARKWELL_OK) << chunk;
            EXPECT_LE(rel_error(chunked, whole), 1e-4) << chunk;
        }
    }
    s.release_scratch();
}

// The f16 case is measured against the F32 reference, so its bound also has to absorb the rounding
// of the weights; q8_0 has references of its own, picked by the suffix.
INSTANTIATE_TEST_SUITE_P(Types, VoxtralGraphs,
                         ::testing::Values(GraphCase{"f32", GGML_TYPE_F32, 1e-4}, GraphCase{"f16", GGML_TYPE_F16, 1e-2},
                                           // Against the reference on the same Q8_0 weights; ggml also rounds the activations
                                           // to 8 bits in Q8_0 products (about 1.2e-2 after the projector).
                                           GraphCase{"q8_0", GGML_TYPE_Q8_0, 2e-2, "_q8_0"}),
                         [](const auto & info) { return std::string(info.param.name); });

// The parameterised suite registers as Types/VoxtralGraphs, so this plain one can share the name
// although its fixture class differs.
TEST(VoxtralGraphs, BuildersRefuseBadArgumentsWithTheirMessages) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    auto & s = session_of(l);
    ASSERT_TRUE(scratch::renew_compute_ctx(s, 8u << 20));
    LogCapture log;
    ggml_context * ctx = s.compute_ctx;
    // 19 is odd. The next call passes that check with 22 but gives 22 / 2 = 11 encoder positions
    // where the table has 10.
    EXPECT_EQ(vx::build_encoder_graph(ctx, m.w, m.hp, 19, true).graph, nullptr);
    EXPECT_EQ(vx::build_encoder_graph(ctx, m.w, m.hp, 22, true).graph, nullptr);
    EXPECT_EQ(vx::build_encoder_graph_batched(ctx, m.w, m.hp, 20, 2, false).graph, nullptr);
    EXPECT_EQ(vx::build_prefill_graph(ctx, m, s.kv, {5, 0, 3, 2, true, true}).graph, nullptr);
    // 4 + 3 + 4 = 11 does not make 10. The next call adds up correctly (4000 + 500 + 500), so that
    // only the cache size can refuse it.
    EXPECT_EQ(vx::build_prefill_graph(ctx, m, s.kv, {10, 3, 4, 4, true, true}).graph, nullptr);
    EXPECT_EQ(vx::build_prefill_graph(ctx, m, s.kv, {5000, 4000, 500, 500, true, true}).graph, nullptr);
    EXPECT_EQ(vx::build_prefill_chunk_graph(ctx, m, s.kv, {4, 3, 4, 0, 0, true, true}).graph, nullptr);
    // The cache window of 8 is large enough here, which leaves the segment sum, 1 + 1 + 1 against
    // 4, as the reason.
    EXPECT_EQ(vx::build_prefill_chunk_graph(ctx, m, s.kv, {4, 8, 1, 1, 1, true, true}).graph, nullptr);
    EXPECT_EQ(vx::build_step_graph(ctx, m, s.kv, 8192, true).graph, nullptr);
    EXPECT_EQ(vx::build_prefill_graph_batched(ctx, m, s.kv, 8, 5, 1, false).graph, nullptr);
    EXPECT_EQ(vx::build_step_graph_batched(ctx, m, s.kv, 16, 1, false).graph, nullptr);
    for (const char * line : {"voxtral encoder: invalid n_mel_frames=19 (must be positive even)",
                              "voxtral encoder: T_enc=11 != max_source_positions=10 (mel must be padded to 20 frames)",
                              "voxtral encoder(batched): invalid arg (n_mel_frames=20, n_chunks=2, use_flash=0)",
                              "voxtral decoder: invalid arg (T_prompt=5, T_enc=0)",
                              "voxtral decoder: prefix(4)+T_enc(3)+suffix(4) != T_prompt(10)",
                              "voxtral decoder: T_prompt=5000 exceeds kv_cache.n_ctx=4096",
                              "voxtral decoder: invalid chunk (T_chunk=4 max_n_kv=3)",
                              "voxtral decoder: chunk segments 1+1+1 != T_chunk(4)",
                              "voxtral step: max_n_kv=8192 exceeds kv_cache.n_ctx=4096",
                              "voxtral prefill(batched): invalid arg", "voxtral step(batched): invalid arg"})
        EXPECT_TRUE(log.has(line)) << line << "\n" << log.dump();

    // Chunks of text only or audio only have no input of the other kind; only the last chunk has logits.
    ASSERT_TRUE(scratch::renew_compute_ctx(s, 32u << 20));
    // All four tokens are audio and the final flag is off, so the graph has neither a token input
    // nor logits. Code that fills the inputs must therefore test each pointer for null.
    const vx::PrefillChunkBuild audio_only = vx::build_prefill_chunk_graph(s.compute_ctx, m, s.kv, {4, 8, 0, 4, 0, true, false});
    ASSERT_NE(audio_only.graph, nullptr);
    EXPECT_EQ(audio_only.input_ids, nullptr);
    EXPECT_NE(audio_only.audio_in, nullptr);
    EXPECT_EQ(audio_only.logits, nullptr);
    ASSERT_TRUE(scratch::renew_compute_ctx(s, 32u << 20));
    const vx::PrefillChunkBuild text_only = vx::build_prefill_chunk_graph(s.compute_ctx, m, s.kv, {4, 4, 4, 0, 0, true, true});
    ASSERT_NE(text_only.graph, nullptr);
    EXPECT_EQ(text_only.audio_in, nullptr);
    EXPECT_NE(text_only.logits, nullptr);
    // No text before or after the audio is a valid prompt.
    ASSERT_TRUE(scratch::renew_compute_ctx(s, 32u << 20));
    // Zero text on both sides still adds up, 0 + 5 + 0 = 5, while zero audio was refused above.
    EXPECT_NE(vx::build_prefill_graph(s.compute_ctx, m, s.kv, {5, 5, 0, 0, true, true}).graph, nullptr);
    // The graphs were built directly in the session's scratch, outside a run, so the test gives it
    // back itself.
    s.release_scratch();
}

}  // namespace
}  // namespace harkwell::family_test::voxtral_test
