// Granite Speech NAR on the kit's tiny model: the host steps, load and its refusals, the stages against torch
// and the one-pass run end to end.
#include <gtest/gtest.h>

#include <functional>

#include "family_fixture.h"
#include "family_helpers.h"
#include "ggml-backend.h"
#include "harkwell_cpp/model.h"
#include "harkwell_cpp/session.h"
#include "models/granite_nar/granite_nar.h"
#include "support/gguf_edit.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"

namespace harkwell::family_test::granite_speech_nar_test {
namespace {

namespace gn = harkwell::granite_nar;
using harkwell::testing::GgufEdit;
using harkwell::testing::LogCapture;

// Used both as the kit directory name and as the key of the reference values. It stands above
// `edited` because namespace-scope objects in one file are initialised in order of definition, and
// `edited` is built with a function that reads it.
const std::string kFamily = "granite_speech_nar";

std::string tiny_model() { return kit_dir(kFamily) + "/tiny_f32.gguf"; }

// Writes changed copies of the tiny model: each call takes a name for the copy and an edit to
// apply, and returns a path that can be loaded. The names passed in this file are all different,
// so one test's copy does not stand in for another's.
const EditedModels edited{tiny_model, "granite_nar_"};

// The cast is unchecked and the pointer is dereferenced, so call this after the load's status has
// been asserted to be HARKWELL_OK and for models of this family. The same holds for session_of.
const gn::GraniteNarModel & model_of(const Loaded & l) { return static_cast<const gn::GraniteNarModel &>(*l.model); }
gn::GraniteNarSession & session_of(const Loaded & l) { return static_cast<gn::GraniteNarSession &>(*l.session); }

// Covers the three host steps with small hand-made inputs and no model: pooling frames into a
// first guess, spreading that guess over insertion slots, and reducing the final rows to tokens.
TEST(GraniteNarHost, PoolingSlotsAndCollapse) {
    // One pooling case over 3 classes. W is the number of frames pooled into one window, and blank
    // is the class that emits nothing.
    struct PoolCase {
        const char * name;
        std::vector<float> importance;
        std::vector<std::vector<float>> logits;  // one row per frame
        int W, blank;
        std::vector<int32_t> want;
    };
    // Logit rows named after the class that wins: hi picks class 2, mid class 1, lo class 0.
    const std::vector<float> hi = {0, 0, 5}, mid = {0, 5, 0}, lo = {5, 0, 0};
    // Emitted ids skip the blank class: with blank 0, classes 2 and 1 come out as ids 1 and 0,
    // while with blank 2, classes 0 and 1 keep their numbers. Frames are weighted by importance
    // inside a window, so 0.9 x mid + 0.1 x hi gives class 1 a score of 4.5 against 0.5 for class
    // 2, which yields id 0. A window whose importance is all zero acts as a blank even though its
    // logits favour class 2, so the equal ids on both sides stay two tokens.
    for (const PoolCase & c : std::vector<PoolCase>{
             {"blank 0 shifts ids down", {1, 1, 1, 1}, {hi, hi, mid, mid}, 2, 0, {1, 0}},
             {"blank last keeps ids", {1, 1, 1, 1}, {lo, lo, mid, mid}, 2, 2, {0, 1}},
             {"repeats collapse", {1, 1, 1, 1}, {hi, hi, hi, hi}, 2, 0, {1}},
             {"a silent window separates", {1, 1, 0, 0, 1, 1}, {hi, hi, hi, hi, hi, hi}, 2, 0, {1, 1}},
             {"blank window separates", {1, 1, 1, 1, 1, 1}, {hi, hi, lo, lo, hi, hi}, 2, 0, {1, 1}},
             {"importance weighs frames", {0.9f, 0.1f}, {mid, hi}, 2, 0, {0}},
             {"short last window", {1, 1, 1}, {hi, hi, mid}, 2, 0, {1, 0}},
             {"ties take the first class", {1}, {{3, 3, 3}}, 1, 2, {0}},
         }) {
        std::vector<float> flat;
        for (const auto & row : c.logits) flat.insert(flat.end(), row.begin(), row.end());
        // Starts with a stale value, so a function that appended to the output instead of
        // replacing it would fail the comparison.
        std::vector<int32_t> out = {99};
        gn::compute_bpe_ctc_initial_hypothesis(c.importance, flat.data(), 3, static_cast<int>(c.logits.size()), c.W,
                                               c.blank, out);
        EXPECT_EQ(out, c.want) << c.name;
    }
    std::vector<int32_t> out = {99};
    LogCapture log;
    // Two frames with one importance entry: the mismatch must be caught before pooling, leave the
    // output empty and be logged.
    gn::compute_bpe_ctc_initial_hypothesis({1.0f}, std::vector<float>(6, 0.0f).data(), 3, 2, 1, 0, out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(log.has("granite_nar BPE CTC: importance has 1 entries, need >= 2")) << log.dump();
    gn::compute_bpe_ctc_initial_hypothesis({1.0f}, std::vector<float>(1, 0.0f).data(), 1, 1, 1, 0, out);
    EXPECT_TRUE(out.empty()) << "one class emits nothing";

    const int32_t s = 9;
    // A slot goes before each token and one after the last, giving 2n + 1 entries, and the result
    // is padded with slots to at least 8. Three tokens give 7 and get one extra slot, four give 9
    // and need none, and an empty guess still gives 8 slots for the text model to fill.
    gn::add_insertion_slots({1, 2, 3}, s, out);
    EXPECT_EQ(out, (std::vector<int32_t>{s, 1, s, 2, s, 3, s, s}));
    gn::add_insertion_slots({1, 2, 3, 4}, s, out);
    EXPECT_EQ(out, (std::vector<int32_t>{s, 1, s, 2, s, 3, s, 4, s}));
    gn::add_insertion_slots({}, s, out);
    EXPECT_EQ(out, std::vector<int32_t>(8, s));

    // Rows as one-hot logits over 3 classes; the end id is 2.
    auto rows = [](std::initializer_list<int> classes) {
        std::vector<float> v;
        for (int c : classes)
            for (int k = 0; k < 3; ++k) v.push_back(k == c ? 1.0f : 0.0f);
        return v;
    };
    const auto a = rows({2, 0, 0, 2, 1, 1, 2, 2});
    // Repeats are merged first and end ids dropped afterwards. In the second input, 0 2 0, the end
    // id keeps the two zeros apart; dropping it first would merge them into a single 0.
    gn::argmax_collapse_drop_eos(a.data(), 3, 8, 2, out);
    EXPECT_EQ(out, (std::vector<int32_t>{0, 1}));
    const auto b = rows({0, 2, 0});
    gn::argmax_collapse_drop_eos(b.data(), 3, 3, 2, out);
    EXPECT_EQ(out, (std::vector<int32_t>{0, 0}));
}

TEST(GraniteNarHost, MaximumAudio) {
    gn::GraniteNarHParams hp;
    hp.prj_block_size = 15;
    hp.prj_downsample_rate = 5;
    hp.hop_length = 160;
    hp.sample_rate = 16000;
    struct Row {
        int positions, rate;
        int64_t want;
    };
    // The wanted values fit 256 positions set aside and whole blocks counted. 262 leaves 6
    // positions; a block of 15 frames at rate 5 makes 3 tokens, so two blocks fit, and 30 frames
    // of 20 ms are 600 ms. 257 leaves one position, less than a block, hence 0. Rate 16 is larger
    // than the block, so 15 / 16 is 0 tokens per block and the answer must be 0. Rate 0 must give
    // the same answer as rate 5 and not divide by zero.
    for (const Row & r : {Row{262, 5, 600}, Row{257, 5, 0}, Row{256, 5, 0}, Row{4096, 16, 0}, Row{262, 0, 600}}) {
        hp.text_max_pos = r.positions;
        hp.prj_downsample_rate = r.rate;
        EXPECT_EQ(gn::granite_nar_max_audio_ms(hp), r.want) << r.positions << " " << r.rate;
    }
}

TEST(GraniteNarLoad, DefaultsAndAcceptedVariations) {
    const auto g = golden(kFamily);
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    EXPECT_STREQ(harkwell_model_arch_string(l.model), "granite_speech_nar");
    EXPECT_EQ(l.model->variant, "granite-speech-nar-test");
    EXPECT_EQ(model_of(l).hp.eos_id, g["eos_id"].get<int>()) << "the tokenizer's end id, not the file's key";
    // Two 10 ms hops make one encoder frame of 20 ms, and the projector turns 5 of them into one
    // audio token.
    EXPECT_EQ(model_of(l).ms_per_audio_token, 100.0);

    LogCapture log;
    // A file without these two keys still loads: the variant falls back to the family's name, and
    // the blank id falls back to 0 with a log line that names the missing key.
    Loaded d(edited("defaults", [](GgufEdit & e) {
        e.remove("stt.variant");
        e.remove("stt.granite_nar.encoder.bpe_blank_id");
    }));
    ASSERT_EQ(d.status, HARKWELL_OK);
    EXPECT_EQ(d.model->variant, "granite-speech-nar");
    EXPECT_EQ(model_of(d).hp.bpe_blank_id, 0);
    EXPECT_TRUE(log.has("granite_nar: required KV \"stt.granite_nar.encoder.bpe_blank_id\"")) << log.dump();

    // Without layer_indices the default [-1] captures the last block: one projector input layer.
    Loaded last(edited("last_layer", [](GgufEdit & e) {
        e.remove("stt.granite_nar.encoder.layer_indices");
        // The layer count, the projector's input width and the second pair of norms have to change
        // together with the list, because a count that differs from the list's length is refused,
        // as the layer_count case below shows.
        e.u32("stt.granite_nar.projector.num_encoder_layers", 1);
        e.replace("prj.layer_projector.weight", GGML_TYPE_F32, {32, 24});
        e.drop("prj.layer_norms.1.weight");
        e.drop("prj.layer_norms.1.bias");
    }));
    ASSERT_EQ(last.status, HARKWELL_OK);
    EXPECT_EQ(model_of(last).hp.layer_indices, std::vector<int32_t>{-1});
}

// One damaged file and the text its refusal must log. The name serves as both the edited file's
// name and the test's suffix, so it must be unique and made of letters, digits and underscores.
// The message is matched as a part of the log, so it may stop before a number that depends on the
// kit.
struct Refusal {
    const char * name;
    std::function<void(GgufEdit &)> edit;
    const char * message;
};

class GraniteNarRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(GraniteNarRefusal, DamagedFileIsRefusedWithItsMessage) {
    const Refusal & r = GetParam();
    const std::string path = edited(r.name, r.edit);
    LogCapture log;
    // Begins as null, so the check after the load shows that a refused file hands out no model.
    harkwell_model * m = nullptr;
    EXPECT_EQ(harkwell_model_load_file(path.c_str(), nullptr, &m), HARKWELL_ERR_GGUF_LOAD) << r.name;
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.has(r.message)) << r.name << "\n" << log.dump();
}

// Each row breaks one thing in a model that otherwise loads. Some limits follow from the numbers:
// a blank id of 40 is one past the last of 40 classes, numbered 0 to 39. With 1000 classes and
// blank 0, the last class, 999, becomes id 998, which is beyond the tiny tokenizer's vocabulary.
INSTANTIATE_TEST_SUITE_P(
    Load, GraniteNarRefusal,
    ::testing::Values(
        Refusal{"context_above_range", [](GgufEdit & e) { e.u32("stt.granite_nar.encoder.context_size", 11); },
                "granite_nar: context_size (11) > max_pos_emb (10)"},
        Refusal{"rate_zero", [](GgufEdit & e) { e.u32("stt.granite_nar.projector.downsample_rate", 0); },
                "granite_nar: block_size (15) must be a positive multiple of downsample_rate (0)"},
        Refusal{"rate_not_dividing", [](GgufEdit & e) { e.u32("stt.granite_nar.projector.downsample_rate", 4); },
                "granite_nar: block_size (15) must be a positive multiple of downsample_rate (4)"},
        Refusal{"layers_type", [](GgufEdit & e) { e.str("stt.granite_nar.encoder.layer_indices", "4,2"); },
                "granite_nar: encoder.layer_indices wrong type"},
        Refusal{"chars_type", [](GgufEdit & e) { e.u32("stt.granite_nar.ctc_chars", 3); }, "granite_nar: ctc_chars wrong type"},
        Refusal{"layer_count", [](GgufEdit & e) { e.i32_array("stt.granite_nar.encoder.layer_indices", {4}); },
                "granite_nar: prj_num_encoder_layers (2) != len(enc_layer_indices) (1)"},
        Refusal{"layer_range", [](GgufEdit & e) { e.i32_array("stt.granite_nar.encoder.layer_indices", {5, 2}); },
                "granite_nar: encoder layer index 5 out of range for 4 blocks"},
        Refusal{"llm_dim", [](GgufEdit & e) { e.u32("stt.granite_nar.projector.llm_dim", 40); },
                "granite_nar: dec_hidden (32) != prj_llm_dim (40)"},
        Refusal{"bpe_ids_beyond_vocab", [](GgufEdit & e) { e.u32("stt.granite_nar.encoder.bpe_output_dim", 1000); },
                "granite_nar: BPE head ids up to 998"},
        Refusal{"blank_outside", [](GgufEdit & e) { e.u32("stt.granite_nar.encoder.bpe_blank_id", 40); },
                "bpe_blank_id (40) a class of the 40-class BPE head"},
        Refusal{"vocab", [](GgufEdit & e) { e.u32("stt.granite_nar.text.vocab_size", 7); },
                "granite_nar: tokenizer vocab ("},
        Refusal{"no_eos", [](GgufEdit & e) { e.remove("tokenizer.ggml.eos_token_id"); },
                "granite_nar: tokenizer has no eos_token_id"},
        Refusal{"missing_key", [](GgufEdit & e) { e.remove("stt.granite_nar.text.pad_id"); }, "stt.granite_nar.text.pad_id"},
        Refusal{"missing_tensor", [](GgufEdit & e) { e.drop("prj.window_positions"); }, "prj.window_positions"}),
    [](const auto & info) { return std::string(info.param.name); });

// Runs the whole pipeline once and compares the buffers it leaves in the session, then rebuilds
// the projector and text graphs by hand. Feeding those two the reference's inputs keeps an error
// in an earlier stage from showing up as an error in a later one.
TEST(GraniteNarRun, StagesMatchTorchAndTheTextIsTheReferenceTokens) {
    const auto g = golden(kFamily);
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    auto & s = session_of(l);
    const std::vector<float> a = f32_file(kit_dir(kFamily) + "/audio_a.f32");
    ASSERT_EQ(harkwell_run(l.session, a.data(), static_cast<int32_t>(a.size()), nullptr), HARKWELL_OK);
    EXPECT_LE(rel_error(s.mel_buf, f32_file(kit_dir(kFamily) + "/features_a.f32")), 1e-4);
    EXPECT_LE(rel_error(s.bpe_logits, f32_file(kit_dir(kFamily) + "/bpe_logits.f32")), 1e-4);
    EXPECT_LE(rel_error(s.cat_layers, f32_file(kit_dir(kFamily) + "/encoder_cat.f32")), 1e-4);
    // Asserted rather than expected, because n_audio later sizes the projector's read-back and
    // shapes the text graph.
    ASSERT_EQ(s.n_audio, g["n_audio"].get<int>());
    const std::vector<int> tokens = g["tokens"].get<std::vector<int>>();
    EXPECT_EQ(std::string(harkwell_full_text(l.session)), m.tok.decode(tokens.data(), static_cast<int>(tokens.size())));
    ASSERT_EQ(harkwell_n_segments(l.session), 1);

    // The projector and the text model, each on the reference's own inputs.
    std::vector<ggml_backend *> backends = m.weights.plan.backends;
    s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 32768, false, true);
    // The last field is no_alloc: the context holds tensor and graph descriptions, and the
    // scheduler provides the data memory. That is why inputs are set after the graph has been
    // allocated, here and for the text graph.
    s.compute_ctx = ggml_init({16u << 20, nullptr, true});
    const gn::GraniteNarProjectorIO pg = gn::build_projector_graph(s.compute_ctx, m.w, m.hp, s.T);
    ASSERT_NE(pg.graph, nullptr);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(s.sched, pg.graph));
    const std::vector<float> cat = f32_file(kit_dir(kFamily) + "/encoder_cat.f32");
    ggml_backend_tensor_set(pg.enc_in, cat.data(), 0, cat.size() * sizeof(float));
    // The pad may be absent from the graph. When present, its memory is not cleared by the
    // allocation, so the zeros must be written or the padded frames would hold leftover bytes.
    if (pg.t_pad_zero != nullptr) {
        const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(pg.t_pad_zero)), 0.0f);
        ggml_backend_tensor_set(pg.t_pad_zero, zeros.data(), 0, zeros.size() * sizeof(float));
    }
    ASSERT_EQ(ggml_backend_sched_graph_compute(s.sched, pg.graph), GGML_STATUS_SUCCESS);
    // Sized by the audio tokens in use, not by the tensor: the projector works in whole windows
    // and can make more rows than are used, so the first n_audio rows are read.
    std::vector<float> audio(static_cast<size_t>(s.n_audio) * m.hp.prj_llm_dim);
    ggml_backend_tensor_get(pg.out, audio.data(), 0, audio.size() * sizeof(float));
    EXPECT_LE(rel_error(audio, f32_file(kit_dir(kFamily) + "/projector_out.f32")), 1e-4);

    const std::vector<int32_t> slots = g["slots"].get<std::vector<int32_t>>();
    std::vector<float> rows = f32_file(kit_dir(kFamily) + "/projector_out.f32");
    // The text graph takes projector rows divided by the embedding multiplier, while the reference
    // file holds them undivided. Without this step the audio rows would have the wrong scale
    // beside the text embeddings.
    for (float & v : rows) v /= m.hp.text_embedding_multiplier;
    // Frees the projector graph's descriptions, so nothing in pg may be used from here on.
    ggml_free(s.compute_ctx);
    s.compute_ctx = ggml_init({64u << 20, nullptr, true});
    const gn::GraniteNarForwardIO fg = gn::build_forward_graph(s.compute_ctx, m, s.n_audio, static_cast<int>(slots.size()));
    ASSERT_NE(fg.graph, nullptr);
    // The scheduler still holds the projector graph's allocation and must be reset before it can
    // allocate another graph.
    ggml_backend_sched_reset(s.sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(s.sched, fg.graph));
    ggml_backend_tensor_set(fg.audio_in, rows.data(), 0, rows.size() * sizeof(float));
    ggml_backend_tensor_set(fg.text_ids, slots.data(), 0, slots.size() * sizeof(int32_t));
    // Audio and text share one sequence, so positions count from 0 to n_total - 1 across both.
    std::vector<int32_t> pos(static_cast<size_t>(fg.n_total));
    for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
    ggml_backend_tensor_set(fg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ASSERT_EQ(ggml_backend_sched_graph_compute(s.sched, fg.graph), GGML_STATUS_SUCCESS);
    std::vector<float> logits(static_cast<size_t>(ggml_nelements(fg.logits)));
    ggml_backend_tensor_get(fg.logits, logits.data(), 0, logits.size() * sizeof(float));
    EXPECT_LE(rel_error(logits, f32_file(kit_dir(kFamily) + "/text_logits.f32")), 1e-4);
    s.release_scratch();
}

TEST(GraniteNarRun, CapsAndEmptyResults) {
    const auto g = golden(kFamily);
    const std::vector<float> a = f32_file(kit_dir(kFamily) + "/audio_a.f32");
    // Text tokens are counted with their insertion slots, since the slotted sequence is what takes
    // up room in the context.
    const int n_text = static_cast<int>(g["slots"].size()), n_audio = g["n_audio"].get<int>();
    {
        // The second argument caps the context. One token fewer than audio plus text must be
        // refused, and the exact sum, loaded below, must run, which pins the limit to the token.
        Loaded l(tiny_model(), n_audio + n_text - 1);
        ASSERT_EQ(l.status, HARKWELL_OK);
        LogCapture log;
        EXPECT_EQ(harkwell_run(l.session, a.data(), static_cast<int32_t>(a.size()), nullptr), HARKWELL_ERR_INPUT_TOO_LONG);
        EXPECT_TRUE(log.has("granite_nar run: input too long — " + std::to_string(n_audio) + " audio + " +
                            std::to_string(n_text) + " text tokens exceed the " + std::to_string(n_audio + n_text - 1) +
                            "-token context."))
            << log.dump();
    }
    Loaded l(tiny_model(), n_audio + n_text);
    ASSERT_EQ(l.status, HARKWELL_OK);
    EXPECT_EQ(harkwell_run(l.session, a.data(), static_cast<int32_t>(a.size()), nullptr), HARKWELL_OK);

    // 101 frames: the projector makes 7 windows x 3 = 21 audio tokens, of which 101 / 5 = 20 are used.
    std::vector<float> longer(a);
    while (longer.size() < 32320) longer.insert(longer.end(), a.begin(), a.end());
    // 32320 samples are 202 hops of 160, and two hops make one encoder frame, hence 101 frames.
    // That is not a multiple of the 15-frame window, so the last window is partly padding.
    longer.resize(32320);
    Loaded big(tiny_model());
    ASSERT_EQ(big.status, HARKWELL_OK);
    const harkwell_status st = harkwell_run(big.session, longer.data(), static_cast<int32_t>(longer.size()), nullptr);
    ASSERT_EQ(st, HARKWELL_OK);
    EXPECT_EQ(session_of(big).T, 101);
    ASSERT_NE(std::string(harkwell_full_text(big.session)), "") << "the long audio has a first guess";
    EXPECT_EQ(session_of(big).n_audio, 20);

    // Too short for one audio token: an empty result over the audio, not a failure.
    EXPECT_EQ(harkwell_run(big.session, a.data(), 1280, nullptr), HARKWELL_OK);
    EXPECT_STREQ(harkwell_full_text(big.session), "");
    ASSERT_EQ(harkwell_n_segments(big.session), 1);

    // Without a BPE head there is no first guess: the empty result, the projector and text model never run.
    Loaded plain(edited("no_bpe", [](GgufEdit & e) {
        // The class count and the head's two tensors go together, so that the file describes a
        // model with no BPE head rather than one with tensors missing.
        e.u32("stt.granite_nar.encoder.bpe_output_dim", 0);
        e.drop("enc.ctc_bpe.weight");
        e.drop("enc.ctc_bpe.bias");
    }));
    ASSERT_EQ(plain.status, HARKWELL_OK);
    EXPECT_EQ(harkwell_run(plain.session, a.data(), static_cast<int32_t>(a.size()), nullptr), HARKWELL_OK);
    EXPECT_STREQ(harkwell_full_text(plain.session), "");
    harkwell_segment seg;
    // The struct is initialised before the library fills it in.
    harkwell_segment_init(&seg);
    ASSERT_EQ(harkwell_get_segment(plain.session, 0, &seg), HARKWELL_OK);
    // The empty result's segment spans the whole audio. The cast comes before the multiplication
    // so that the product is computed in 64 bits.
    EXPECT_EQ(seg.t1_ms, static_cast<int64_t>(a.size()) * 1000 / 16000);
    EXPECT_EQ(session_of(plain).n_audio, 0);
}

// With F16 weight matrices the transcript stays the reference's; the BPE logits of F16 and Q8_0 models match the
// reference run on the converted values.
TEST(GraniteNarRun, ConvertedWeightsKeepTheTranscript) {
    const auto g = golden(kFamily);
    const std::vector<float> a = f32_file(kit_dir(kFamily) + "/audio_a.f32");
    const std::vector<int> tokens = g["tokens"].get<std::vector<int>>();
    for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        Loaded l(edited(std::string("as_") + ggml_type_name(type), [&](GgufEdit & e) {
            e.retype_if([&](const std::string & name, const ggml_tensor * t) {
                // Picks two-dimensional weights and leaves vectors, the frontend's tensors and the
                // convolution kernels in their stored type.
                const bool matrix = t->ne[1] > 1 && name.rfind("frontend.", 0) != 0 && name.find("conv_") == std::string::npos;
                // Q8_0 packs a row in blocks of 32 values, so a matrix whose row length is not a
                // multiple of 32 cannot be converted and stays as it is.
                return matrix && (type != GGML_TYPE_Q8_0 || t->ne[0] % 32 == 0);
            }, type);
        }));
        ASSERT_EQ(l.status, HARKWELL_OK) << ggml_type_name(type);
        ASSERT_EQ(harkwell_run(l.session, a.data(), static_cast<int32_t>(a.size()), nullptr), HARKWELL_OK);
        if (type == GGML_TYPE_F16) {
            EXPECT_EQ(std::string(harkwell_full_text(l.session)),
                      model_of(l).tok.decode(tokens.data(), static_cast<int>(tokens.size())));
        }
        // Each type has its own reference, computed from the converted weights, so the rounding of
        // the weights is on both sides and the tolerance covers the arithmetic.
        const std::string golden_file = kit_dir(kFamily) + "/bpe_logits_" + ggml_type_name(type) + ".f32";
        // Q8_0 products also round their activations to Q8_0 blocks, which the reference does not.
        EXPECT_LE(rel_error(session_of(l).bpe_logits, f32_file(golden_file)), type == GGML_TYPE_F16 ? 1e-2 : 2e-2)
            << ggml_type_name(type);
    }
}

// Takes the same audio through the C++ wrapper, where load, session and run each return either a
// value or an error, so each is checked before use.
TEST(GraniteNarBinding, TranscriptThroughHarkwellCpp) {
    const auto g = golden(kFamily);
    auto model = harkwell_cpp::model::Model::load(tiny_model(), HARKWELL_BACKEND_CPU);
    ASSERT_TRUE(model.has_value()) << model.error().text();
    EXPECT_EQ(model->arch(), "granite_speech_nar");
    auto session = model->session();
    ASSERT_TRUE(session.has_value()) << session.error().text();
    const std::vector<float> a = f32_file(kit_dir(kFamily) + "/audio_a.f32");
    harkwell_cpp::session::RunOptions options;
    options.timestamps = HARKWELL_TIMESTAMPS_NONE;
    auto t = session->run(a, options);
    ASSERT_TRUE(t.has_value()) << t.error().text();
    const std::vector<int> tokens = g["tokens"].get<std::vector<int>>();
    // Loaded a second time through the C interface for its tokenizer: the reference stores token
    // ids, and the expected text comes from decoding them.
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    EXPECT_EQ(t->full_text, model_of(l).tok.decode(tokens.data(), static_cast<int>(tokens.size())));
}

}  // namespace
}  // namespace harkwell::family_test::granite_speech_nar_test
