// SenseVoice on the kit's tiny model: load and refusals, the encoder against torch for two query settings,
// the greedy ids and texts, the query rows, the CTC collapse and result rules, and batches against serial runs.
#include <gtest/gtest.h>

#include <functional>

#include "family_fixture.h"
#include "family_helpers.h"
#include "ggml-backend.h"
#include "harkwell_cpp/model.h"
#include "harkwell_cpp/session.h"
#include "models/sensevoice/sensevoice.h"
#include "support/gguf_edit.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "u32_sweep.h"

namespace harkwell::family_test::sensevoice_test {
namespace {

namespace sv = harkwell::sensevoice;
using harkwell::testing::GgufEdit;
using harkwell::testing::LogCapture;

// Runs the tiny SenseVoice model and holds what comes out against the kit's golden values. Most
// tests load the kit file, or a copy altered through edited, into a Loaded of their own, run audio
// on its session and read the result through the C API or straight from the session's fields. The
// load tests expect a status and a logged message instead, and the decoder and graph tests call
// the model's inner functions with hand-made input. The batch tests first record serial runs and
// then ask the batch hooks for the same tokens and text.
const std::string kFamily = "sensevoice";
constexpr int kZhTag = 23;  // "<|zh|>" in the kit's vocabulary
constexpr int kHello = 3;   // "▁hello"

std::string tiny_model() { return kit_dir(kFamily) + "/tiny_f32.gguf"; }
std::vector<float> audio(const char * name) { return f32_file(kit_dir(kFamily) + "/" + name); }

// Objects at namespace scope are built from top to bottom within a file. tiny_model reads kFamily,
// so kFamily has to stay above this line.
const EditedModels edited{tiny_model, "sensevoice_"};

// Gives the path of a copy of the tiny model with its weight matrices stored as the given type.
// The type's name is part of the copy's name, so the F16 and Q8_0 copies stay apart.
std::string converted(ggml_type type) {
    return edited(std::string("as_") + ggml_type_name(type), [&](GgufEdit & e) {
        e.retype_if([&](const std::string & name, const ggml_tensor * t) {
            // Vectors have ne[1] of 1 and keep their type, as do the fsmn kernels. The embedding
            // must be left alone: the embed_f16 refusal below shows that the loader turns away an
            // F16 one.
            const bool matrix = t->ne[1] > 1 && name.find("fsmn") == std::string::npos && name != "enc.embed.weight";
            // Q8_0 packs a row in blocks of 32 values, so a row length that is no multiple of 32
            // cannot be stored that way. Rows of 32 (d_model) are converted, rows of 56 (d_input)
            // leave a remainder of 24 and stay F32.
            return matrix && (type != GGML_TYPE_Q8_0 || t->ne[0] % 32 == 0);
        }, type);
    });
}

// The cast is unchecked and dereferences the pointer, so call it only after the load status has
// been asserted and only for a SenseVoice file.
const sv::SenseVoiceModel & model_of(const Loaded & l) { return static_cast<const sv::SenseVoiceModel &>(*l.model); }
// Returns a mutable session from a const Loaded: the const covers the pointer, not the session
// behind it. The same precondition as for model_of holds.
sv::SenseVoiceSession & session_of(const Loaded & l) { return static_cast<sv::SenseVoiceSession &>(*l.session); }

// The init call comes first so that the fields not set here hold the library's defaults. A null
// language is passed on as null and asks for the automatic query row.
harkwell_run_params params(const char * language, int32_t itn = HARKWELL_SWITCH_DEFAULT, bool keep = false) {
    harkwell_run_params p;
    harkwell_run_params_init(&p);
    p.language = language;
    p.itn = itn;
    p.keep_special_tokens = keep;
    return p;
}

TEST(SenseVoiceLoad, TinyModelPublishesItsCapabilities) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    EXPECT_STREQ(harkwell_model_arch_string(l.model), "sensevoice");
    EXPECT_EQ(l.model->variant, "sensevoice-test");
    EXPECT_TRUE(harkwell_model_supports(l.model, HARKWELL_FEATURE_ITN));
    EXPECT_TRUE(harkwell_model_supports(l.model, 3));
    harkwell_capabilities caps;
    harkwell_capabilities_init(&caps);
    ASSERT_EQ(harkwell_model_get_capabilities(l.model, &caps), HARKWELL_OK);
    EXPECT_EQ(caps.sample_rate, 16000u);
    EXPECT_EQ(caps.timestamps, HARKWELL_TIMESTAMPS_NONE);
    EXPECT_FALSE(caps.translate);
    EXPECT_EQ(caps.n_languages, 0);
    EXPECT_EQ(caps.max_audio_ms, 30000);
    // The expected size comes from the kit's golden file, so a regenerated kit needs no change
    // here.
    EXPECT_EQ(model_of(l).hp.vocab_size, golden(kFamily)["vocab"].get<int>());

    // The variant key is optional: without it the load succeeds and a default name is published.
    Loaded d(edited("no_variant", [](GgufEdit & e) { e.remove("stt.variant"); }));
    ASSERT_EQ(d.status, HARKWELL_OK);
    EXPECT_EQ(d.model->variant, "sensevoice-small");
}

// One damaged file. The name becomes both the test's suffix and the edited copy's name, so it must
// be unique and made of letters, digits and underscores. The message may be just a piece of the
// log line, such as the name of the missing tensor.
struct Refusal {
    const char * name;
    std::function<void(GgufEdit &)> edit;
    const char * message;
};

class SenseVoiceRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(SenseVoiceRefusal, DamagedFileIsRefusedWithItsMessage) {
    const Refusal & r = GetParam();
    const std::string path = edited(r.name, r.edit);
    // The capture has to exist before the load, since the message is logged during that call.
    LogCapture log;
    harkwell_model * m = nullptr;
    EXPECT_EQ(harkwell_model_load_file(path.c_str(), nullptr, &m), HARKWELL_ERR_GGUF_LOAD) << r.name;
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.has(r.message)) << r.name << "\n" << log.dump();
}

// The expected numbers follow from the tiny model: 5 heads do not divide a width of 32, and 8 mels
// × 5 gives 40 where the encoder wants 56 (8 × 7). For blocks_wrap, 0x80000001 read as a signed
// 32-bit value is -2147483647, so the positive check catches it. The many_blocks case stops at
// enc.encoders.2 because the file's three blocks put two, numbered 0 and 1, in that list.
INSTANTIATE_TEST_SUITE_P(
    Load, SenseVoiceRefusal,
    ::testing::Values(
        Refusal{"kernel_even", [](GgufEdit & e) { e.u32("stt.sensevoice.encoder.kernel_size", 10); },
                "sensevoice: encoder hparams invalid (n_blocks=3 tp_blocks=2 d_model=32 d_input=56 n_heads=4 d_ff=48 "
                "kernel=10 — kernel must be positive and odd)"},
        Refusal{"heads", [](GgufEdit & e) { e.u32("stt.sensevoice.encoder.n_heads", 5); },
                "sensevoice: encoder d_model (32) not divisible by n_heads (5)"},
        Refusal{"d_input", [](GgufEdit & e) { e.u32("stt.frontend.lfr_m", 5); },
                "sensevoice: encoder d_input (56) must equal num_mels (8) × lfr_m (5) = 40"},
        // The string checks come after every numeric one.
        Refusal{"normalize_after_numbers",
                [](GgufEdit & e) {
                    // Two faults in one file: the hop message has to appear although the normalize
                    // value is bad as well, which fixes the order of the checks.
                    e.str("stt.frontend.normalize", "none");
                    e.u32("stt.frontend.hop_length", 0);
                },
                "sensevoice: frontend dimensions must be positive"},
        Refusal{"normalize", [](GgufEdit & e) { e.str("stt.frontend.normalize", "none"); },
                "sensevoice: unsupported frontend normalize \"none\" (only \"per_feature\" is implemented)"},
        Refusal{"attention", [](GgufEdit & e) { e.str("stt.sensevoice.encoder.attention_type", "rel_pos"); },
                "sensevoice: unsupported attention type \"rel_pos\" (only \"sanm\" is implemented)"},
        Refusal{"window", [](GgufEdit & e) { e.str("stt.frontend.window", "hann"); },
                "(only \"hamming\" is implemented)"},
        Refusal{"missing_key", [](GgufEdit & e) { e.remove("stt.sensevoice.special.woitn"); },
                "stt.sensevoice.special.woitn"},
        Refusal{"embed_f16", [](GgufEdit & e) { e.retype("enc.embed.weight", GGML_TYPE_F16); }, "enc.embed.weight"},
        Refusal{"missing_tensor", [](GgufEdit & e) { e.drop("enc.tp_encoders.1.attn.fsmn.weight"); },
                "enc.tp_encoders.1.attn.fsmn.weight"},
        Refusal{"head_rows", [](GgufEdit & e) { e.replace("ctc.head.weight", GGML_TYPE_F32, {32, 36}); },
                "ctc.head.weight"},
        // Counts the file does not back fail at the first missing block, not in an allocation.
        Refusal{"many_blocks", [](GgufEdit & e) { e.u32("stt.sensevoice.encoder.n_blocks", 100000000); },
                "enc.encoders.2.norm_attn.weight"},
        Refusal{"blocks_wrap", [](GgufEdit & e) { e.u32("stt.sensevoice.encoder.n_blocks", 0x80000001u); },
                "sensevoice: encoder hparams invalid (n_blocks=-2147483647"},
        // Rows beyond the 16-row query table would be read out of bounds by the graph.
        Refusal{"lang_row", [](GgufEdit & e) { e.u32("stt.sensevoice.special.lang_ja", 16); },
                "sensevoice: stt.sensevoice.special.lang_ja=16 is not a row of the 16-row query table"},
        Refusal{"window_wider_than_fft", [](GgufEdit & e) { e.u32("stt.frontend.win_length", 1 << 30); },
                "sensevoice: frontend win_length (1073741824) exceeds n_fft (512)"}),
    [](const auto & info) { return std::string(info.param.name); });

// The tolerance bounds the relative error of the log-probabilities; the feature check has its own
// fixed bound.
struct GraphCase {
    const char * name;
    ggml_type type;
    double tolerance;
};

class SenseVoiceGraphs : public ::testing::TestWithParam<GraphCase> {};

// Features, then log-probabilities for the automatic language without ITN and for "ja" with ITN, against
// torch in float64 on the same weights; the greedy ids of the F32 model equal the reference's.
TEST_P(SenseVoiceGraphs, LogProbsMatchTorch) {
    const GraphCase c = GetParam();
    // F32 runs the kit's file untouched, the other types a converted copy.
    Loaded l(c.type == GGML_TYPE_F32 ? tiny_model() : converted(c.type));
    ASSERT_EQ(l.status, HARKWELL_OK);
    auto & s = session_of(l);
    const auto g = golden(kFamily);
    const std::vector<float> a = audio("audio_a.f32");
    const harkwell_run_params automatic = params(nullptr);
    ASSERT_EQ(run(l, a, &automatic), HARKWELL_OK);
    // The features do not depend on the type of the weights, so one tight bound serves all cases,
    // and a miss here points to the front end and not to the encoder.
    EXPECT_LE(rel_error(s.features, f32_file(kit_dir(kFamily) + "/features_a.f32")), 1e-5);
    EXPECT_LE(rel_error(s.log_probs, f32_file(kit_dir(kFamily) + "/log_probs_auto.f32")), c.tolerance) << c.name;
    // Ids are compared for F32 alone. With an error of up to 1e-2 two close labels may swap places
    // in a frame, which changes an id without the model being wrong.
    if (c.type == GGML_TYPE_F32) {
        EXPECT_EQ(s.ids, g["ids_auto"].get<std::vector<int32_t>>());
    }

    // The second run uses the same session, so it also shows that the first run's language and ITN
    // choice do not linger.
    const harkwell_run_params ja = params("ja", HARKWELL_SWITCH_ON);
    ASSERT_EQ(run(l, a, &ja), HARKWELL_OK);
    EXPECT_LE(rel_error(s.log_probs, f32_file(kit_dir(kFamily) + "/log_probs_ja_itn.f32")), c.tolerance) << c.name;
    if (c.type == GGML_TYPE_F32) {
        EXPECT_EQ(s.ids, g["ids_ja_itn"].get<std::vector<int32_t>>());
    }
}

// Half precision and 8-bit weights get a bound a hundred times wider than F32, to leave room for
// the rounding of the weights.
INSTANTIATE_TEST_SUITE_P(Types, SenseVoiceGraphs,
                         ::testing::Values(GraphCase{"f32", GGML_TYPE_F32, 1e-4}, GraphCase{"f16", GGML_TYPE_F16, 1e-2},
                                           GraphCase{"q8_0", GGML_TYPE_Q8_0, 1e-2}),
                         [](const auto & info) { return std::string(info.param.name); });

TEST(SenseVoiceHostile, ExtremeSizeKeysLoadAndRunOrAreRefused) {
    const std::vector<float> b = audio("audio_b.f32");
    // The first 3200 samples are 0.2 s at 16 kHz, a short clip for a sweep that may run the model
    // many times. The clip must hold at least that many; audio_b has 900 ms, or 14400 samples.
    sweep_u32_keys(tiny_model(), "sensevoice", std::vector<float>(b.begin(), b.begin() + 3200));
}

TEST(SenseVoiceRun, TextsOfTheGreedyTranscript) {
    const auto g = golden(kFamily);
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const std::vector<float> a = audio("audio_a.f32");
    ASSERT_EQ(run(l, a), HARKWELL_OK);
    EXPECT_EQ(std::string(harkwell_full_text(l.session)), g["full_text"].get<std::string>());
    EXPECT_EQ(std::string(harkwell_raw_text(l.session)), g["raw_text"].get<std::string>());
    const auto ids = g["ids_auto"].get<std::vector<int32_t>>();
    // Special tokens count too: the session reports one token for each greedy id, even for those
    // that full_text leaves out.
    ASSERT_EQ(harkwell_n_tokens(l.session), static_cast<int32_t>(ids.size()));
    EXPECT_EQ(harkwell_returned_timestamp_kind(l.session), HARKWELL_TIMESTAMPS_NONE);
    // Without timestamps there is a single segment, which spans the whole audio and holds every
    // token.
    ASSERT_EQ(harkwell_n_segments(l.session), 1);
    harkwell_segment seg;
    harkwell_segment_init(&seg);
    ASSERT_EQ(harkwell_get_segment(l.session, 0, &seg), HARKWELL_OK);
    EXPECT_EQ(seg.t1_ms, 1300);  // 20800 samples
    EXPECT_EQ(seg.n_tokens, static_cast<int32_t>(ids.size()));

    // An upper-case code is no language code: the automatic row, so the automatic transcript.
    const harkwell_run_params upper = params("JA");
    ASSERT_EQ(run(l, a, &upper), HARKWELL_OK);
    EXPECT_EQ(session_of(l).ids, ids);

    // Started only now, so the search below sees the log of the short run and not that of the runs
    // before it.
    LogCapture log;
    // 399 samples do not fill one analysis frame. The run must answer with an argument error, not
    // with an empty transcript.
    EXPECT_EQ(run(l, std::vector<float>(399, 0.1f)), HARKWELL_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("sensevoice run: input too short for kaldi fbank (n_samples=399 → T_lfr=0)")) << log.dump();
}

TEST(SenseVoiceRun, WarnsBeyondThirtySeconds) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    // 480000 samples are exactly 30 s and must stay silent. Another 16 samples are one millisecond
    // more, the smallest step past the limit that shows in whole milliseconds, and must warn.
    for (const int32_t n : {480000, 480016}) {
        std::vector<float> x(static_cast<size_t>(n));
        for (size_t i = 0; i < x.size(); ++i) x[i] = 0.1f * std::sin(0.01f * static_cast<float>(i));
        LogCapture log;
        EXPECT_EQ(run(l, x), HARKWELL_OK);
        // Both lengths would print as 30.0 s, so the text alone cannot tell them apart; the test
        // is whether the line appears. The run succeeds either way, as the limit is advice and no
        // refusal.
        EXPECT_EQ(log.has("sensevoice run: audio is 30.0 s, beyond the ~30 s window"), n > 480000) << n << log.dump();
    }
}

TEST(SenseVoiceRules, QueryRows) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const sv::SenseVoiceHParams & hp = model_of(l).hp;
    // Null, the empty string and "auto" share row 0, and so does any code that is not matched
    // exactly: "JA" fails on case, "en-US" on its region and "fr" is not in the table. The rows
    // have gaps, so a row cannot be worked out from a language's place in the list.
    const struct {
        const char * language;
        int32_t row;
    } rows[] = {{nullptr, 0}, {"", 0},   {"auto", 0},   {"zh", 3},  {"en", 4},         {"yue", 7},
                {"ja", 11},   {"ko", 12}, {"nospeech", 13}, {"JA", 0}, {"en-US", 0}, {"fr", 0}};
    // The message swaps null for a word, because streaming a null char pointer is undefined.
    for (const auto & r : rows) EXPECT_EQ(sv::resolve_lid_idx(hp, r.language), r.row) << (r.language ? r.language : "null");
    const harkwell_run_params on = params(nullptr, HARKWELL_SWITCH_ON), off = params(nullptr, HARKWELL_SWITCH_OFF),
                              def = params(nullptr);
    // Row 14 asks for ITN and row 15 for none. The default switch and absent parameters both mean
    // none.
    EXPECT_EQ(sv::resolve_textnorm_idx(hp, &on), 14);
    EXPECT_EQ(sv::resolve_textnorm_idx(hp, &off), 15);
    EXPECT_EQ(sv::resolve_textnorm_idx(hp, &def), 15);
    EXPECT_EQ(sv::resolve_textnorm_idx(hp, nullptr), 15);
}

// Log-probabilities whose per-frame arg-maxes are the given labels.
std::vector<float> frames_of(const std::vector<int> & labels, int V) {
    // The layout is frame by frame, with V values each, so label k of frame t sits at t * V + k.
    // Labels must lie in 0 to V - 1 or the write leaves the buffer. The two values are no true
    // distribution; they just make one label the largest in its frame.
    std::vector<float> lp(labels.size() * static_cast<size_t>(V), -5.0f);
    for (size_t t = 0; t < labels.size(); ++t) lp[t * V + static_cast<size_t>(labels[t])] = -0.1f;
    return lp;
}

TEST(SenseVoiceDecode, CollapseLanguageAndSpecialTokens) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    auto & s = session_of(l);
    const int V = m.hp.vocab_size;
    // Feeds made-up frames straight to the decoder, so the rules are tested without the encoder.
    // The language is passed twice, in the parameters and as an argument of its own, and both must
    // agree.
    auto decode = [&](const std::vector<int> & labels, const char * language, bool keep = false) {
        // Cleared first, so that nothing left by the previous call can satisfy a check.
        s.clear_result();
        const harkwell_run_params p = params(language, HARKWELL_SWITCH_DEFAULT, keep);
        const std::vector<float> lp = frames_of(labels, V);
        EXPECT_EQ(sv::decode_and_populate(s, m, &p, lp.data(), static_cast<int>(labels.size()), V, language, 16000),
                  HARKWELL_OK);
    };
    // Repeats merge before blanks (label 0) are dropped: 5 5 0 5 becomes 5 0 5 and then 5 5.
    // Dropping blanks first would wrongly leave a single 5.
    decode({5, 5, 0, 5}, nullptr);
    EXPECT_EQ(s.ids, (std::vector<int32_t>{5, 5}));
    decode({5, 5, 5}, nullptr);
    EXPECT_EQ(s.ids, (std::vector<int32_t>{5}));
    ASSERT_EQ(s.segments.size(), 1u);
    // The end comes from the 16000 samples passed by the lambda, not from the three frames.
    EXPECT_EQ(s.segments[0].t1_ms, 1000);

    // The leading tag names the language and stays in raw_text and in the tokens, while full_text
    // drops it along with the space that "▁hello" begins with.
    decode({kZhTag, kHello, 0}, "auto");
    EXPECT_EQ(s.detected_language, "zh");
    EXPECT_EQ(s.full_text, "hello");
    EXPECT_EQ(s.raw_text, "<|zh|> hello");
    ASSERT_EQ(s.tokens.size(), 2u);
    EXPECT_EQ(s.tokens[0].text, "<|zh|>");
    EXPECT_EQ(s.tokens[1].text, " hello");
    // -1 marks a token that belongs to no word, as no words are built here.
    EXPECT_EQ(s.tokens[1].word_index, -1);
    // With keep set, full_text holds the tag as well.
    decode({kZhTag, kHello}, nullptr, true);
    EXPECT_EQ(s.full_text, "<|zh|> hello");
    // The caller named a language, so the tag is not reported as a detection, even though it says
    // "zh".
    decode({kZhTag, kHello}, "en");
    EXPECT_EQ(s.detected_language, "");
    decode({kHello, kZhTag}, nullptr);
    EXPECT_EQ(s.detected_language, "") << "only a leading tag names the language";

    // Frames of blanks alone decode without an error, yet leave no ids, no segment and has_result
    // false.
    decode({0, 0, 0}, nullptr);
    EXPECT_TRUE(s.ids.empty());
    EXPECT_FALSE(s.has_result);
    EXPECT_TRUE(s.segments.empty());
}

TEST(SenseVoiceGraphs, NamesOfShallowStacks) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    // A copy: shortening its block lists leaves the loaded model as it was. The tensors it points
    // to still belong to that model, so l must outlive the graphs.
    sv::SenseVoiceWeights w = model_of(l).w;
    sv::SenseVoiceHParams hp = model_of(l).hp;
    w.encoders.resize(1);  // n_blocks = 2
    w.tp_encoders.clear();
    hp.n_blocks = 2;
    hp.tp_blocks = 0;
    // The last field is no_alloc: the context holds tensor descriptions but no data, so the graphs
    // can be inspected and not computed.
    ggml_context * ctx = ggml_init({sv::compute_ctx_bytes(hp), nullptr, true});
    const sv::EncoderGraph g = sv::build_encoder_graph(ctx, w, hp, 5, 1, false);
    ASSERT_NE(g.graph, nullptr);
    // With one block left, that block is the first, the middle and the last at once. All three
    // fields point to the same tensor, which can carry one name, that of the first.
    EXPECT_STREQ(ggml_get_name(g.encoders_first), "enc.encoders.0.out");
    EXPECT_EQ(g.encoders_mid, g.encoders_first);
    EXPECT_EQ(g.encoders_last, g.encoders_first);
    EXPECT_EQ(g.tp_first, nullptr);
    // Three steps back pass the add, the multiply and the normalization of a layer norm, and so
    // reach its input. Without tp blocks this must be the after-norm output.
    EXPECT_EQ(g.tp_norm->src[0]->src[0]->src[0], g.after_norm) << "the tail norm reads the after-norm output";
    // Five feature frames plus four query rows in front give 9; the masks below cover the same 9.
    EXPECT_EQ(g.log_probs->ne[1], 9);
    EXPECT_EQ(g.attn_mask, nullptr);
    const sv::EncoderGraph b = sv::build_encoder_graph(ctx, w, hp, 5, 2, true);
    ASSERT_NE(b.attn_mask, nullptr);
    EXPECT_EQ(b.attn_mask->ne[0], 9);
    EXPECT_EQ(b.conv_mask->ne[1], 9);
    LogCapture log;
    // Zero frames give no graph and a logged reason instead of a failed assertion inside ggml.
    EXPECT_EQ(sv::build_encoder_graph(ctx, w, hp, 0, 1, false).graph, nullptr);
    EXPECT_TRUE(log.has("sensevoice encoder: invalid arg (ctx=")) << log.dump();
    ggml_free(ctx);
}

// Calls the model's batch hook directly. The old results are cleared first so that the counts
// checked afterwards belong to this batch alone. Both vectors must be of equal length, since the
// item count is taken from pcm.
harkwell_status run_batch(Loaded & l, const std::vector<const float *> & pcm, const std::vector<int32_t> & n) {
    l.session->batch_results.clear();
    return sv::arch.run_batch(l.session, pcm.data(), n.data(), static_cast<int32_t>(pcm.size()), nullptr);
}

// Looks for the padding mask by name in the graph the last batch left in the session. Call it
// before release_scratch, or there is no graph to look at.
bool has_masks(const Loaded & l) {
    return l.session->compute_ctx != nullptr && ggml_get_tensor(l.session->compute_ctx, "batch.attn_pad_mask") != nullptr;
}

TEST(SenseVoiceBatch, EqualAndUnequalLengthsEqualSerialRuns) {
    const std::vector<float> a = audio("audio_a.f32"), b = audio("audio_b.f32");
    const auto na = static_cast<int32_t>(a.size()), nb = static_cast<int32_t>(b.size());
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    auto & s = session_of(l);
    ASSERT_EQ(run(l, a), HARKWELL_OK);
    const auto ids_a = s.ids;
    const std::string text_a = harkwell_full_text(l.session);
    ASSERT_EQ(run(l, b), HARKWELL_OK);
    const auto ids_b = s.ids;
    EXPECT_EQ(ids_b, golden(kFamily)["ids_b"].get<std::vector<int32_t>>());

    ASSERT_EQ(run_batch(l, {a.data(), a.data()}, {na, na}), HARKWELL_OK);
    EXPECT_FALSE(has_masks(l)) << "equal lengths need no masks";
    l.session->release_scratch();
    ASSERT_EQ(s.batch_results.size(), 2u);
    for (const auto & r : s.batch_results) {
        EXPECT_EQ(r.status, HARKWELL_OK);
        EXPECT_EQ(r.full_text, text_a);
        EXPECT_EQ(r.tokens.size(), ids_a.size());
    }

    // The longer clip stands in the middle, so padding is needed on both sides of it, and a result
    // stored in order of length would land on the wrong item.
    ASSERT_EQ(run_batch(l, {b.data(), a.data(), b.data()}, {nb, na, nb}), HARKWELL_OK);
    EXPECT_TRUE(has_masks(l));
    l.session->release_scratch();
    ASSERT_EQ(s.batch_results.size(), 3u);
    const std::vector<std::vector<int32_t>> want = {ids_b, ids_a, ids_b};
    for (size_t i = 0; i < 3; ++i) {
        std::vector<int32_t> got;
        for (const auto & t : s.batch_results[i].tokens) got.push_back(t.id);
        EXPECT_EQ(got, want[i]) << i;
    }
    EXPECT_EQ(s.batch_results[1].full_text, text_a);
    // 900 ms is this clip's own length; the end must not stretch to the 1300 ms it was padded to.
    EXPECT_EQ(s.batch_results[0].segments.at(0).t1_ms, 900);
}

// However a batch is split into padded graphs (each item apart, the equal ones together, all in one, groups in
// any order), every item gets its serial run's tokens and text.
TEST(SenseVoiceBatch, AnySplitIntoGraphsEqualsSerialRuns) {
    const std::vector<float> a = audio("audio_a.f32"), b = audio("audio_b.f32");
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    auto & s = session_of(l);
    std::vector<std::vector<int32_t>> want;
    std::vector<std::string> text;
    // Serial runs in batch order, each copied out at once because the next run replaces the
    // session's result.
    for (const auto * x : {&b, &a, &b}) {
        ASSERT_EQ(run(l, *x), HARKWELL_OK);
        want.push_back(s.ids);
        text.emplace_back(harkwell_full_text(l.session));
    }
    const std::vector<const float *> pcm{b.data(), a.data(), b.data()};
    const std::vector<int32_t> counts{static_cast<int32_t>(b.size()), static_cast<int32_t>(a.size()),
                                      static_cast<int32_t>(b.size())};
    using Groups = std::vector<std::vector<int>>;
    for (const int lanes : {1, 3}) {
        // The group {2, 0} lists its items backwards: results must go to the item's index, not to
        // its place in the group.
        for (const Groups & split : {Groups{{0}, {1}, {2}}, Groups{{0, 2}, {1}}, Groups{{1}, {2, 0}}, Groups{{0, 1, 2}}}) {
            s.batch_results.clear();
            // The callback returns the fixed split in place of a computed plan. Each split has to
            // name every item exactly once, or an item would be left without a result.
            ASSERT_EQ(sv::run_batch_planned(l.session, pcm.data(), counts.data(), 3, nullptr,
                                            [&](const std::vector<int> &) { return split; }, lanes),
                      HARKWELL_OK);
            l.session->release_scratch();
            ASSERT_EQ(s.batch_results.size(), 3u);
            for (size_t i = 0; i < 3; ++i) {
                std::vector<int32_t> got;
                for (const auto & t : s.batch_results[i].tokens) got.push_back(t.id);
                EXPECT_EQ(got, want[i]) << "item " << i << " of split " << split.size();
                EXPECT_EQ(s.batch_results[i].full_text, text[i]) << "item " << i << " of split " << split.size();
            }
        }
    }
}

TEST(SenseVoiceBatch, NullUtteranceRunsEveryOneSerially) {
    const std::vector<float> a = audio("audio_a.f32");
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    auto & s = session_of(l);
    // The call succeeds as a whole while the null item and the 300-sample item each carry their
    // own error. The good item before them keeps its full transcript.
    ASSERT_EQ(run_batch(l, {a.data(), nullptr, a.data()}, {static_cast<int32_t>(a.size()), 100, 300}), HARKWELL_OK);
    l.session->release_scratch();
    ASSERT_EQ(s.batch_results.size(), 3u);
    EXPECT_EQ(s.batch_results[0].status, HARKWELL_OK);
    EXPECT_EQ(s.batch_results[0].full_text, golden(kFamily)["full_text"].get<std::string>());
    EXPECT_EQ(s.batch_results[1].status, HARKWELL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s.batch_results[2].status, HARKWELL_ERR_INVALID_ARGUMENT) << "shorter than one frame";

    // An abort differs from a bad item: it ends the whole batch with its own status, and no result
    // is kept, not even for the valid first clip.
    l.session->abort_callback = [](void *) { return true; };
    EXPECT_EQ(run_batch(l, {a.data(), nullptr}, {static_cast<int32_t>(a.size()), 0}), HARKWELL_ERR_ABORTED);
    EXPECT_TRUE(s.aborted);
    EXPECT_TRUE(s.batch_results.empty());
}

TEST(SenseVoiceBinding, TranscriptThroughHarkwellCpp) {
    const auto g = golden(kFamily);
    auto model = harkwell_cpp::model::Model::load(tiny_model(), HARKWELL_BACKEND_CPU);
    // On failure the message prints the error's text; the value may be used only after this
    // assertion.
    ASSERT_TRUE(model.has_value()) << model.error().text();
    EXPECT_EQ(model->arch(), "sensevoice");
    auto session = model->session();
    ASSERT_TRUE(session.has_value()) << session.error().text();
    harkwell_cpp::session::RunOptions options;
    const std::vector<float> a = audio("audio_a.f32");
    auto t = session->run(a, options);
    ASSERT_TRUE(t.has_value()) << t.error().text();
    EXPECT_EQ(t->full_text, g["full_text"].get<std::string>());
    EXPECT_EQ(t->tokens.size(), g["ids_auto"].size());
}

}  // namespace
}  // namespace harkwell::family_test::sensevoice_test
