// Canary on the kit's tiny model: load and every refusal of a damaged file, the size formulas, the prompt
// tables of both formats, the encoder and prompt log-probabilities against torch, the torch greedy ids on both
// decoding loops and the length limits (batches: encdec_batch_test.cpp).
#include <gtest/gtest.h>

#include <functional>

#include "encdec_fixture.h"
#include "family_fixture.h"
#include "family_helpers.h"
#include "ggml-backend.h"
#include "harkwell_cpp/model.h"
#include "harkwell_cpp/session.h"
#include "models/canary/canary.h"
#include "support/gguf_edit.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"

namespace harkwell::family_test::canary_test {
namespace {

namespace cn = harkwell::canary;
using harkwell::testing::GgufEdit;
using harkwell::testing::LogCapture;

const std::string kFamily = "canary";
// Prefix of the model's own keys. The edits below also touch keys outside it, such as
// "stt.frontend.n_fft" and "tokenizer.ggml.eos_token_id", and those are spelled out in full.
const std::string kKey = "stt.canary.";

std::string tiny_model() { return kit_dir(kFamily) + "/tiny_f32.gguf"; }
std::vector<float> audio(const char * name) { return f32_file(kit_dir(kFamily) + "/" + name); }

// Called as edited(name, edit): applies the edit to the tiny model and returns the path of the
// result, which is then loaded like any other model file.
const EditedModels edited{tiny_model, "canary_"};

// The casts here and in session_of are unchecked, so both may only be used on a Loaded whose
// status is HARKWELL_OK. The tests below assert that status first, which ends the test before a
// missing model or session is dereferenced.
const cn::CanaryModel & model_of(const Loaded & l) { return static_cast<const cn::CanaryModel &>(*l.model); }
cn::CanarySession & session_of(const Loaded & l) { return static_cast<cn::CanarySession &>(*l.session); }

// Reference token ids as the session is expected to report them. The golden list ends with the end
// token while the session's ids leave it out, so the last entry is dropped before comparing.
std::vector<int32_t> golden_ids() {
    std::vector<int32_t> ids = golden(kFamily)["ids"].get<std::vector<int32_t>>();
    ids.pop_back();  // the end token
    return ids;
}

TEST(CanaryLoad, TinyModelLoadsWithItsCapabilitiesAndTables) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    EXPECT_EQ(m.variant, "canary-test");
    EXPECT_TRUE(m.caps.translate);
    EXPECT_EQ(m.caps.max_audio_ms, 400000);
    // Compares with the full mask instead of testing for non-zero, because 24 is the two bits 8
    // and 16 and both must be set.
    EXPECT_EQ(m.features & 24u, 24u);
    // "fr" is listed by general.languages but has no id key: dropped; "en" is listed twice, kept once.
    EXPECT_EQ(m.hp.lang_codes, (std::vector<std::string>{"en", "de"}));
    EXPECT_EQ(m.hp.eos_token_id, golden(kFamily)["eos_id"].get<int>());
    EXPECT_TRUE(m.hp.use_bias);
    EXPECT_TRUE(m.hp.encoder_decoder_proj);
}

TEST(CanaryLoad, SizeFormulas) {
    struct Case {
        int n, factor, t;
    };
    // At factor 8 the expected values equal n / 8 rounded up: 16 gives 2 and 17 gives 3. That is
    // not the rule for every factor, since 10 with factor 3 gives 3 where rounding up would give
    // 4, so a plain ceiling division would fail here. A factor of 0 must give 0 instead of
    // dividing by zero.
    for (const Case c : {Case{0, 8, 0}, Case{1, 8, 1}, Case{8, 8, 1}, Case{9, 8, 2}, Case{16, 8, 2}, Case{17, 8, 3},
                         Case{10, 1, 10}, Case{10, 3, 3}, Case{5, 0, 0}})
        EXPECT_EQ(cn::canary_predict_t_enc(c.n, c.factor), c.t) << c.n << "/" << c.factor;
    cn::CanaryHParams hp;
    hp.subsampling_factor = 8;
    hp.hop_length = 160;
    hp.sample_rate = 16000;
    // Without a position limit set, the maximum length comes out as 0.
    EXPECT_EQ(cn::canary_max_audio_ms(hp), 0);
    hp.pos_emb_max_len = 5000;
    // 5000 encoder frames * 8 * 160 are 6,400,000 samples, which at 16000 Hz last 400 s, or 400000
    // ms. Multiplying by 1000 before dividing would reach 6.4e9, more than a 32-bit int holds, so
    // the order or width of the arithmetic matters.
    EXPECT_EQ(cn::canary_max_audio_ms(hp), 400000);
}

// One damaged file. The name serves both for the edited model and as the suffix of the test, so it
// must be unique and hold only letters, digits and underscores. The message is matched as a part
// of the log, so an entry may stop early, as layers_past_file does at "exceeds the".
struct Refusal {
    const char * name;
    std::function<void(GgufEdit &)> edit;
    const char * message;
};

class CanaryRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(CanaryRefusal, DamagedFileIsRefusedWithItsMessage) {
    const Refusal & r = GetParam();
    const std::string path = edited(r.name, r.edit);
    // Capture starts after the file is written and before the load, so the log searched below is
    // that of the load itself.
    LogCapture log;
    harkwell_model * m = nullptr;
    EXPECT_EQ(harkwell_model_load_file(path.c_str(), nullptr, &m), HARKWELL_ERR_GGUF_LOAD) << r.name;
    // A refused load must leave the caller's handle null, so there is nothing to free.
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.has(r.message)) << r.name << "\n" << log.dump();
}

// The messages carry sizes of the tiny model: 40 tokens, encoder width 16, decoder width 24, n_fft
// 512. A kit with other sizes needs new texts here. Several edits sit right at a limit: language
// id 40 is the first one past ids 0 to 39, vocab_size 41 is one more than the tokenizer has, and
// the embedding is one row short at 39. An n_fft of 0 and one of 400 hit different checks, the
// first for being positive and the second for being a power of 2.
INSTANTIATE_TEST_SUITE_P(
    Load, CanaryRefusal,
    ::testing::Values(
        Refusal{"no_sot", [](GgufEdit & e) { e.remove(kKey + "special.startoftranscript_id"); },
                "canary: required special-token KV missing: stt.canary.special.startoftranscript_id"},
        Refusal{"pnc_string", [](GgufEdit & e) { e.str(kKey + "special.pnc_id", "7"); },
                "canary: optional special-token KV stt.canary.special.pnc_id has wrong type"},
        Refusal{"special_past_vocab", [](GgufEdit & e) { e.i32(kKey + "special.pnc_id", 4000); },
                "canary: special-token id 4000 outside the vocabulary (40)"},
        Refusal{"special_negative", [](GgufEdit & e) { e.i32(kKey + "special.pad_id", -5); },
                "canary: special-token id -5 outside the vocabulary (40)"},
        Refusal{"lang_past_vocab", [](GgufEdit & e) { e.i32(kKey + "special.lang.de_id", 40); },
                "canary: language id 40 of \"de\" outside the vocabulary (40)"},
        Refusal{"lang_string", [](GgufEdit & e) { e.str(kKey + "special.lang.en_id", "13"); },
                "canary: stt.canary.special.lang.en_id wrong type"},
        Refusal{"no_projection", [](GgufEdit & e) { e.boolean(kKey + "decoder.encoder_decoder_proj", false); },
                "canary: encoder d_model (16) != decoder d_model (24) without encoder_decoder_proj"},
        Refusal{"n_fft_zero", [](GgufEdit & e) { e.u32("stt.frontend.n_fft", 0); },
                "canary: frontend dimensions must be positive"},
        Refusal{"n_fft_400", [](GgufEdit & e) { e.u32("stt.frontend.n_fft", 400); },
                "canary: frontend n_fft (400) must be a power of 2"},
        Refusal{"window_past_fft", [](GgufEdit & e) { e.u32("stt.frontend.win_length", 1024); },
                "canary: frontend win_length (1024) > n_fft (512)"},
        Refusal{"band", [](GgufEdit & e) { e.f32("stt.frontend.f_min", 8000.0f); },
                "canary: frontend mel band invalid"},
        Refusal{"pad_mode", [](GgufEdit & e) { e.str("stt.frontend.pad_mode", "edge"); },
                "canary: unsupported frontend pad_mode \"edge\""},
        Refusal{"format", [](GgufEdit & e) { e.str(kKey + "tokenizer.prompt_format", "canary3"); },
                "canary: unsupported prompt_format \"canary3\" (only \"canary\" and \"canary2\")"},
        Refusal{"activation", [](GgufEdit & e) { e.str(kKey + "decoder.activation", "gelu"); },
                "canary: unsupported decoder activation \"gelu\""},
        Refusal{"heads", [](GgufEdit & e) { e.u32(kKey + "encoder.n_heads", 5); },
                "canary: encoder d_model (16) not divisible by n_heads (5)"},
        Refusal{"zero_positions", [](GgufEdit & e) { e.u32(kKey + "decoder.max_position", 0); },
                "canary: decoder hparams must be positive"},
        Refusal{"vocab", [](GgufEdit & e) { e.u32(kKey + "decoder.vocab_size", 41); },
                "canary: tokenizer vocab (40) != stt.canary.decoder.vocab_size (41)"},
        Refusal{"layers_past_file", [](GgufEdit & e) { e.u32(kKey + "decoder.n_layers", 100000000u); },
                "canary: n_layers (encoder 2, decoder 100000000) exceeds the"},
        Refusal{"missing_tensor", [](GgufEdit & e) { e.drop("dec.layer.1.cross_attn.v.weight"); },
                "canary: missing tensor \"dec.layer.1.cross_attn.v.weight\""},
        Refusal{"embedding_shape", [](GgufEdit & e) { e.replace("dec.embed.token.weight", GGML_TYPE_F32, {24, 39}); },
                "canary: dec.embed.token.weight shape [24,39] expected [24,40]"},
        Refusal{"no_format", [](GgufEdit & e) { e.remove(kKey + "tokenizer.prompt_format"); },
                "stt.canary.tokenizer.prompt_format"}),
    [](const auto & info) { return std::string(info.param.name); });

TEST(CanaryPrompt, BothFormatsAndTheirRefusals) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    // A copy, so that ids can be removed and flags switched below without touching the loaded
    // model. The builders read these values from hp, which is why it is passed beside m.
    cn::CanaryHParams hp = m.hp;
    const int sot = hp.startoftranscript_id, en = cn::find_language_id(hp, "en"), de = cn::find_language_id(hp, "de");
    ASSERT_GE(en, 0);
    ASSERT_GE(de, 0);
    // Language lookup is case-sensitive, and an unknown code or a null pointer gives -1 instead of
    // failing.
    EXPECT_EQ(cn::find_language_id(hp, "EN"), -1);
    EXPECT_EQ(cn::find_language_id(hp, "fr"), -1);
    EXPECT_EQ(cn::find_language_id(hp, nullptr), -1);
    using V = std::vector<int32_t>;
    const int tr = hp.transcribe_id, tl = hp.translate_id, pnc = hp.pnc_id, nopnc = hp.nopnc_id;
    // Slot order is start, source, task, target, punctuation. The task slot does not follow the
    // task name alone: the next line asks for "asr" from en to de and still gets the translate
    // token, because the languages differ. With equal languages the name decides.
    EXPECT_EQ(cn::build_prompt_canary(hp, en, en, "asr", true), (V{sot, en, tr, en, pnc}));
    EXPECT_EQ(cn::build_prompt_canary(hp, en, de, "asr", false), (V{sot, en, tl, de, nopnc}));
    EXPECT_EQ(cn::build_prompt_canary(hp, en, en, "translate", true), (V{sot, en, tl, en, pnc}));
    // One missing id empties the whole prompt. A shortened prompt would shift the later slots and
    // be misread by the decoder.
    EXPECT_EQ(cn::build_prompt_canary(hp, -1, en, "asr", true), V{});
    // The emotion token has no field of its own in this test's hparams use. It is looked up by its
    // text in the tokenizer, so the vocabulary must contain exactly this piece.
    const int ctx = hp.startofcontext_id, emo = m.tok.find("<|emo:undefined|>");
    // The canary2 order starts with the context token and has no task slot: the source and target
    // languages alone express a translation, here en to de even under "asr".
    const V two{ctx, sot, emo, en, de, pnc, hp.noitn_id, hp.notimestamp_id, hp.nodiarize_id};
    EXPECT_EQ(cn::build_prompt_canary2(m, hp, en, de, "asr", true), two);
    hp.single_sp = true;
    // With single_sp set, the word-start piece U+2581 goes in front and the rest of the prompt
    // stays the same.
    V with_sp{m.tok.find("\u2581")};
    with_sp.insert(with_sp.end(), two.begin(), two.end());
    EXPECT_EQ(cn::build_prompt_canary2(m, hp, en, de, "asr", true), with_sp);
    hp.startofcontext_id = -1;
    EXPECT_EQ(cn::build_prompt_canary2(m, hp, en, de, "asr", true), V{});
    // Starts again from the model's values, undoing both single_sp and the removed context id, so
    // that the next refusal has a single cause.
    hp = m.hp;
    hp.nopnc_id = -1;
    // Only the token the request needs has to exist: nopnc_id is read because punctuation is off
    // here.
    EXPECT_EQ(cn::build_prompt_canary(hp, en, en, "asr", false), V{});
    EXPECT_TRUE(cn::translation_pair_allowed(hp, "en", "de"));
    EXPECT_FALSE(cn::translation_pair_allowed(hp, "de", "de"));
    // An empty pair list means no restriction, so de to de, refused two lines above, is now
    // allowed.
    hp.translation_pairs.clear();
    EXPECT_TRUE(cn::translation_pair_allowed(hp, "de", "de"));

    // Requests resolved from run parameters.
    struct Case {
        const char * name;
        const char * language;
        const char * target;
        int32_t task, pnc;
        harkwell_status status;
        V prompt;
    };
    // The integer pnc of the run parameters is a mode, not a yes or no: 0 yields the pnc token and
    // 1 the nopnc token, as the first two rows show. The translate_to_self row fails on the pair
    // table, while the fr and EN rows fail because the code has no id.
    const Case cases[] = {
        {"default", nullptr, nullptr, 0, 0, HARKWELL_OK, V{sot, en, tr, en, pnc}},
        {"translate", "en", "de", 1, 1, HARKWELL_OK, V{sot, en, tl, de, nopnc}},
        {"translate_to_self", "de", nullptr, 1, 0, HARKWELL_ERR_UNSUPPORTED_LANGUAGE, V{}},
        {"code_without_id", "fr", nullptr, 0, 0, HARKWELL_ERR_UNSUPPORTED_LANGUAGE, V{}},
        {"upper_case", "EN", nullptr, 0, 0, HARKWELL_ERR_UNSUPPORTED_LANGUAGE, V{}},
        {"target_without_id", "en", "fr", 1, 0, HARKWELL_ERR_UNSUPPORTED_LANGUAGE, V{}},
    };
    for (const Case & c : cases) {
        harkwell_run_params p;
        harkwell_run_params_init(&p);
        p.language = c.language;
        p.target_language = c.target;
        p.task = c.task;
        p.pnc = c.pnc;
        V out;
        // The "default" row passes null in place of the parameters, so it checks that null behaves
        // as an en to en transcription. The name is turned into a std::string because comparing
        // two char pointers would compare addresses.
        EXPECT_EQ(cn::resolve_prompt(m, c.name == std::string("default") ? nullptr : &p, out, false), c.status)
            << c.name;
        // The prompt is compared only on success; what out holds after a refusal is not part of
        // the check.
        if (c.status == HARKWELL_OK) {
            EXPECT_EQ(out, c.prompt) << c.name;
        }
    }
}

TEST(CanaryGraphs, EncoderAndPromptMatchTorch) {
    // A second model with the matrices picked by f16_matrix stored as F16, so the comparison with
    // torch covers both weight types.
    const std::string f16 =
        edited("f16", [](GgufEdit & e) { e.retype_if(encdec_fixture::f16_matrix, GGML_TYPE_F16); });
    encdec_fixture::expect_encoder_and_prompt<cn::CanaryModel>(kFamily, tiny_model(), f16, audio("audio_a.f32"),
                                                                false);
}

TEST(CanaryGraphs, BuilderRefusals) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    // The decoder builders below work on the session's key/value cache, so one run has to come
    // first to leave a cache of known size behind.
    ASSERT_EQ(run(l, audio("audio_a.f32")), HARKWELL_OK);
    const auto & m = model_of(l);
    auto & s = session_of(l);
    // no_alloc is true: the 4 MiB hold only tensor and graph descriptions. Graphs are built and
    // inspected here, never computed.
    ggml_context * ctx = ggml_init({4u << 20, nullptr, true});
    LogCapture log;
    EXPECT_EQ(cn::build_encoder_graph(ctx, m, 0, GGML_TYPE_COUNT, true).graph, nullptr);
    EXPECT_TRUE(log.has("canary encoder: invalid arg")) << log.dump();
    // The first two numbers are the new tokens and those already cached. One more token on a full
    // cache needs n_ctx + 1 positions, so no graph is built.
    EXPECT_EQ(cn::build_decoder_graph_kv(ctx, m.w, m.hp, s.kv, {1, s.kv.n_ctx, 5, true, true}).graph, nullptr);
    const cn::DecoderGraph one = cn::build_decoder_graph_kv(ctx, m.w, m.hp, s.kv, {1, 3, 5, true, true});
    EXPECT_NE(one.graph, nullptr);
    // A single new token may attend to everything cached before it, so no causal mask is needed.
    EXPECT_EQ(one.causal_mask_in, nullptr);
    const cn::DecoderGraph three = cn::build_decoder_graph_kv(ctx, m.w, m.hp, s.kv, {3, 5, 5, true, true});
    ASSERT_NE(three.causal_mask_in, nullptr);
    // The mask spans every visible position by every new token: 5 cached + 3 new = 8 columns, and
    // 3 rows.
    EXPECT_EQ(three.causal_mask_in->ne[0], 8);
    EXPECT_EQ(three.causal_mask_in->ne[1], 3);
    // The limit is inclusive: a step graph over all 64 cache positions is built, and one over 65
    // is refused.
    EXPECT_NE(cn::build_step_graph(ctx, m.w, m.hp, s.kv, s.kv.n_ctx, 5, true).graph, nullptr);
    EXPECT_EQ(cn::build_step_graph(ctx, m.w, m.hp, s.kv, s.kv.n_ctx + 1, 5, true).graph, nullptr);
    EXPECT_TRUE(log.has("canary step: max_n_kv=65 exceeds kv_cache.n_ctx=64")) << log.dump();
    // The last field turns flash attention off, which the batched step graph does not support.
    EXPECT_EQ(cn::build_step_graph_batched(ctx, m.w, m.hp, s.kv, {16, 5, 1, false}).graph, nullptr);
    EXPECT_TRUE(log.has("canary step(batched): requires flash path")) << log.dump();
    ggml_free(ctx);
}

TEST(CanaryRun, BothLoopsGiveTheTorchGreedyIds) {
    const auto g = golden(kFamily);
    for (bool step_graph : {false, true}) {
        for (bool flash : {true, false}) {
            // Loaded anew for each of the four combinations, so that the switches are set before
            // the session's first run and no cache or graph carries over.
            Loaded l(tiny_model());
            ASSERT_EQ(l.status, HARKWELL_OK);
            auto & s = session_of(l);
            s.force_step_graph = step_graph;
            s.flash_decoder = flash;
            ASSERT_EQ(run(l, audio("audio_a.f32")), HARKWELL_OK) << step_graph << flash;
            EXPECT_EQ(s.ids, golden_ids()) << step_graph << flash;
            EXPECT_EQ(std::string(harkwell_full_text(l.session)), g["text"].get<std::string>());
            // Control tokens stay in the raw text only (the first id is the word-start piece).
            EXPECT_EQ(s.raw_text.substr(0, 1), " ");
        }
    }
}

TEST(CanaryRun, LengthLimits) {
    const std::vector<float> a = audio("audio_a.f32");
    // The log text below has the numbers 17 and 16 written out, so it holds only while the golden
    // t_enc is 17. The context of 6 follows from the five-token default prompt (start, en,
    // transcribe, en, pnc) plus one generated token.
    const int t_enc = golden(kFamily)["t_enc"].get<int>();
    // Positions that just fit, a frame short, and a context one token past the prompt: one token, cut (the first
    // choice is no end token).
    encdec_fixture::expect_length_limits(
        {edited("fits", [&](GgufEdit & e) { e.u32(kKey + "encoder.pos_emb_max_len", t_enc); }),
         edited("too_long", [&](GgufEdit & e) { e.u32(kKey + "encoder.pos_emb_max_len", t_enc - 1); }), tiny_model(),
         6, "canary run: input too long — 17 encoder frames exceed the 16", ""},
        a, golden_ids()[0]);
    // A language without an id is refused after the encoder pass.
    Loaded l(tiny_model());
    harkwell_run_params p;
    harkwell_run_params_init(&p);
    p.language = "fr";
    LogCapture log;
    EXPECT_EQ(run(l, a, &p), HARKWELL_ERR_UNSUPPORTED_LANGUAGE);
    // The count of 2 is that of en and de, the languages left after loading has dropped fr.
    EXPECT_TRUE(log.has("canary run: source language 'fr' has no token id (model supports 2 langs)")) << log.dump();
}

TEST(CanaryRun, EndTokenFirstAbortAndCacheReuse) {
    const std::vector<float> a = audio("audio_a.f32"), b = audio("audio_b.f32");
    {
        // The first choice is the end token: no result, status 0, decode time kept.
        const auto first = static_cast<uint32_t>(golden_ids()[0]);
        // The token that greedy decoding picks first is declared to be the end token. Both the
        // tokenizer's key and the model's own key are changed so that they agree on it.
        Loaded l(edited("eos_first", [&](GgufEdit & e) {
            e.u32("tokenizer.ggml.eos_token_id", first);
            e.i32(kKey + "special.endoftext_id", static_cast<int32_t>(first));
        }));
        ASSERT_EQ(l.status, HARKWELL_OK);
        EXPECT_EQ(run(l, a), HARKWELL_OK);
        EXPECT_FALSE(l.session->has_result);
        // The decoder did run one prompt pass before it met the end token, so its time must be
        // above zero even though there is no result.
        EXPECT_GT(l.session->decode_us, 0);
    }
    // Abort after two decoding steps: 13 with the tokens decoded so far as the text.
    for (bool step_graph : {false, true})
        encdec_fixture::expect_abort_keeps_three(tiny_model(), a, golden_ids(), step_graph);
    // The cache is kept for the same encoder length and remade for another.
    encdec_fixture::expect_cache_reuse(tiny_model(), a, b, golden_ids());
}

TEST(CanaryBinding, TranscriptThroughHarkwellCpp) {
    // Expects the same golden text as the C interface gives in BothLoopsGiveTheTorchGreedyIds, so
    // the two interfaces must agree.
    encdec_fixture::expect_binding_transcript(tiny_model(), "canary", audio("audio_a.f32"),
                                              golden(kFamily)["text"].get<std::string>());
}

}  // namespace
}  // namespace harkwell::family_test::canary_test
