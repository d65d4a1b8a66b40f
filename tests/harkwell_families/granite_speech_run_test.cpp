// Granite Speech runs on the kit's tiny model: the torch greedy transcript through the exported entry and
// through harkwell_cpp, the context and token caps, and the batched run against serial runs.
#include <gtest/gtest.h>

#include <cstdlib>

#include "family_fixture.h"
#include "family_helpers.h"
#include "harkwell_cpp/model.h"
#include "harkwell_cpp/session.h"
#include "models/granite/granite.h"
#include "support/gguf_edit.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"

namespace harkwell::family_test::granite_speech_run_test {
namespace {

namespace gr = harkwell::granite;
using harkwell::testing::GgufEdit;
using harkwell::testing::LogCapture;

const std::string kFamily = "granite_speech";

// The unedited kit model; tests that need another end token write an altered copy through GgufEdit
// and leave this file as it is.
std::string tiny_model() { return kit_dir(kFamily) + "/tiny_f32.gguf"; }
std::vector<float> audio(const char * name) { return f32_file(kit_dir(kFamily) + "/" + name); }

// The tiny model with an end token it never writes: every run stops at the token cap.
std::string endless_model() {
    // The function-local static runs the lambda once per process, so later callers share one
    // written file. The lambda returns a value, so a failed write can only be recorded with
    // EXPECT_TRUE; the path still comes back, and the callers' status check after loading stops
    // the test.
    static const std::string path = [] {
        GgufEdit e(tiny_model());
        e.u32("tokenizer.ggml.eos_token_id", golden(kFamily)["endless_eos_id"].get<uint32_t>());
        const std::string p = harkwell::testing::scratch_dir("granite_endless") + "/model.gguf";
        EXPECT_TRUE(e.write(p));
        return p;
    }();
    return path;
}

// The cast is unchecked and dereferences the session, so call it only after the load status was
// asserted and only with a Granite model.
gr::GraniteSession & session_of(const Loaded & l) { return static_cast<gr::GraniteSession &>(*l.session); }

// Builds the expected text from golden token ids with the model's own tokenizer, so a comparison
// covers the ids that were generated rather than a stored string.
std::string decoded(const Loaded & l, const std::vector<int> & ids) {
    return l.model->tokenizer()->decode(ids.data(), static_cast<int>(ids.size()));
}

TEST(GraniteRun, TranscribesToTheTorchGreedyText) {
    const auto g = golden(kFamily);
    const std::vector<float> a = audio("audio_a.f32");
    // The transcript must not depend on the element type of the key/value cache, so the default
    // type and F32 are held to the same golden text.
    for (int kv_type : {HARKWELL_KV_DEFAULT, HARKWELL_KV_F32}) {
        Loaded l(tiny_model(), 0, kv_type);
        ASSERT_EQ(l.status, HARKWELL_OK);
        for (int round = 0; round < 2; ++round) {  // the second run reuses the cache
            ASSERT_EQ(run(l, a), HARKWELL_OK) << kv_type;
            EXPECT_EQ(std::string(harkwell_full_text(l.session)), g["text"].get<std::string>()) << kv_type;
            // Without timestamps or speakers requested nothing is stripped from the output, so the
            // raw and the final text must be identical.
            EXPECT_STREQ(harkwell_raw_text(l.session), harkwell_full_text(l.session));
            ASSERT_EQ(harkwell_n_segments(l.session), 1);
            harkwell_segment seg;
            harkwell_segment_init(&seg);
            ASSERT_EQ(harkwell_get_segment(l.session, 0, &seg), HARKWELL_OK);
            // The single segment spans the whole input at 16 kHz with integer division: 16000
            // samples give 1000 ms, and a remainder below one millisecond is dropped.
            EXPECT_EQ(seg.t1_ms, static_cast<int64_t>(a.size()) * 1000 / 16000);
            EXPECT_EQ(harkwell_returned_timestamp_kind(l.session), HARKWELL_TIMESTAMPS_NONE);
        }
        const auto & s = session_of(l);
        EXPECT_EQ(s.n_audio_tokens, g["n_audio"].get<int>());
        // The golden prompt holds text and audio positions together, and the cache is sized from
        // that sum by kv_positions, which adds output room and rounds up.
        EXPECT_EQ(s.kv.n_ctx, gr::kv_positions(static_cast<int32_t>(g["prompt"].size())));
    }
}

TEST(GraniteRun, ContextLimitLeavesRoomFor256Tokens) {
    const auto g = golden(kFamily);
    const int T_prompt = static_cast<int>(g["prompt"].size());
    const std::vector<float> a = audio("audio_a.f32");
    {
        // One position short: the run needs the prompt plus 256 output positions, and this context
        // offers the prompt plus 255.
        Loaded l(tiny_model(), T_prompt + 255);
        ASSERT_EQ(l.status, HARKWELL_OK);
        LogCapture log;
        EXPECT_EQ(run(l, a), HARKWELL_ERR_INPUT_TOO_LONG);
        // The message splits the prompt length into its audio and text shares, so the text share
        // is the golden prompt size minus the audio tokens.
        EXPECT_TRUE(log.has("granite run: input too long — " + std::to_string(g["n_audio"].get<int>()) + " audio + " +
                            std::to_string(T_prompt - g["n_audio"].get<int>()) +
                            " prompt tokens leave no room for output within the " + std::to_string(T_prompt + 255) +
                            "-token context (need " + std::to_string(T_prompt + 256) + ")."))
            << log.dump();
        // A null cache tensor proves the length check came before the allocation, so a refused
        // input costs no cache memory.
        EXPECT_EQ(session_of(l).kv.k, nullptr) << "refused before the cache";
    }
    // The first size is the exact fit, which must be accepted. The second is far above the 4096
    // positions that the limits test below counts with, and such a request must still run.
    for (int n_ctx : {T_prompt + 256, 100000}) {
        Loaded l(tiny_model(), n_ctx);
        ASSERT_EQ(l.status, HARKWELL_OK);
        EXPECT_EQ(run(l, a), HARKWELL_OK) << n_ctx;
        EXPECT_EQ(std::string(harkwell_full_text(l.session)), g["text"].get<std::string>());
    }
}

TEST(GraniteRun, NoEndTokenStopsAt256WithTheText) {
    const auto g = golden(kFamily);
    Loaded l(endless_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    LogCapture log;
    // Truncation is reported as an error status, yet the text generated up to the cap stays
    // readable through the session.
    EXPECT_EQ(run(l, audio("audio_a.f32")), HARKWELL_ERR_OUTPUT_TRUNCATED);
    EXPECT_TRUE(log.has("granite run: output truncated at 256 tokens")) << log.dump();
    EXPECT_EQ(std::string(harkwell_full_text(l.session)), decoded(l, g["long_ids"].get<std::vector<int>>()));
}

TEST(GraniteRun, FirstTokenEndIsAnEmptyTranscript) {
    const auto g = golden(kFamily);
    GgufEdit e(tiny_model());
    // Makes the first token of the golden transcript the end token, so greedy decoding stops
    // before it has produced any text.
    e.u32("tokenizer.ggml.eos_token_id", g["ids"][0].get<uint32_t>());
    const std::string path = harkwell::testing::scratch_dir("granite_first_eos") + "/model.gguf";
    ASSERT_TRUE(e.write(path));
    Loaded l(path);
    ASSERT_EQ(l.status, HARKWELL_OK);
    const std::vector<float> a = audio("audio_a.f32");
    ASSERT_EQ(run(l, a), HARKWELL_OK);
    // An immediate end is a successful run: empty text, no truncation flag, and still one segment,
    // so callers can read segment 0 without a special case.
    EXPECT_STREQ(harkwell_full_text(l.session), "");
    EXPECT_FALSE(l.session->truncated);
    ASSERT_EQ(harkwell_n_segments(l.session), 1);
}

TEST(GraniteRun, TooShortAudioIsAnInvalidArgument) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const std::vector<float> a = audio("audio_a.f32");
    // With a hop of 160 samples, 200 samples give one mel frame, and the encoder needs a pair of
    // them for its first input frame.
    EXPECT_EQ(harkwell_run(l.session, a.data(), 200, nullptr), HARKWELL_ERR_INVALID_ARGUMENT);
}

harkwell_status run_batch(Loaded & l, const std::vector<const float *> & pcm, const std::vector<int32_t> & n) {
    // The helper calls the architecture's hook directly, so it clears earlier results itself.
    // Without this the size checks below could count entries of a previous batch.
    l.session->batch_results.clear();
    const harkwell_status s = gr::arch.run_batch(l.session, pcm.data(), n.data(), static_cast<int32_t>(pcm.size()), nullptr);
    // Runs after failed batches too. The batched cache outlives it, which the reuse check on the
    // cache pointer relies on.
    l.session->release_scratch();
    return s;
}

std::string serial_text(Loaded & l, const std::vector<float> & pcm) {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
    // function returns a string.
    EXPECT_EQ(run(l, pcm), HARKWELL_OK);
    return harkwell_full_text(l.session);
}

TEST(GraniteBatch, UtterancesWithAnEmptyOneEqualSerialRuns) {
    const std::vector<float> a = audio("audio_a.f32");
    const std::vector<float> b = audio("audio_b.f32");
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const std::string ta = serial_text(l, a), tb = serial_text(l, b);
    // The null utterance sits in the middle on purpose: its failure must keep its own index and
    // must not shift the result of the one after it. The call as a whole still succeeds.
    ASSERT_EQ(run_batch(l, {a.data(), nullptr, b.data()}, {static_cast<int32_t>(a.size()), 0, static_cast<int32_t>(b.size())}),
              HARKWELL_OK);
    auto & s = session_of(l);
    // Three lanes although one utterance is empty: the lane count follows the batch size, not the
    // number of usable inputs.
    EXPECT_EQ(s.kv_batched.n_seq, 3) << "the batched path ran";
    EXPECT_EQ(s.kv_batched_ctx, 1024);
    ASSERT_EQ(s.batch_results.size(), 3u);
    EXPECT_EQ(s.batch_results[0].status, HARKWELL_OK);
    EXPECT_EQ(s.batch_results[0].full_text, ta);
    EXPECT_EQ(s.batch_results[1].status, HARKWELL_ERR_INVALID_ARGUMENT);
    EXPECT_FALSE(s.batch_results[1].has_result);
    EXPECT_EQ(s.batch_results[2].full_text, tb);
    EXPECT_EQ(s.batch_results[2].segments.at(0).t1_ms, static_cast<int64_t>(b.size()) * 1000 / 16000);

    // The same lane count and size reuse the cache.
    ggml_tensor * cache = s.kv_batched.k;
    // The order changes and one utterance appears twice, so a result that leaked from the previous
    // batch or from a neighbouring lane would show as the wrong text.
    ASSERT_EQ(run_batch(l, {b.data(), a.data(), b.data()},
                        {static_cast<int32_t>(b.size()), static_cast<int32_t>(a.size()), static_cast<int32_t>(b.size())}),
              HARKWELL_OK);
    EXPECT_EQ(s.kv_batched.k, cache);
    EXPECT_EQ(s.batch_results[0].full_text, tb);
    EXPECT_EQ(s.batch_results[1].full_text, ta);
}

TEST(GraniteBatch, TooLongUtteranceIsRefusedAlone) {
    const auto g = golden(kFamily);
    const std::vector<float> a = audio("audio_a.f32");
    const std::vector<float> b = audio("audio_b.f32");  // fewer audio tokens than a
    // The context is one position short for the first utterance. The second has fewer audio tokens
    // and therefore a shorter prompt, so it still fits.
    Loaded l(tiny_model(), static_cast<int32_t>(g["prompt"].size()) + 255);
    ASSERT_EQ(l.status, HARKWELL_OK);
    const std::string tb = serial_text(l, b);
    LogCapture log;
    // The refusal belongs to the utterance's own result; the batch status stays OK so that the
    // other result can be used.
    ASSERT_EQ(run_batch(l, {a.data(), b.data()}, {static_cast<int32_t>(a.size()), static_cast<int32_t>(b.size())}),
              HARKWELL_OK);
    auto & s = session_of(l);
    ASSERT_EQ(s.batch_results.size(), 2u);
    EXPECT_EQ(s.batch_results[0].status, HARKWELL_ERR_INPUT_TOO_LONG);
    EXPECT_EQ(s.batch_results[1].full_text, tb);
    EXPECT_TRUE(log.has("granite run_batch: utterance 0 input too long")) << log.dump();
}

// A truncated transcript keeps its text and its 18 in both paths.
TEST(GraniteBatch, TruncatedTranscriptsKeepTheirText) {
    const std::vector<float> a = audio("audio_a.f32");
    for (bool flash : {true, false}) {
        // The variable is set just around the load and removed before the first assertion, so a
        // failing ASSERT cannot leave it behind for later tests.
        if (!flash) setenv("HARKWELL_NO_FLASH", "1", 1);
        Loaded l(endless_model());
        unsetenv("HARKWELL_NO_FLASH");
        ASSERT_EQ(l.status, HARKWELL_OK);
        auto & s = session_of(l);
        // Confirms that the variable took effect; otherwise both rounds could take the same path
        // unnoticed.
        ASSERT_EQ(s.dec_use_flash, flash);
        ASSERT_EQ(run_batch(l, {a.data(), nullptr}, {static_cast<int32_t>(a.size()), 5}), HARKWELL_OK);
        // Without flash attention the batched cache is never created, which shows that this round
        // went the other way.
        EXPECT_EQ(s.kv_batched.k != nullptr, flash);
        ASSERT_EQ(s.batch_results.size(), 2u);
        EXPECT_EQ(s.batch_results[0].status, HARKWELL_ERR_OUTPUT_TRUNCATED) << flash;
        EXPECT_TRUE(s.batch_results[0].has_result) << flash;
        EXPECT_EQ(s.batch_results[0].full_text, decoded(l, golden(kFamily)["long_ids"].get<std::vector<int>>())) << flash;
        EXPECT_EQ(s.batch_results[1].status, HARKWELL_ERR_INVALID_ARGUMENT);
    }
}

TEST(GraniteBatch, AbortStopsTheBatch) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    // Asks to stop at the first poll, so the batch must end before it stores any result.
    l.session->abort_callback = [](void *) { return true; };
    const std::vector<float> a = audio("audio_a.f32");
    EXPECT_EQ(run_batch(l, {a.data(), a.data()}, {static_cast<int32_t>(a.size()), static_cast<int32_t>(a.size())}),
              HARKWELL_ERR_ABORTED);
    EXPECT_TRUE(l.session->aborted);
    EXPECT_TRUE(l.session->batch_results.empty());
}

TEST(GraniteBinding, TranscriptThroughHarkwellCpp) {
    const auto g = golden(kFamily);
    auto model = harkwell_cpp::model::Model::load(tiny_model(), HARKWELL_BACKEND_CPU);
    ASSERT_TRUE(model.has_value()) << model.error().text();
    EXPECT_EQ(model->arch(), "granite_speech");
    auto session = model->session();
    ASSERT_TRUE(session.has_value()) << session.error().text();
    auto limits = session->limits();
    ASSERT_TRUE(limits.has_value());
    // 4096 - 64 - 256 leaves 3776 positions, so 377600 ms. This is slightly more than the 377400
    // ms in the model's capabilities, which fits a count in whole projector windows of 300 ms.
    EXPECT_EQ(limits->max_audio_ms, (4096 - 64 - 256) * 100);  // the core's rule: free positions x 100 ms
    harkwell_cpp::session::RunOptions options;
    options.timestamps = HARKWELL_TIMESTAMPS_NONE;
    const std::vector<float> a = audio("audio_a.f32");
    auto t = session->run(a, options);
    ASSERT_TRUE(t.has_value()) << t.error().text();
    EXPECT_EQ(t->full_text, g["text"].get<std::string>());
    // Speaker attribution with word timestamps is refused before the run.
    options.timestamps = HARKWELL_TIMESTAMPS_WORD;
    options.diarize = HARKWELL_SWITCH_ON;
    auto refused = session->run(a, options);
    ASSERT_FALSE(refused.has_value());
}

}  // namespace
}  // namespace harkwell::family_test::granite_speech_run_test
