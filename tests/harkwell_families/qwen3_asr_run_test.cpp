// Qwen3-ASR runs on the kit's tiny model: the greedy transcript of the torch reference through the exported
// entry and through harkwell_cpp, the prefill against torch, language hints, the context and token caps, and the
// batched run against serial runs.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/audio_llm/audio_llm.h"
#include "family_fixture.h"
#include "family_helpers.h"
#include "ggml-backend.h"
#include "harkwell_cpp/model.h"
#include "harkwell_cpp/session.h"
#include "models/qwen3_asr/qwen3_asr.h"
#include "models/qwen3_asr/run_steps.h"
#include "support/gguf_edit.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"

namespace harkwell::family_test::qwen3_asr_run_test {
namespace {

namespace qa = harkwell::qwen3_asr;
using harkwell::testing::GgufEdit;
using harkwell::testing::LogCapture;

// Names both the kit directory and the golden record, so the model, the audio and the expected
// values below come from one family.
const std::string kFamily = "qwen3_asr";

std::string tiny_model() { return kit_dir(kFamily) + "/tiny.gguf"; }
std::vector<float> speech(const char * name) { return wav_file(kit_dir(kFamily) + "/" + name); }

const EditedModels edited{tiny_model, "qwen3_asr_run_"};

// The tiny model with an end token it never writes: every run stops at the token cap.
std::string endless_model() {
    // The static path makes the edit run once per process, and the tests that need this model
    // share one file. Only the end token's id changes; the weights stay those of the tiny model.
    static const std::string path = edited("endless", [](GgufEdit & e) {
        e.u32("tokenizer.ggml.eos_token_id", golden(kFamily)["endoftext_id"].get<uint32_t>());
    });
    return path;
}

// The cast is unchecked, so it holds only for a session loaded from a model of this family. It
// opens up the caches, flags and buffers that the C entries don't show.
qa::QwenAsrSession & session_of(const Loaded & l) { return static_cast<qa::QwenAsrSession &>(*l.session); }

// A run in `language`.
harkwell_status run_in(Loaded & l, const std::vector<float> & pcm, const char * language) {
    harkwell_run_params p;
    // Init comes first because it fills the whole struct; a language set before it would be
    // overwritten.
    harkwell_run_params_init(&p);
    p.language = language;
    return harkwell_run(l.session, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
}

// Reads the end of segment 0 in milliseconds. A failed lookup is recorded but does not stop the
// caller, which then gets whatever the init call left in t1_ms.
int64_t segment_end(const Loaded & l) {
    harkwell_segment seg;
    harkwell_segment_init(&seg);
    EXPECT_EQ(harkwell_get_segment(l.session, 0, &seg), HARKWELL_OK);
    return seg.t1_ms;
}

TEST(Qwen3AsrRun, TranscribesToTheTorchGreedyText) {
    const auto g = golden(kFamily);
    const std::vector<float> a = speech("speech_a.wav");
    for (int kv_type : {HARKWELL_KV_DEFAULT, HARKWELL_KV_F32}) {
        // The golden text must come out with either cache type, so the transcript may not depend
        // on how the cache stores its values.
        Loaded l(tiny_model(), 0, kv_type);
        ASSERT_EQ(l.status, HARKWELL_OK);
        for (int round = 0; round < 2; ++round) {  // the second run reuses the cleared cache
            ASSERT_EQ(run(l, a), HARKWELL_OK) << kv_type;
            EXPECT_EQ(std::string(harkwell_raw_text(l.session)), g["raw_text"].get<std::string>()) << kv_type;
            EXPECT_EQ(std::string(harkwell_full_text(l.session)), g["text"].get<std::string>()) << kv_type;
            EXPECT_EQ(std::string(harkwell_detected_language(l.session)), g["detected_language"].get<std::string>());
            ASSERT_EQ(harkwell_n_segments(l.session), 1);
            // The audio is 2.5 s long, 40000 samples at 16 kHz. The one segment spans the whole
            // input, so its end follows from the sample count and not from the decoded text.
            EXPECT_EQ(segment_end(l), 2500);
            EXPECT_EQ(harkwell_returned_timestamp_kind(l.session), HARKWELL_TIMESTAMPS_NONE);
            EXPECT_EQ(harkwell_n_tokens(l.session), 0);
        }
        // The 48 ids are 33 audio rows and 15 prompt ids. With 256 reserved for output the run
        // needs 304 positions, well inside 2048, so neither round had to grow the cache.
        EXPECT_EQ(session_of(l).kv.n_ctx, 2048) << "the session's first cache serves a prompt of 48 ids";
    }
}

// Unfused attention everywhere, and fused attention in the encoder too (its mask then F16): the same transcript.
TEST(Qwen3AsrRun, AttentionSwitchesKeepTheTranscript) {
    const auto g = golden(kFamily);
    const std::vector<float> a = speech("speech_a.wav");
    for (const char * var : {"HARKWELL_NO_FLASH", "HARKWELL_FORCE_FLASH"}) {
        // The switch has to be set while the model and session are created, because the choice is
        // stored in the session's flags. It is unset before the load is asserted, so a failed load
        // can't leave it on for later tests.
        setenv(var, "1", 1);
        Loaded l(tiny_model());
        unsetenv(var);
        ASSERT_EQ(l.status, HARKWELL_OK);
        // Both flags follow the same expression: false for the encoder and decoder under the first
        // switch, true for both under the second.
        EXPECT_EQ(session_of(l).enc_use_flash, std::string(var) == "HARKWELL_FORCE_FLASH");
        EXPECT_EQ(session_of(l).dec_use_flash, std::string(var) == "HARKWELL_FORCE_FLASH");
        ASSERT_EQ(run(l, a), HARKWELL_OK) << var;
        EXPECT_EQ(std::string(harkwell_full_text(l.session)), g["text"].get<std::string>()) << var;
    }
}

// The prompt's logits against torch, on the committed model and on its values as F32.
TEST(Qwen3AsrRun, PrefillLogitsMatchTorch) {
    const auto g = golden(kFamily);
    // Tensors already in F32 are left alone and the others are widened. This takes the products of
    // narrower stored types out of the comparison, which is why this file gets 1e-4 where the
    // committed one gets 1e-2.
    const std::string f32 = edited("all_f32", [](GgufEdit & e) {
        e.retype_if([](const std::string &, const ggml_tensor * t) { return t->type != GGML_TYPE_F32; }, GGML_TYPE_F32);
    });
    for (const auto & [path, tolerance] : {std::pair{tiny_model(), 1e-2}, std::pair{f32, 1e-4}}) {
        // An F32 cache keeps keys and values from being rounded on their way through it, which
        // would add an error of its own to the logits.
        Loaded l(path, 0, HARKWELL_KV_F32);
        ASSERT_EQ(l.status, HARKWELL_OK);
        const auto & m = static_cast<const qa::QwenAsrModel &>(*l.model);
        auto & s = session_of(l);
        // Has to be set before the spec below is built, since the spec copies the flag and the
        // graph is built from the spec.
        s.dec_use_flash = false;  // products in F32, as the reference
        // The reference mel, so only the graphs are compared.
        s.mel = f32_file(kit_dir(kFamily) + "/mel_a.f32");
        // The frame count comes from the reference along with the mel, so the timing, and with it
        // the number of audio rows, fits the data just loaded.
        const qa::EncoderTiming t = qa::compute_encoder_timing(g["n_mel_frames"], m.hp);
        int64_t us = 0;
        ASSERT_EQ(qa::encode_utterance(s, m, t, us), HARKWELL_OK);
        std::vector<int32_t> ids;
        std::vector<int64_t> audio;
        // The null language asks for a prompt without a hint, as in the reference run.
        qa::build_prompt_tokens(m.hp, m.chat, t.total_tokens, nullptr, ids, audio);
        const int T = static_cast<int>(ids.size());
        // The three middle counts split the prompt and must add up to T. With 33 audio rows and T
        // = 48 that is 9 + 33 + 6, where 9 + 6 are the 15 prompt ids.
        const audio_llm::PrefillSpec spec{T, t.total_tokens, 9, T - 9 - t.total_tokens, s.dec_use_flash, true};
        const auto pg = qa::build_prefill_graph(s.compute_ctx, m, s.kv, spec);
        ASSERT_NE(pg.graph, nullptr);
        EXPECT_STREQ(ggml_get_name(pg.audio_in), "dec.enc_out");
        EXPECT_STREQ(ggml_get_name(pg.with_audio), "dec.audio_injected");
        EXPECT_STREQ(ggml_get_name(pg.logits), "dec.logits_raw");
        // The scheduler has to be reset before it can take a new graph. The inputs are written
        // only after allocation, because until then their tensors have no memory behind them.
        ggml_backend_sched_reset(s.sched);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(s.sched, pg.graph));
        ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
        ggml_backend_tensor_set(pg.audio_in, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
        std::vector<int32_t> positions(static_cast<size_t>(T));
        // The prompt starts an empty sequence, so positions run from 0 to T - 1.
        for (int i = 0; i < T; ++i) positions[static_cast<size_t>(i)] = i;
        ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
        std::vector<ggml_fp16_t> mask;
        // The mask is filled as F16, and its byte size below is counted in that type; the element
        // type here and the tensor's must agree.
        audio_llm::fill_causal_mask(mask, T);
        ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        ASSERT_EQ(ggml_backend_sched_graph_compute(s.sched, pg.graph), GGML_STATUS_SUCCESS);
        // Reads one row of vocabulary scores, those from which the first output token is chosen.
        std::vector<float> logits(static_cast<size_t>(m.hp.dec.vocab_size));
        ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
        EXPECT_LE(rel_error(logits, f32_file(kit_dir(kFamily) + "/prefill_logits.f32")), tolerance) << path;
        // The tolerance alone could let two close scores swap places, so the greedy choice is
        // checked as well: it must be the first id of the reference.
        EXPECT_EQ(audio_llm::argmax(logits.data(), static_cast<int>(logits.size())), g["ids"][0].get<int>());
        s.release_scratch();
    }
}

TEST(Qwen3AsrRun, TenSecondsEndAtTenThousandMilliseconds) {
    const std::vector<float> a = speech("speech_a.wav");
    std::vector<float> ten;
    while (ten.size() < 160000) ten.insert(ten.end(), a.begin(), a.end());
    // Whole copies are appended until there are at least 160000 samples, and the cut makes it
    // exactly 10 s at 16 kHz. Copies of 40000 samples reach that after four.
    ten.resize(160000);
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const harkwell_status st = run(l, ten);
    // There is no reference text for repeated speech, so a run cut at the token cap is as good as
    // a finished one here; only the segment's end is under test.
    ASSERT_TRUE(st == HARKWELL_OK || st == HARKWELL_ERR_OUTPUT_TRUNCATED) << st;
    EXPECT_EQ(segment_end(l), 10000);
}

TEST(Qwen3AsrRun, LanguageHints) {
    const std::vector<float> a = speech("speech_a.wav");
    // "xx" is in this file's language list, so the run's own check lets it through, but no hint names it.
    Loaded x(edited("xx", [](GgufEdit & e) { e.str_array_entry("general.languages", 29, "xx"); }));
    ASSERT_EQ(x.status, HARKWELL_OK);
    LogCapture log;
    EXPECT_EQ(run_in(x, a, "xx"), HARKWELL_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.has("qwen3_asr: no canonical publisher name for language=\"xx\"")) << log.dump();
    // The refusal comes before any result is stored, so a caller finds nothing to read.
    EXPECT_FALSE(x.session->has_result);

    // With a hint the model is told the language: nothing is detected, whatever it writes.
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const harkwell_status st = run_in(l, a, "en");
    // The golden text belongs to a run without a hint. With one the model may write something else
    // or reach the cap, so both outcomes pass.
    ASSERT_TRUE(st == HARKWELL_OK || st == HARKWELL_ERR_OUTPUT_TRUNCATED) << st;
    EXPECT_STREQ(harkwell_detected_language(l.session), "");
    EXPECT_EQ(harkwell_n_segments(l.session), 1);
}

TEST(Qwen3AsrRun, PromptBeyondTheContextIs17BeforeTheCacheIsTouched) {
    const std::vector<float> a = speech("speech_a.wav");
    // 33 audio rows + 15 prompt ids + 256 reserved = 304.
    for (int n_ctx : {200, 303}) {
        // 200 is far too small, while 303 is one short of the 304 needed and pins the comparison
        // at its edge; 304 itself is accepted below.
        Loaded l(tiny_model(), n_ctx);
        ASSERT_EQ(l.status, HARKWELL_OK);
        auto & s = session_of(l);
        ggml_tensor * k_before = s.kv.k;
        LogCapture log;
        EXPECT_EQ(run(l, a), HARKWELL_ERR_INPUT_TOO_LONG) << n_ctx;
        EXPECT_TRUE(log.has("qwen3_asr run: input too long — 33 audio + 15 prompt tokens leave no room for output "
                            "within the " + std::to_string(n_ctx) + "-token context (need 304)."))
            << log.dump();
        // The same tensor and size as before the run show that the length check precedes any cache
        // work. The cache keeps its 2048 positions even under a smaller limit, so the limit has to
        // be enforced by count.
        EXPECT_EQ(s.kv.k, k_before);
        EXPECT_EQ(s.kv.n_ctx, 2048);
        EXPECT_FALSE(l.session->has_result);
    }
    // Exactly enough room decodes; an n_ctx at or above the model's positions means the model's own.
    for (int n_ctx : {304, 4096, 100000}) {
        Loaded l(tiny_model(), n_ctx);
        ASSERT_EQ(l.status, HARKWELL_OK);
        EXPECT_EQ(run(l, a), HARKWELL_OK) << n_ctx;
    }
}

TEST(Qwen3AsrRun, NoEndTokenStopsAtTheCapWithTheTranscript) {
    Loaded l(endless_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    LogCapture log;
    EXPECT_EQ(run(l, speech("speech_a.wav")), HARKWELL_ERR_OUTPUT_TRUNCATED);
    EXPECT_TRUE(log.has("qwen3_asr run: output truncated at 256 tokens")) << log.dump();
    // Truncation is reported as an error status, but the text decoded up to the cap stays
    // readable. Callers must not treat this status as having no result.
    EXPECT_TRUE(l.session->has_result);
    EXPECT_NE(std::string(harkwell_raw_text(l.session)), "");
    EXPECT_EQ(harkwell_n_segments(l.session), 1);
}

// An end token as the prefill's choice: an empty transcript, still one segment, and status 0.
TEST(Qwen3AsrRun, EndTokenFirstGivesAnEmptyTranscript) {
    const auto g = golden(kFamily);
    // The first id of the reference becomes the end token, so the prefill itself picks the end and
    // no text token is written.
    Loaded l(edited("eos_first", [&](GgufEdit & e) { e.u32("tokenizer.ggml.eos_token_id", g["ids"][0].get<uint32_t>()); }));
    ASSERT_EQ(l.status, HARKWELL_OK);
    ASSERT_EQ(run(l, speech("speech_a.wav")), HARKWELL_OK);
    EXPECT_STREQ(harkwell_full_text(l.session), "");
    EXPECT_TRUE(l.session->has_result);
    ASSERT_EQ(harkwell_n_segments(l.session), 1);
    // The segment still covers the full 2.5 s, since its end comes from the audio and not from the
    // text.
    EXPECT_EQ(segment_end(l), 2500);
}

harkwell_status run_batch(Loaded & l, const std::vector<const float *> & pcm, const std::vector<int32_t> & n,
                          const char * language = nullptr) {
    // This helper calls the family's batch entry directly, so it clears old results beforehand and
    // releases the scratch memory afterwards itself. Without the clear, a second batch on the same
    // session could not be checked by result count and index. The two vectors must be equally
    // long, as the count is taken from pcm alone.
    l.session->batch_results.clear();
    harkwell_run_params p;
    harkwell_run_params_init(&p);
    p.language = language;
    const harkwell_status s =
        qa::arch.run_batch(l.session, pcm.data(), n.data(), static_cast<int32_t>(pcm.size()), &p);
    l.session->release_scratch();
    return s;
}

int32_t len(const std::vector<float> & v) { return static_cast<int32_t>(v.size()); }

TEST(Qwen3AsrBatch, ThreeUtterancesWithAnEmptyOneEqualSerialRuns) {
    const auto g = golden(kFamily);
    const std::vector<float> a = speech("speech_a.wav");
    const std::vector<float> b = speech("speech_b.wav");
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    // The golden record is used only for speech_a, so a serial run supplies the text expected for
    // speech_b. It is copied into a string because later runs replace the session's own.
    ASSERT_EQ(run(l, b), HARKWELL_OK);
    const std::string tb = harkwell_full_text(l.session);
    // Windows of 2.5 s and 1.2 s padded to the longer one's three.
    ASSERT_EQ(run_batch(l, {a.data(), nullptr, b.data()}, {len(a), 0, len(b)}), HARKWELL_OK);
    auto & s = session_of(l);
    // The empty utterance counts too: three sequences for three inputs, and results keep the index
    // of their input.
    EXPECT_EQ(s.kv_batched.n_seq, 3) << "the batched path ran";
    ASSERT_EQ(s.batch_results.size(), 3u);
    EXPECT_EQ(s.batch_results[0].status, HARKWELL_OK);
    EXPECT_EQ(s.batch_results[0].full_text, g["text"].get<std::string>());
    EXPECT_EQ(s.batch_results[0].segments.at(0).t1_ms, 2500);
    EXPECT_EQ(s.batch_results[1].status, HARKWELL_ERR_INVALID_ARGUMENT);
    EXPECT_FALSE(s.batch_results[1].has_result);
    EXPECT_EQ(s.batch_results[2].status, HARKWELL_OK);
    EXPECT_EQ(s.batch_results[2].full_text, tb);
    // The end is taken from the utterance's own length. Were it taken from the padded window, this
    // would read 2500 as well.
    EXPECT_EQ(s.batch_results[2].segments.at(0).t1_ms, 1200);

    // The same batch size and cache size reuse the batched cache; one more utterance remakes it.
    ggml_tensor * cache = s.kv_batched.k;
    // The order changes from a, empty, b to b, a, b, so anything left in a reused cache row from
    // the last batch would show up as a wrong transcript.
    ASSERT_EQ(run_batch(l, {b.data(), a.data(), b.data()}, {len(b), len(a), len(b)}), HARKWELL_OK);
    EXPECT_EQ(s.kv_batched.k, cache);
    EXPECT_EQ(s.batch_results[0].full_text, tb);
    EXPECT_EQ(s.batch_results[1].full_text, g["text"].get<std::string>());
    ASSERT_EQ(run_batch(l, {b.data(), a.data(), b.data(), a.data()}, {len(b), len(a), len(b), len(a)}), HARKWELL_OK);
    EXPECT_EQ(s.kv_batched.n_seq, 4);
    ASSERT_EQ(s.batch_results.size(), 4u);
    EXPECT_EQ(s.batch_results[3].full_text, g["text"].get<std::string>());
}

TEST(Qwen3AsrBatch, TooLongUtterancesAreRefusedOneByOne) {
    const std::vector<float> a = speech("speech_a.wav");
    const std::vector<float> b = speech("speech_b.wav");
    // 290 positions: speech_b (16 rows: 287 needed) fits, speech_a (33 rows: 304) does not.
    {
        Loaded l(tiny_model(), 290);
        ASSERT_EQ(l.status, HARKWELL_OK);
        ASSERT_EQ(run(l, b), HARKWELL_OK);
        const std::string tb = harkwell_full_text(l.session);
        LogCapture log;
        // The call succeeds although one utterance is refused; each utterance carries its own
        // status.
        ASSERT_EQ(run_batch(l, {a.data(), b.data()}, {len(a), len(b)}), HARKWELL_OK);
        auto & s = session_of(l);
        ASSERT_EQ(s.batch_results.size(), 2u);
        EXPECT_EQ(s.batch_results[0].status, HARKWELL_ERR_INPUT_TOO_LONG);
        // The refused neighbour must not change this text: it equals the serial run's.
        EXPECT_EQ(s.batch_results[1].full_text, tb);
        EXPECT_TRUE(log.has("qwen3_asr run_batch: utterance 0 input too long — 33 audio + 15 prompt tokens exceed the "
                            "290-token context."))
            << log.dump();
    }
    // Nothing fits: one 17 per utterance, a message per index, and the call itself succeeds.
    Loaded l(tiny_model(), 100);
    ASSERT_EQ(l.status, HARKWELL_OK);
    LogCapture log;
    ASSERT_EQ(run_batch(l, {a.data(), b.data()}, {len(a), len(b)}), HARKWELL_OK);
    auto & s = session_of(l);
    ASSERT_EQ(s.batch_results.size(), 2u);
    for (const auto & r : s.batch_results) EXPECT_EQ(r.status, HARKWELL_ERR_INPUT_TOO_LONG);
    EXPECT_TRUE(log.has("utterance 0 input too long")) << log.dump();
    EXPECT_TRUE(log.has("utterance 1 input too long")) << log.dump();
    // With no utterance left to decode, the batched cache is not even created.
    EXPECT_EQ(s.kv_batched.k, nullptr);
}

TEST(Qwen3AsrBatch, UnknownLanguageFailsTheWholeCall) {
    Loaded l(edited("batch_xx", [](GgufEdit & e) { e.str_array_entry("general.languages", 29, "xx"); }));
    ASSERT_EQ(l.status, HARKWELL_OK);
    const std::vector<float> a = speech("speech_a.wav");
    // The language applies to the whole call, so an unusable one fails it outright and leaves no
    // results, unlike a bad length, which is charged to a single utterance.
    EXPECT_EQ(run_batch(l, {a.data(), a.data()}, {len(a), len(a)}, "xx"), HARKWELL_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(l.session->batch_results.empty());
}

// Without fused attention the batch runs serially; a cut transcript keeps its text and its 18, and the next
// utterance starts from a cleared result.
TEST(Qwen3AsrBatch, SerialFallbackKeepsTruncatedTranscripts) {
    setenv("HARKWELL_NO_FLASH", "1", 1);
    // With 300 positions speech_b fits, needing 16 + 15 + 256 = 287, and speech_a does not,
    // needing 304. One batch thus yields a truncated transcript, an invalid input and a refusal.
    Loaded l(endless_model(), 300);
    unsetenv("HARKWELL_NO_FLASH");
    ASSERT_EQ(l.status, HARKWELL_OK);
    auto & s = session_of(l);
    ASSERT_FALSE(s.dec_use_flash);
    const std::vector<float> a = speech("speech_a.wav");
    const std::vector<float> b = speech("speech_b.wav");
    // The middle entry pairs a null pointer with a length of 5, so the pointer alone must be
    // enough to reject it.
    ASSERT_EQ(run_batch(l, {b.data(), nullptr, a.data()}, {len(b), 5, len(a)}), HARKWELL_OK);
    EXPECT_EQ(s.kv_batched.k, nullptr) << "serial path";
    ASSERT_EQ(s.batch_results.size(), 3u);
    EXPECT_EQ(s.batch_results[0].status, HARKWELL_ERR_OUTPUT_TRUNCATED);
    EXPECT_TRUE(s.batch_results[0].has_result);
    EXPECT_NE(s.batch_results[0].raw_text, "");
    EXPECT_EQ(s.batch_results[1].status, HARKWELL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s.batch_results[2].status, HARKWELL_ERR_INPUT_TOO_LONG);
    // The truncated utterance ran earlier in the same session, so a result that wasn't cleared
    // would appear here as text or a segment belonging to speech_b.
    EXPECT_FALSE(s.batch_results[2].has_result);
    EXPECT_TRUE(s.batch_results[2].segments.empty());
}

TEST(Qwen3AsrBatch, AbortStopsTheBatch) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    // The callback answers true each time it is asked, so the batch stops at its first poll.
    l.session->abort_callback = [](void *) { return true; };
    const std::vector<float> a = speech("speech_a.wav");
    EXPECT_EQ(run_batch(l, {a.data(), a.data()}, {len(a), len(a)}), HARKWELL_ERR_ABORTED);
    EXPECT_TRUE(l.session->aborted);
    // An aborted batch leaves no partial results, and the session's flag tells the abort apart
    // from other failures.
    EXPECT_TRUE(l.session->batch_results.empty());
}

// The road the app takes: the owning binding over the exported entries.
TEST(Qwen3AsrBinding, TranscriptThroughHarkwellCpp) {
    const auto g = golden(kFamily);
    auto model = harkwell_cpp::model::Model::load(tiny_model(), HARKWELL_BACKEND_CPU);
    ASSERT_TRUE(model.has_value()) << model.error().text();
    EXPECT_EQ(model->arch(), "qwen3_asr");
    // The session is declared after the model and so is destroyed before it.
    auto session = model->session();
    ASSERT_TRUE(session.has_value()) << session.error().text();
    auto limits = session->limits();
    ASSERT_TRUE(limits.has_value());
    EXPECT_EQ(limits->max_audio_ms, 303360);
    harkwell_cpp::session::RunOptions options;
    options.timestamps = HARKWELL_TIMESTAMPS_NONE;
    auto t = session->run(speech("speech_a.wav"), options);
    ASSERT_TRUE(t.has_value()) << t.error().text();
    // The same golden text as through the C entries, so the binding must pass samples, options and
    // result through unchanged.
    EXPECT_EQ(t->full_text, g["text"].get<std::string>());
}

}  // namespace
}  // namespace harkwell::family_test::qwen3_asr_run_test
