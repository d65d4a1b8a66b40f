// Cohere on the kit's tiny model: load through the family's own entry and the exported one, every refusal of a
// damaged file, the Q-bias fusion, the size formulas, caches, the encoder and prompt log-probabilities against
// torch, the prompt table, the torch greedy ids on both decoding loops, the length limits and a failing step (batches:
// encdec_batch_test.cpp).
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "core/loader.h"
#include "core/session_scratch.h"
#include "encdec_fixture.h"
#include "family_fixture.h"
#include "family_helpers.h"
#include "ggml-backend.h"
#include "harkwell_cpp/model.h"
#include "harkwell_cpp/session.h"
#include "models/cohere/cohere.h"
#include "support/gguf_edit.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"

namespace harkwell::family_test::cohere_test {
namespace {

namespace ch = harkwell::cohere;
using harkwell::testing::GgufEdit;
using harkwell::testing::LogCapture;

const std::string kFamily = "cohere";
// Prefix of the family's own GGUF keys. The frontend and tokenizer keys edited below do not stand
// under it and are written out in full.
const std::string kKey = "stt.cohere.";

std::string tiny_model() { return kit_dir(kFamily) + "/tiny_f32.gguf"; }
std::vector<float> audio(const char * name) { return f32_file(kit_dir(kFamily) + "/" + name); }

// Called as edited(name, edit), this gives the path of a changed copy of the tiny model. Objects
// at namespace scope are initialised from top to bottom, so kFamily, which tiny_model() reads, has
// to stay above it.
const EditedModels edited{tiny_model, "cohere_"};

// Owns a model loaded without a session. The pointer is set only when status is HARKWELL_OK, so
// check status before get(), which dereferences it and casts without a check.
struct Model {
    harkwell_status status = HARKWELL_OK;
    std::unique_ptr<harkwell_model> model;
    const ch::CohereModel & get() const { return static_cast<const ch::CohereModel &>(*model); }
};

// Drives the family's load entry directly, without the exported API. The loader is destroyed on
// return while the model lives on, so everything the tests do with the model happens without the
// loader.
Model load(const std::string & path) {
    Model out;
    Loader loader;
    if (out.status = loader.open(path.c_str()); out.status != HARKWELL_OK) return out;
    harkwell_model * m = nullptr;
    out.status = ch::arch.load(loader, nullptr, &m);
    // Ownership is taken before the status is looked at, so a model handed out along with an error
    // is still deleted. A null pointer does no harm here.
    out.model.reset(m);
    if (out.status != HARKWELL_OK) out.model.reset();
    return out;
}

TEST(CohereLoad, TinyModelLoadsWithDefaultsAndFusedQBias) {
    LogCapture log;
    const Model l = load(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK) << log.dump();
    const ch::CohereModel & m = l.get();
    EXPECT_EQ(m.variant, "cohere-asr");
    EXPECT_TRUE(m.hp.use_bias && m.hp.log_softmax && m.hp.tied_weights);
    EXPECT_EQ(m.hp.pad_mode, "constant");
    EXPECT_EQ(m.hp.vocab_size, 35);
    EXPECT_EQ(m.hp.eos_token_id, 1);
    EXPECT_EQ(m.caps.max_audio_ms, 400000);
    EXPECT_FALSE(m.caps.translate);
    // The count is per encoder block, and the tiny model has two. Fusing works because (Wx + b) +
    // u equals Wx + (b + u): the query bias b can move into the position biases pos_u and pos_v.
    EXPECT_EQ(m.q_bias_fused, 2u);
    // Once b is part of pos_u and pos_v, the block must no longer offer it, or adding it to the
    // query as well would count it twice.
    for (const auto & b : m.w.blocks) EXPECT_EQ(b.view.linear_q_b, nullptr);
    EXPECT_TRUE(log.has("cohere: fused Q bias into pos_u/pos_v for 2 encoder blocks")) << log.dump();

    harkwell_session_params p;
    harkwell_session_params_init(&p);
    harkwell_session * s = nullptr;
    ASSERT_EQ(ch::arch.init_context(l.model.get(), &p, &s), HARKWELL_OK);
    // Declared after the model, so it is destroyed first: the session goes before the model it was
    // created from.
    std::unique_ptr<harkwell_session> session(s);
    auto & cs = static_cast<ch::CohereSession &>(*s);
    // Allocates the session's own cache with everything fixed but the element type, so that the
    // buffer sizes of two types can be compared.
    const auto init_kv = [&](ggml_type type) {
        return harkwell::encdec::kv_init(cs.kv, m.backend,
                                         {.n_ctx = 16, .n_enc = 5, .width = 24, .n_layers = 2, .type = type}, "cohere");
    };
    EXPECT_TRUE(init_kv(GGML_TYPE_F32));
    const size_t f32 = ggml_backend_buffer_get_size(cs.kv.buffer);
    cs.kv.free();
    EXPECT_TRUE(init_kv(GGML_TYPE_F16));
    // With equal dimensions, 2-byte F16 elements need exactly half the bytes of 4-byte F32 ones.
    EXPECT_EQ(ggml_backend_buffer_get_size(cs.kv.buffer) * 2, f32);
    cs.kv.free();
    // The second call checks that freeing an already empty cache is allowed.
    cs.kv.free();
    // Only a plain float type worked above; a quantised one is refused and must leave no buffer
    // behind.
    EXPECT_FALSE(init_kv(GGML_TYPE_Q8_0));
    EXPECT_EQ(cs.kv.buffer, nullptr);

    // A model of another family is refused.
    Loaded other(kit_dir("canary") + "/tiny_f32.gguf");
    ASSERT_EQ(other.status, HARKWELL_OK);
    harkwell_session * none = nullptr;
    EXPECT_EQ(ch::arch.init_context(other.model, &p, &none), HARKWELL_ERR_INVALID_ARGUMENT);
}

TEST(CohereLoad, SizeFormulas) {
    struct Case {
        int n, factor, t;
    };
    // For factor 8 a started group of frames counts as a whole one: 8 frames give 1, 9 give 2, 17
    // give 3. This is not a plain ceiling for every factor, as 10 frames over 3 give 3, not 4.
    for (const Case c : {Case{0, 8, 0}, Case{1, 8, 1}, Case{8, 8, 1}, Case{9, 8, 2}, Case{16, 8, 2}, Case{17, 8, 3},
                         Case{10, 1, 10}, Case{10, 3, 3}})
        EXPECT_EQ(ch::cohere_predict_t_enc(c.n, c.factor), c.t) << c.n << "/" << c.factor;
    ch::CohereHParams hp;
    hp.subsampling_factor = 8;
    hp.hop_length = 160;
    hp.sample_rate = 16000;
    // With pos_emb_max_len still at its default there is no length to derive, and the result is 0.
    EXPECT_EQ(ch::cohere_max_audio_ms(hp), 0);
    hp.pos_emb_max_len = 5000;
    // One encoder frame covers 8 * 160 = 1280 samples, which is 80 ms at 16000 Hz; 5000 positions
    // of 80 ms make 400000 ms.
    EXPECT_EQ(ch::cohere_max_audio_ms(hp), 400000);
}

// One way to damage the file. The name serves both as the edited file's name and as the test's
// name, so it must be unique and made of letters, digits and underscores. The message may be just
// a part of the logged line.
struct Refusal {
    const char * name;
    std::function<void(GgufEdit &)> edit;
    const char * message;
};

class CohereRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(CohereRefusal, DamagedFileIsRefusedWithItsMessage) {
    const Refusal & r = GetParam();
    // Each case makes one edit to a file that otherwise loads, so the refusal can be put down to
    // that edit. The status is the same for all cases; only the message tells which check fired.
    const std::string path = edited(r.name, r.edit);
    LogCapture log;
    EXPECT_EQ(load(path).status, HARKWELL_ERR_GGUF_LOAD) << r.name;
    EXPECT_TRUE(log.has(r.message)) << r.name << "\n" << log.dump();
}

// Several values sit right on a limit. An f_min of 8000 equals f_max and leaves an empty band;
// start token 35 is one past the last id, 34, of a vocabulary of 35; 24 is not a multiple of 5.
// The replaced embedding keeps its 35 rows, so only its width of 16 is wrong. The huge layer count
// must be caught by comparing it with a bound, before anything is sized by it.
INSTANTIATE_TEST_SUITE_P(
    Load, CohereRefusal,
    ::testing::Values(
        Refusal{"band", [](GgufEdit & e) { e.f32("stt.frontend.f_min", 8000.0f); },
                "cohere: frontend mel band invalid: f_min=8000.000000 f_max=8000.000000"},
        Refusal{"n_fft_400", [](GgufEdit & e) { e.u32("stt.frontend.n_fft", 400); },
                "cohere: frontend n_fft (400) must be a power of 2"},
        Refusal{"n_fft_zero", [](GgufEdit & e) { e.u32("stt.frontend.n_fft", 0); },
                "cohere: frontend dimensions must be positive"},
        Refusal{"pad_mode", [](GgufEdit & e) { e.str("stt.frontend.pad_mode", "edge"); },
                "cohere: unsupported frontend pad_mode \"edge\""},
        Refusal{"no_eos", [](GgufEdit & e) { e.remove("tokenizer.ggml.eos_token_id"); },
                "cohere: GGUF tokenizer has no eos_token_id"},
        Refusal{"start_past_vocab", [](GgufEdit & e) { e.u32(kKey + "decoder_start_token_id", 35); },
                "cohere: eos_token_id (1) or decoder_start_token_id (35) outside the vocabulary (35)"},
        Refusal{"hidden_heads", [](GgufEdit & e) { e.u32(kKey + "decoder.n_heads", 5); },
                "cohere: decoder hidden (24) not divisible by n_heads (5)"},
        Refusal{"activation", [](GgufEdit & e) { e.str(kKey + "decoder.activation", "gelu"); },
                "cohere: unsupported decoder activation \"gelu\""},
        Refusal{"layers_past_file", [](GgufEdit & e) { e.u32(kKey + "encoder.n_layers", 100000000u); },
                "cohere: n_layers (encoder 100000000, decoder 2) exceeds the"},
        Refusal{"embedding_width", [](GgufEdit & e) { e.replace("dec.embed.token.weight", GGML_TYPE_F32, {16, 35}); },
                "cohere: dec.embed.token.weight ne[0]=16, expected 24"},
        Refusal{"no_projection", [](GgufEdit & e) { e.drop("enc_dec_proj.weight"); },
                "cohere: missing tensor \"enc_dec_proj.weight\""}),
    [](const auto & info) { return std::string(info.param.name); });

// The encoder with the Q bias folded into the position biases gives torch's output of the unfused weights.
TEST(CohereGraphs, FusedEncoderMatchesTorch) {
    const Model l = load(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const ch::CohereModel & m = l.get();
    const std::vector<float> pcm = f32_file(kit_dir(kFamily) + "/audio_a.f32");
    std::vector<float> mel;
    int n_mels = 0, n_frames = 0;
    ASSERT_EQ(m.mel->compute(pcm.data(), static_cast<int>(pcm.size()), mel, n_mels, n_frames, 0), 0);
    // The last field is no_alloc: the context holds only tensor and graph descriptions, and the
    // scheduler provides the memory for the data.
    ggml_context * ctx = ggml_init({8u << 20, nullptr, true});
    // The graph is sized by the frame count of the mel just computed. The copy into mel_in below
    // reads as many bytes as that tensor has, so the two must agree.
    const ch::EncoderGraph e = ch::build_encoder_graph(ctx, m, n_frames, GGML_TYPE_F32, true);
    ASSERT_NE(e.graph, nullptr);
    // A copy, because the model is const here and the scheduler's constructor takes a mutable
    // array.
    std::vector<ggml_backend *> backends = m.weights.plan.backends;
    ggml_backend_sched_t sched =
        ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 16384, false, true);
    // Inputs have no memory until the graph is allocated, so this comes before both tensor_set
    // calls.
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, e.graph));
    ggml_backend_tensor_set(e.mel_in, mel.data(), 0, ggml_nbytes(e.mel_in));
    const int64_t P = e.pos_emb_in->ne[1];
    // The second number is the index of the middle row of an odd table length: for P = 33 it is
    // (33 + 1) / 2 - 1 = 16, with 16 rows on either side.
    const std::vector<float> table = fastconformer::rel_pos_table(m.hp.encoder_d_model, {P, (P + 1) / 2 - 1});
    ggml_backend_tensor_set(e.pos_emb_in, table.data(), 0, ggml_nbytes(e.pos_emb_in));
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched, e.graph), GGML_STATUS_SUCCESS);
    std::vector<float> out(static_cast<size_t>(ggml_nelements(e.output)));
    ggml_backend_tensor_get(e.output, out.data(), 0, out.size() * sizeof(float));
    EXPECT_EQ(e.output->ne[1], golden(kFamily)["t_enc"].get<int>());
    EXPECT_LE(rel_error(out, f32_file(kit_dir(kFamily) + "/encoder_out.f32")), 1e-4);
    ggml_backend_sched_free(sched);
    ggml_free(ctx);

    LogCapture log;
    ggml_context * small = ggml_init({1u << 20, nullptr, true});
    EXPECT_EQ(ch::build_encoder_graph(small, m, 0, GGML_TYPE_COUNT, true).graph, nullptr);
    EXPECT_TRUE(log.has("cohere encoder: invalid arg")) << log.dump();
    ggml_free(small);
}

// This cast and the one below are unchecked; they hold only for a Loaded that opened a Cohere
// file.
const ch::CohereModel & model_of(const Loaded & l) { return static_cast<const ch::CohereModel &>(*l.model); }
ch::CohereSession & session_of(const Loaded & l) { return static_cast<ch::CohereSession &>(*l.session); }

// A session's ids stop before the end token, so the reference list drops it too before the two are
// compared.
std::vector<int32_t> golden_ids() {
    std::vector<int32_t> ids = golden(kFamily)["ids"].get<std::vector<int32_t>>();
    ids.pop_back();  // the end token
    return ids;
}

TEST(CoherePrompt, TenPiecesPerLanguageAndTheTexts) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    const std::vector<int32_t> en = golden(kFamily)["prompt"].get<std::vector<int32_t>>();
    struct Case {
        const char * language;
        harkwell_status status;
        std::vector<int32_t> ids;
        const char * missing;
    };
    // No language gives the same prompt as "en". The code is used as written, without lowering its
    // case, so "EN" looks for a piece of its own and fails.
    for (const Case & c : {Case{nullptr, HARKWELL_OK, en, ""}, Case{"en", HARKWELL_OK, en, ""},
                           Case{"de", HARKWELL_ERR_INVALID_ARGUMENT, {}, "<|de|>"},
                           Case{"EN", HARKWELL_ERR_INVALID_ARGUMENT, {}, "<|EN|>"}}) {
        // The leftover 99 shows that build_prompt replaces the list: it is gone on success, and on
        // a refusal the list comes back empty.
        std::vector<int32_t> out{99};
        std::string missing;
        EXPECT_EQ(ch::build_prompt(m, c.language, out, &missing), c.status) << (c.language ? c.language : "null");
        EXPECT_EQ(out, c.ids);
        EXPECT_EQ(missing, c.missing);
    }
    // The full text loses one leading space, the raw text none.
    const int sp = m.tok.find("\u2581"), hello = m.tok.find("\u2581hello");
    const encdec::RunFamily f = ch::run_family(m);
    struct Text {
        std::vector<int32_t> ids;
        const char * raw;
        const char * full;
    };
    // One space is dropped, not all of them: two leading spaces leave one. A trailing space stays.
    for (const Text & t : {Text{{hello}, " hello", "hello"}, Text{{sp, hello}, "  hello", " hello"},
                           Text{{hello, sp}, " hello ", "hello "}}) {
        std::string raw, full;
        f.texts_of(t.ids, nullptr, raw, full);
        EXPECT_EQ(raw, t.raw);
        EXPECT_EQ(full, t.full);
    }
    // The run reports the piece after the encoder pass.
    harkwell_run_params p;
    // Fills in the defaults, so it has to come before the language is set.
    harkwell_run_params_init(&p);
    p.language = "de";
    LogCapture log;
    const std::vector<float> a = audio("audio_a.f32");
    EXPECT_EQ(ch::run(l.session, a.data(), static_cast<int32_t>(a.size()), &p), HARKWELL_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("cohere run: unknown prompt token '<|de|>'")) << log.dump();
    l.session->release_scratch();
}

TEST(CohereGraphs, EncoderAndPromptMatchTorch) {
    const std::string f16 =
        edited("f16", [](GgufEdit & e) { e.retype_if(encdec_fixture::f16_matrix, GGML_TYPE_F16); });
    encdec_fixture::expect_encoder_and_prompt<ch::CohereModel>(kFamily, tiny_model(), f16, audio("audio_a.f32"),
                                                                true);
}

TEST(CohereGraphs, BuilderRefusals) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    // The run comes first because it allocates the session's cache, whose size the builders below
    // are checked against. The graphs here are only built, never computed.
    ASSERT_EQ(run(l, audio("audio_a.f32")), HARKWELL_OK);
    const auto & m = model_of(l);
    auto & s = session_of(l);
    ggml_context * ctx = ggml_init({4u << 20, nullptr, true});
    LogCapture log;
    // The first two numbers are the new tokens and the tokens already cached. One token on top of
    // a full cache would need position n_ctx + 1.
    EXPECT_EQ(ch::build_decoder_graph_kv(ctx, m.w, m.hp, s.kv, {1, s.kv.n_ctx, 5, true, true}).graph, nullptr);
    EXPECT_TRUE(log.has("cohere decoder_kv: invalid arg")) << log.dump();
    const ch::DecoderGraph one = ch::build_decoder_graph_kv(ctx, m.w, m.hp, s.kv, {1, 3, 5, true, true});
    EXPECT_NE(one.graph, nullptr);
    // A single new token may look at everything cached before it, so there is nothing to mask.
    EXPECT_EQ(one.causal_mask_in, nullptr);
    const ch::DecoderGraph three = ch::build_decoder_graph_kv(ctx, m.w, m.hp, s.kv, {3, 5, 5, true, true});
    ASSERT_NE(three.causal_mask_in, nullptr);
    // The mask spans 5 cached plus 3 new positions, with one row for each of the 3 new tokens.
    EXPECT_EQ(three.causal_mask_in->ne[0], 8);
    EXPECT_EQ(three.causal_mask_in->ne[1], 3);
    // The decoder has two blocks, so the taps at 0 and 1 are filled and the next one stays null.
    EXPECT_NE(three.tap_block_out[1], nullptr);
    EXPECT_EQ(three.tap_block_out[2], nullptr);
    // Without log_softmax and argmax the logits are the raw ones; with it, their log-softmax.
    ch::CohereHParams raw_hp = m.hp;
    raw_hp.log_softmax = false;
    const ch::DecoderGraph raw = ch::build_decoder_graph_kv(ctx, m.w, raw_hp, s.kv, {3, 5, 5, false, true});
    // Compares pointers: without log_softmax, both names refer to the same tensor, with no node in
    // between.
    EXPECT_EQ(raw.logits, raw.tap_logits_raw);
    const ch::DecoderGraph soft = ch::build_decoder_graph_kv(ctx, m.w, m.hp, s.kv, {3, 5, 5, false, true});
    EXPECT_NE(soft.logits, soft.tap_logits_raw);
    // The limit is inclusive: all 64 positions of the cache are accepted, 65 are not.
    EXPECT_NE(ch::build_step_graph(ctx, m.w, m.hp, s.kv, s.kv.n_ctx, 5, true).graph, nullptr);
    EXPECT_EQ(ch::build_step_graph(ctx, m.w, m.hp, s.kv, s.kv.n_ctx + 1, 5, true).graph, nullptr);
    EXPECT_TRUE(log.has("cohere step: max_n_kv=65 exceeds kv_cache.n_ctx=64")) << log.dump();
    // The batched step exists only with flash attention, so false in the last field is refused;
    // below, a batch of 0 is refused although flash is on.
    EXPECT_EQ(ch::build_step_graph_batched(ctx, m.w, m.hp, s.kv, {16, 5, 1, false}).graph, nullptr);
    EXPECT_TRUE(log.has("cohere step(batched): requires flash path")) << log.dump();
    EXPECT_EQ(ch::build_step_graph_batched(ctx, m.w, m.hp, s.kv, {16, 5, 0, true}).graph, nullptr);
    ggml_free(ctx);
}

TEST(CohereRun, BothLoopsGiveTheTorchGreedyIds) {
    const auto g = golden(kFamily);
    for (bool step_graph : {false, true}) {
        for (bool flash : {true, false}) {
            // A fresh model and session for each of the four combinations, so no cache or graph
            // from the previous one is reused. The switches are set before the run, which reads
            // them.
            Loaded l(tiny_model());
            ASSERT_EQ(l.status, HARKWELL_OK);
            auto & s = session_of(l);
            s.force_step_graph = step_graph;
            s.flash_decoder = flash;
            ASSERT_EQ(run(l, audio("audio_a.f32")), HARKWELL_OK) << step_graph << flash;
            EXPECT_EQ(s.ids, golden_ids()) << step_graph << flash;
            EXPECT_EQ(std::string(harkwell_full_text(l.session)), g["text"].get<std::string>());
            // Control tokens the model writes stay in both texts.
            EXPECT_EQ(s.raw_text, g["text"].get<std::string>());
        }
    }
}

TEST(CohereRun, LengthLimits) {
    const std::vector<float> a = audio("audio_a.f32");
    // The clip gives 17 encoder frames: a limit of 17 takes it, and 16 refuses it. The 11 passed
    // below is the prompt's 10 pieces plus room for one token.
    const int t_enc = golden(kFamily)["t_enc"].get<int>();
    // Positions that just fit, a frame short, and a context one token past the prompt: one token, cut (the first
    // choice is no end token).
    encdec_fixture::expect_length_limits(
        {edited("fits", [&](GgufEdit & e) { e.u32(kKey + "encoder.pos_emb_max_len", t_enc); }),
         edited("too_long", [&](GgufEdit & e) { e.u32(kKey + "encoder.pos_emb_max_len", t_enc - 1); }), tiny_model(),
         11, "cohere run: input too long — 17 encoder frames exceed the 16", "cohere run: output truncated at 1 tokens"},
        a, golden_ids()[0]);
}

// A step whose compute fails ends the run with 4 and the text decoded so far, on both loops.
TEST(CohereRun, FailingStepKeepsThePartialTextWith4) {
    const std::vector<float> a = audio("audio_a.f32");
    for (bool step_graph : {false, true}) {
        Loaded l(tiny_model());
        ASSERT_EQ(l.status, HARKWELL_OK);
        session_of(l).force_step_graph = step_graph;
        // The run polls its abort callback at the start and before every step; from the fourth poll on, the
        // session's CPU backend aborts every graph it computes.
        static int polls;
        static bool fail;
        polls = 0;
        fail = false;
        // Returns false at every poll, so the run never sees an abort request and goes on into the
        // compute, which then fails. Returning true would test the abort path and its other status
        // instead.
        l.session->abort_callback = [](void *) {
            fail = ++polls > 3;
            return false;
        };
        ggml_backend_t cpu = harkwell::scratch::session_backends(*l.session, model_of(l).weights.plan.backends).back();
        // The setter is looked up by name through the backend's registry, which gives null if the
        // backend does not offer it.
        auto set_abort = reinterpret_cast<ggml_backend_set_abort_callback_t>(ggml_backend_reg_get_proc_address(
            ggml_backend_dev_backend_reg(ggml_backend_get_device(cpu)), "ggml_backend_set_abort_callback"));
        ASSERT_NE(set_abort, nullptr);
        set_abort(cpu, [](void *) { return fail; }, nullptr);
        LogCapture log;
        EXPECT_EQ(run(l, a), HARKWELL_ERR_GGUF_LOAD) << step_graph;
        // Taken off straight after the run: fail is still true, and the backend would go on
        // aborting whatever it computes.
        set_abort(cpu, nullptr, nullptr);
        const std::vector<int32_t> ids = golden_ids();
        // Three tokens survive: the prompt pass yields the first, and the steps after polls 2 and
        // 3 yield one each. The step after poll 4 fails.
        EXPECT_EQ(session_of(l).ids, std::vector<int32_t>(ids.begin(), ids.begin() + 3)) << step_graph;
        EXPECT_TRUE(l.session->has_result);
        // Truncated is kept for output cut by the length limit; a failed step is told by the
        // status alone.
        EXPECT_FALSE(l.session->truncated);
        EXPECT_TRUE(log.has(step_graph ? "cohere run: step compute failed" : "cohere run: decoder step compute failed"))
            << log.dump();
    }
}

TEST(CohereRun, EndTokenFirstAbortAndCacheReuse) {
    const std::vector<float> a = audio("audio_a.f32"), b = audio("audio_b.f32");
    {
        // The first choice is the end token: no result, status 0, decode time kept.
        const auto first = static_cast<uint32_t>(golden_ids()[0]);
        // Declares the token the model picks first to be the end token, so decoding stops before
        // it has kept any.
        Loaded l(edited("eos_first", [&](GgufEdit & e) { e.u32("tokenizer.ggml.eos_token_id", first); }));
        ASSERT_EQ(l.status, HARKWELL_OK);
        EXPECT_EQ(run(l, a), HARKWELL_OK);
        EXPECT_FALSE(l.session->has_result);
        // Shows that the decoder did run, and that the missing result does not come from stopping
        // earlier.
        EXPECT_GT(l.session->decode_us, 0);
    }
    // Abort before the third step: 13 with the tokens decoded so far as the text.
    encdec_fixture::expect_abort_keeps_three(tiny_model(), a, golden_ids(), false);
    // The cache is kept for the same encoder length and remade for another.
    encdec_fixture::expect_cache_reuse(tiny_model(), a, b, golden_ids());
}

TEST(CohereBinding, TranscriptThroughHarkwellCpp) {
    encdec_fixture::expect_binding_transcript(tiny_model(), "cohere_asr", audio("audio_a.f32"),
                                              golden(kFamily)["text"].get<std::string>());
}

}  // namespace
}  // namespace harkwell::family_test::cohere_test
