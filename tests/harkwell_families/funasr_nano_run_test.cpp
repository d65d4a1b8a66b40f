// FunASR-Nano runs on the kit's tiny model: the greedy transcript of the torch reference through the exported
// entry and through harkwell_cpp, the context and token caps, and the batched run against serial runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <tuple>

#include "core/audio_llm/audio_llm.h"
#include "family_fixture.h"
#include "family_helpers.h"
#include "harkwell_cpp/model.h"
#include "harkwell_cpp/session.h"
#include "models/funasr_nano/funasr_nano.h"
#include "support/gguf_edit.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"

namespace harkwell::family_test::funasr_nano_run_test {
namespace {

namespace fn = harkwell::funasr_nano;
using harkwell::testing::GgufEdit;
using harkwell::testing::LogCapture;

// Drives the model along three routes and compares each with the kit's golden record or with
// another route: single runs through harkwell_run, batches handed straight to fn::arch.run_batch,
// and runs through the harkwell_cpp binding. Two model files feed them, the tiny one, which ends
// by itself, and an endless copy, which runs into a cap. After a run the tests cast the session to
// FunAsrNanoSession to look at its caches, which tells them which path was taken. The greedy loop
// is also tested without a model, by passing greedy_decode a scripted step.
const std::string kFamily = "funasr_nano";

std::string tiny_model() { return kit_dir(kFamily) + "/tiny_f32.gguf"; }
std::vector<float> audio(const char * name) { return f32_file(kit_dir(kFamily) + "/" + name); }

// The tiny model with an end token it never writes: every run stops at the token cap.
std::string endless_model() {
    // The static is initialised on the first call, so the copy is written once per process and
    // later calls only return its path. The lambda returns a string, so it can use EXPECT but not
    // ASSERT, which needs a void function.
    static const std::string path = [] {
        GgufEdit e(tiny_model());
        e.u32("tokenizer.ggml.eos_token_id", golden(kFamily)["endoftext_id"].get<uint32_t>());
        const std::string p = harkwell::testing::scratch_dir("funasr_endless") + "/model.gguf";
        EXPECT_TRUE(e.write(p));
        return p;
    }();
    return path;
}

TEST(FunAsrNanoRun, TranscribesToTheTorchGreedyText) {
    const auto g = golden(kFamily);
    const std::vector<float> a = audio("audio_a.f32");
    // A fresh model and session for each cache type; the transcript must not depend on how the
    // cache stores its values.
    for (int kv_type : {HARKWELL_KV_DEFAULT, HARKWELL_KV_F32}) {
        Loaded l(tiny_model(), 0, kv_type);
        ASSERT_EQ(l.status, HARKWELL_OK);
        for (int round = 0; round < 2; ++round) {  // the second run reuses the cleared cache
            ASSERT_EQ(run(l, a), HARKWELL_OK) << kv_type;
            EXPECT_EQ(std::string(harkwell_full_text(l.session)), g["text"].get<std::string>()) << kv_type;
            EXPECT_STREQ(harkwell_raw_text(l.session), harkwell_full_text(l.session));
            ASSERT_EQ(harkwell_n_segments(l.session), 1);
            harkwell_segment seg;
            harkwell_segment_init(&seg);
            ASSERT_EQ(harkwell_get_segment(l.session, 0, &seg), HARKWELL_OK);
            EXPECT_EQ(seg.t0_ms, 0);
            // One segment covers the whole input, from 0 to its length at 16 samples per
            // millisecond, rounded down by the integer division.
            EXPECT_EQ(seg.t1_ms, static_cast<int64_t>(a.size()) * 1000 / 16000);
            EXPECT_EQ(harkwell_returned_timestamp_kind(l.session), HARKWELL_TIMESTAMPS_NONE);
            EXPECT_EQ(harkwell_n_tokens(l.session), 0);
        }
        EXPECT_EQ(static_cast<fn::FunAsrNanoSession &>(*l.session).kv.n_ctx, 2048);
    }
}

TEST(FunAsrNanoRun, PromptBeyondTheContextIs17BeforeTheCacheIsTouched) {
    const std::vector<float> a = audio("audio_a.f32");
    // The need is 3 audio + 59 prompt + 256 output tokens = 318, so 317 is refused for one missing
    // position. The full output cap is reserved up front, not just room for one token.
    for (int n_ctx : {300, 317}) {
        Loaded l(tiny_model(), n_ctx);
        ASSERT_EQ(l.status, HARKWELL_OK);
        auto & s = static_cast<fn::FunAsrNanoSession &>(*l.session);
        // Taken before the run so that a cache remade during the refused run would show up as
        // another tensor.
        ggml_tensor * k_before = s.kv.k;
        LogCapture log;
        EXPECT_EQ(run(l, a), HARKWELL_ERR_INPUT_TOO_LONG) << n_ctx;
        EXPECT_TRUE(log.has("funasr_nano run: input too long — 3 audio + 59 prompt tokens leave no room for output "
                            "within the " + std::to_string(n_ctx) + "-token context (need 318)."))
            << log.dump();
        EXPECT_EQ(s.kv.k, k_before);
        // The cache keeps 2048 positions although the session was opened with 300 or 317: the
        // session's limit is checked apart from the size of the cache.
        EXPECT_EQ(s.kv.n_ctx, 2048);
        EXPECT_STREQ(harkwell_full_text(l.session), "");
    }
    // Exactly enough room: decodes; an n_ctx above the model's positions means the model's own.
    for (int n_ctx : {318, 100000}) {
        Loaded l(tiny_model(), n_ctx);
        ASSERT_EQ(l.status, HARKWELL_OK);
        EXPECT_EQ(run(l, a), HARKWELL_OK) << n_ctx;
    }
}

TEST(FunAsrNanoRun, NoEndTokenStopsAtTheCapWithTheTranscript) {
    Loaded l(endless_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    LogCapture log;
    EXPECT_EQ(run(l, audio("audio_a.f32")), HARKWELL_ERR_OUTPUT_TRUNCATED);
    EXPECT_TRUE(log.has("funasr_nano run: output truncated at 256 tokens")) << log.dump();
    // The error status does not discard the result: the text and its segment stay readable on the
    // session.
    EXPECT_NE(std::string(harkwell_full_text(l.session)), "");
    EXPECT_EQ(harkwell_n_segments(l.session), 1);
}

// The caller's own stops in the run parameters: a token cap below the family's (reaching it is a cut transcript,
// so the caller can split the audio), and an abort callback polled before the prefill and every step, which
// stands in for the session's during that run only.
TEST(FunAsrNanoRun, TheCallersTokenCapAndAbortCallbackStopTheRun) {
    const std::vector<float> a = audio("audio_a.f32");
    // One session serves all the runs below, so a cap or callback left over from one run would
    // upset the next.
    Loaded l(endless_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    harkwell_run_params p;
    // Each case is the cap, the struct size the caller declares, the expected status and the token
    // count in the log. The family's 256 is a ceiling: 10 cuts at 10, 300 still cuts at 256, and 0
    // means no cap of the caller's own. Only the first case names its type; the other braces
    // convert to it.
    for (const auto & [cap, size, status, cut_at] :
         {std::tuple{10, 88u, HARKWELL_ERR_OUTPUT_TRUNCATED, 10}, {1, 88u, HARKWELL_ERR_OUTPUT_TRUNCATED, 1},
          {300, 88u, HARKWELL_ERR_OUTPUT_TRUNCATED, 256}, {0, 88u, HARKWELL_ERR_OUTPUT_TRUNCATED, 256},
          {10, 72u, HARKWELL_ERR_OUTPUT_TRUNCATED, 256} /* an older record has no cap */,
          {-1, 88u, HARKWELL_ERR_INVALID_ARGUMENT, 0}}) {
        // Filled afresh on each pass and before the two overrides, so nothing carries over from
        // the previous case.
        harkwell_run_params_init(&p);
        p.struct_size = size;
        p.max_new_tokens = cap;
        LogCapture log;
        EXPECT_EQ(run(l, a, &p), status) << cap << " " << size;
        // A cut_at of 0 marks the refused case, which decodes nothing and so has no truncation
        // line to look for.
        if (cut_at > 0)
            EXPECT_TRUE(log.has("funasr_nano run: output truncated at " + std::to_string(cut_at) + " tokens")) << log.dump();
    }
    EXPECT_EQ(l.session->run_max_new_tokens, 0) << "the cap lasts one run";

    // The count and the limit reach the callback through its user-data pointer, as the lambda
    // captures nothing. It answers true on call stop_after + 1.
    struct Polls {
        int calls = 0, stop_after = 0;
    } polls;
    int own = 0;
    // Counts its calls but has a limit far above what a run of 256 tokens polls, so it never ends
    // a run here; only the count matters.
    l.session->abort_callback = [](void * u) { return ++*static_cast<int *>(u) > 1000000; };
    l.session->abort_user_data = &own;
    harkwell_run_params_init(&p);
    p.abort_callback = [](void * u) {
        auto * q = static_cast<Polls *>(u);
        return ++q->calls > q->stop_after;
    };
    p.abort_user_data = &polls;
    for (int stop_after : {0, 1, 5}) {  // at the start, before the prefill, before the fourth step
        // With stop_after 5 the sixth poll stops the run: one at the start, one before the
        // prefill, then one before each of steps one to four.
        polls = {0, stop_after};
        EXPECT_EQ(run(l, a, &p), HARKWELL_ERR_ABORTED) << stop_after;
        // Exactly one call more than was let through: after the callback has said stop it is not
        // asked again.
        EXPECT_EQ(polls.calls, stop_after + 1);
        EXPECT_TRUE(l.session->aborted);
    }
    EXPECT_EQ(own, 0) << "the session's own callback sat out those runs";
    // No parameters this time, so the session's own callback is polled. The prefill gives the
    // first token and 255 steps the rest, which with the two earlier polls makes at least 257
    // calls.
    EXPECT_EQ(run(l, a), HARKWELL_ERR_OUTPUT_TRUNCATED);
    EXPECT_GT(own, 256) << "and is back afterwards";
    // The callback's user data points at a local declared after l, which is therefore destroyed
    // before the session is freed.
    l.session->abort_callback = nullptr;

    // Through the binding, the way the app passes them.
    auto model = harkwell_cpp::model::Model::load(endless_model(), HARKWELL_BACKEND_CPU);
    ASSERT_TRUE(model.has_value());
    auto session = model->session();
    ASSERT_TRUE(session.has_value());
    harkwell_cpp::session::RunOptions options;
    options.max_new_tokens = 12;
    auto cut = session->run(a, options);
    // The binding reports a cut transcript as an error and not as a value, so has_value() is false
    // even though tokens were decoded.
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind(), harkwell_cpp::error::Kind::Truncated);
    int asked = 0;
    // Lets three polls pass and stops at the fourth, well before the cap of 12 that is still set
    // could end the run.
    options.abort = [&asked] { return ++asked > 3; };
    auto stopped = session->run(a, options);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().kind(), harkwell_cpp::error::Kind::Aborted);
    EXPECT_EQ(asked, 4);
    // The return type is written out because a body that only throws would deduce void, while the
    // check has to yield a bool.
    options.abort = [] () -> bool { throw std::runtime_error("no"); };
    auto thrown = session->run(a, options);
    ASSERT_FALSE(thrown.has_value());
    EXPECT_EQ(thrown.error().kind(), harkwell_cpp::error::Kind::Aborted) << "a throwing check stops the run";
    options.max_new_tokens = -2;
    // The throwing check is removed first, so that the refusal below can come only from the
    // negative cap.
    options.abort = {};
    auto refused = session->run(a, options);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), harkwell_cpp::error::Kind::InvalidArgument);
}

// The stop rules of the greedy loop on a scripted decoder.
TEST(AudioLlmGreedy, CapBudgetAndEndToken) {
    constexpr int32_t kEos = 7;
    struct Case {
        const char * name;
        int eos_at;  // list index at which the step returns eos; -1 never
        int budget;
        size_t want_len;
        bool want_truncated;
    };
    // The first token counts towards the list, so step j fills index j + 1. In "early", steps 0 to
    // 2 give {1, 2, 2, 7}: four ids, with the end token kept and no truncation. In "context end",
    // a budget of 5 allows five steps, so six ids. An end token at index 255 still fits the cap of
    // 256; at index 256 it comes too late and the run counts as cut.
    for (const Case & c : {Case{"never", -1, 10000, 256, true}, Case{"eos as the 256th", 255, 10000, 256, false},
                           Case{"eos as the 257th", 256, 10000, 256, true}, Case{"early", 3, 10000, 4, false},
                           Case{"context end", -1, 5, 6, true}}) {
        audio_llm::GreedyResult r;
        int32_t expected_pos = 40;
        const auto step = [&](int32_t token, int32_t pos, int j, int32_t & next) {
            // Positions must start at 40 and rise by one with each step; a skipped or repeated
            // position would fail here.
            EXPECT_EQ(pos, expected_pos++) << c.name;
            // Each step is fed the token before it: the first token 1 at step 0, then the 2 that
            // the previous step returned. An end token fed back in would fail too.
            EXPECT_EQ(token, j == 0 ? 1 : 2) << c.name;
            next = j + 1 == c.eos_at ? kEos : 2;
            return HARKWELL_OK;
        };
        ASSERT_EQ(audio_llm::greedy_decode(1, 40, kEos, 256, c.budget, step, r), HARKWELL_OK);
        EXPECT_EQ(r.ids.size(), c.want_len) << c.name;
        EXPECT_EQ(r.truncated, c.want_truncated) << c.name;
    }
    audio_llm::GreedyResult r;
    // Fails whenever it is called, so an OK result proves that no step was taken, and the second
    // call below shows that a step's error comes back unchanged.
    const auto never = [](int32_t, int32_t, int, int32_t &) { return HARKWELL_ERR_GGUF_LOAD; };
    EXPECT_EQ(audio_llm::greedy_decode(kEos, 0, kEos, 256, 100, never, r), HARKWELL_OK) << "eos first: no step";
    EXPECT_EQ(r.ids, std::vector<int32_t>{kEos});
    EXPECT_EQ(audio_llm::greedy_decode(1, 0, kEos, 256, 100, never, r), HARKWELL_ERR_GGUF_LOAD);
}

// HARKWELL_MAX_NEW_TOKENS lowers the cap (a benchmark's random decoder stops where real speech would, as at its
// end token: not truncated); a value that is not a whole number below the cap changes nothing.
TEST(AudioLlmGreedy, TheEnvironmentLowersTheCap) {
    // Never returns the end token 7, so only a cap can end the loop.
    const auto step = [](int32_t, int32_t, int, int32_t & next) {
        next = 2;
        return HARKWELL_OK;
    };
    // "5x" must be rejected as a whole and not read as 5. "256" equals the cap and does not lower
    // it, so that run is still truncated.
    for (const auto & [value, want] : {std::pair<const char *, size_t>{"5", 5}, {"1", 1}, {"256", 256}, {"300", 256},
                                       {"0", 256}, {"-3", 256}, {"5x", 256}, {"", 256}}) {
        ::setenv("HARKWELL_MAX_NEW_TOKENS", value, 1);
        audio_llm::GreedyResult r;
        ASSERT_EQ(audio_llm::greedy_decode(1, 0, 7, 256, 10000, step, r), HARKWELL_OK);
        EXPECT_EQ(r.ids.size(), want) << "HARKWELL_MAX_NEW_TOKENS=" << value;
        // Only a run that reached the real cap of 256 is marked as cut; one stopped early by the
        // variable is not.
        EXPECT_EQ(r.truncated, want == 256) << value;
    }
    ::unsetenv("HARKWELL_MAX_NEW_TOKENS");
}

// Calls the family's entry directly, so the result list is emptied here; otherwise results of an
// earlier batch would still be in it. The results and the batched cache are read after
// release_scratch, which must leave both in place.
harkwell_status run_batch(Loaded & l, const std::vector<const float *> & pcm, const std::vector<int32_t> & n) {
    l.session->batch_results.clear();
    const harkwell_status s = fn::arch.run_batch(l.session, pcm.data(), n.data(), static_cast<int32_t>(pcm.size()), nullptr);
    l.session->release_scratch();
    return s;
}

// Returns a copy of the text, so it stays valid when the session runs again and can be compared
// with later results. Uses EXPECT because ASSERT cannot be used in a function that returns a
// value.
std::string serial_text(Loaded & l, const std::vector<float> & pcm) {
    EXPECT_EQ(run(l, pcm), HARKWELL_OK);
    return harkwell_full_text(l.session);
}

TEST(FunAsrNanoBatch, ThreeUtterancesWithAnEmptyOneEqualSerialRuns) {
    const std::vector<float> a = audio("audio_a.f32");
    const std::vector<float> b = audio("audio_b.f32");
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const std::string ta = serial_text(l, a), tb = serial_text(l, b);
    // The missing utterance keeps its place: the batch as a whole succeeds, and the refusal is
    // recorded only in result 1.
    ASSERT_EQ(run_batch(l, {a.data(), nullptr, b.data()}, {static_cast<int32_t>(a.size()), 0, static_cast<int32_t>(b.size())}),
              HARKWELL_OK);
    auto & s = static_cast<fn::FunAsrNanoSession &>(*l.session);
    EXPECT_EQ(s.kv_batched.n_seq, 3) << "the batched path ran";
    ASSERT_EQ(s.batch_results.size(), 3u);
    EXPECT_EQ(s.batch_results[0].status, HARKWELL_OK);
    EXPECT_EQ(s.batch_results[0].full_text, ta);
    EXPECT_EQ(s.batch_results[1].status, HARKWELL_ERR_INVALID_ARGUMENT);
    EXPECT_FALSE(s.batch_results[1].has_result);
    EXPECT_EQ(s.batch_results[2].full_text, tb);
    // The end time follows b's own sample count, not that of another utterance in the batch.
    EXPECT_EQ(s.batch_results[2].segments.at(0).t1_ms, static_cast<int64_t>(b.size()) * 1000 / 16000);

    // Again with the same size reuses the batched cache.
    ggml_tensor * cache = s.kv_batched.k;
    // The order changes on purpose: slot 1, refused in the first batch, must now hold the text of
    // a.
    ASSERT_EQ(run_batch(l, {b.data(), a.data(), b.data()}, {static_cast<int32_t>(b.size()), static_cast<int32_t>(a.size()),
                                                            static_cast<int32_t>(b.size())}),
              HARKWELL_OK);
    EXPECT_EQ(s.kv_batched.k, cache);
    EXPECT_EQ(s.batch_results[0].full_text, tb);
    EXPECT_EQ(s.batch_results[1].full_text, ta);
}

// In a batch, an utterance whose prompt does not fit gets 17 and the others are still decoded.
TEST(FunAsrNanoBatch, TooLongUtteranceIsRefusedAlone) {
    const std::vector<float> a = audio("audio_a.f32");
    std::vector<float> longer;
    for (int i = 0; i < 4; ++i) longer.insert(longer.end(), a.begin(), a.end());  // 12 audio rows: need 327
    // 320 lies between the two needs: a alone takes 3 + 59 + 256 = 318, four copies of it take 12
    // + 59 + 256 = 327.
    Loaded l(tiny_model(), 320);
    ASSERT_EQ(l.status, HARKWELL_OK);
    const std::string ta = serial_text(l, a);
    LogCapture log;
    ASSERT_EQ(run_batch(l, {longer.data(), a.data()}, {static_cast<int32_t>(longer.size()), static_cast<int32_t>(a.size())}),
              HARKWELL_OK);
    auto & s = static_cast<fn::FunAsrNanoSession &>(*l.session);
    ASSERT_EQ(s.batch_results.size(), 2u);
    EXPECT_EQ(s.batch_results[0].status, HARKWELL_ERR_INPUT_TOO_LONG);
    EXPECT_EQ(s.batch_results[1].full_text, ta);
    EXPECT_TRUE(log.has("funasr_nano run_batch: utterance 0 input too long")) << log.dump();
}

// Without fused attention the batch runs serially; a cut transcript keeps its text and its 18.
TEST(FunAsrNanoBatch, SerialFallbackKeepsTruncatedTranscripts) {
    // The variable needs to be set only while the model and session are created. It is removed
    // before the first ASSERT, so a failed load cannot leave it set for later tests.
    setenv("HARKWELL_NO_FLASH", "1", 1);
    Loaded l(endless_model());
    unsetenv("HARKWELL_NO_FLASH");
    ASSERT_EQ(l.status, HARKWELL_OK);
    auto & s = static_cast<fn::FunAsrNanoSession &>(*l.session);
    // A precondition: with fused attention on, the batch would not take the serial path this test
    // is about.
    ASSERT_FALSE(s.dec_use_flash);
    const std::vector<float> a = audio("audio_a.f32");
    // The second utterance has a length of 5 but no samples, so the null pointer alone must be
    // enough to refuse it.
    ASSERT_EQ(run_batch(l, {a.data(), nullptr}, {static_cast<int32_t>(a.size()), 5}), HARKWELL_OK);
    EXPECT_EQ(s.kv_batched.k, nullptr) << "serial path";
    ASSERT_EQ(s.batch_results.size(), 2u);
    EXPECT_EQ(s.batch_results[0].status, HARKWELL_ERR_OUTPUT_TRUNCATED);
    EXPECT_TRUE(s.batch_results[0].has_result);
    EXPECT_NE(s.batch_results[0].full_text, "");
    EXPECT_EQ(s.batch_results[1].status, HARKWELL_ERR_INVALID_ARGUMENT);
}

TEST(FunAsrNanoBatch, AbortStopsTheBatch) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    // Says stop at the very first poll, so no utterance gets a result. The abort is the status of
    // the whole call, not an entry in the list.
    l.session->abort_callback = [](void *) { return true; };
    const std::vector<float> a = audio("audio_a.f32");
    EXPECT_EQ(run_batch(l, {a.data(), a.data()}, {static_cast<int32_t>(a.size()), static_cast<int32_t>(a.size())}),
              HARKWELL_ERR_ABORTED);
    EXPECT_TRUE(l.session->aborted);
    EXPECT_TRUE(l.session->batch_results.empty());
}

// The road the app takes: the owning binding over the exported entries.
TEST(FunAsrNanoBinding, TranscriptThroughHarkwellCpp) {
    const auto g = golden(kFamily);
    auto model = harkwell_cpp::model::Model::load(tiny_model(), HARKWELL_BACKEND_CPU);
    ASSERT_TRUE(model.has_value()) << model.error().text();
    EXPECT_EQ(model->arch(), "funasr_nano");
    EXPECT_TRUE(model->supports(HARKWELL_FEATURE_ITN));
    auto session = model->session();
    ASSERT_TRUE(session.has_value()) << session.error().text();
    auto limits = session->limits();
    ASSERT_TRUE(limits.has_value());
    EXPECT_EQ(limits->max_audio_ms, 837120);
    harkwell_cpp::session::RunOptions options;
    options.timestamps = HARKWELL_TIMESTAMPS_NONE;
    options.itn = HARKWELL_SWITCH_OFF;
    const std::vector<float> a = audio("audio_a.f32");
    auto t = session->run(a, options);
    ASSERT_TRUE(t.has_value()) << t.error().text();
    EXPECT_EQ(t->full_text, g["text"].get<std::string>());

    auto endless = harkwell_cpp::model::Model::load(endless_model());
    ASSERT_TRUE(endless.has_value());
    auto es = endless->session();
    ASSERT_TRUE(es.has_value());
    auto cut = es->run(a, options);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind(), harkwell_cpp::error::Kind::Truncated);
    // A truncation error carries the text decoded so far. The pointer is asserted before the next
    // line reads through it.
    ASSERT_NE(cut.error().partial(), nullptr);
    EXPECT_NE(cut.error().partial()->full_text, "");
}

}  // namespace
}  // namespace harkwell::family_test::funasr_nano_run_test
