// Voxtral runs on the kit's tiny model: the torch greedy transcript through the exported entry and through
// harkwell_cpp, chunked prefill, the context, budget and abort statuses, and the batched run against single runs.
#include <gtest/gtest.h>

#include <cstdlib>

#include "family_fixture.h"
#include "family_helpers.h"
#include "harkwell_cpp/model.h"
#include "harkwell_cpp/session.h"
#include "models/voxtral/voxtral.h"
#include "support/gguf_edit.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"

namespace harkwell::family_test::voxtral_run_test {
namespace {

namespace vx = harkwell::voxtral;
using harkwell::testing::GgufEdit;
using harkwell::testing::LogCapture;

const std::string kFamily = "voxtral";
constexpr int kPromptA = 15;  // 10 audio tokens + 5 others

std::string tiny_model() { return kit_dir(kFamily) + "/tiny_f32.gguf"; }
std::vector<float> audio(const char * name) { return f32_file(kit_dir(kFamily) + "/" + name); }

std::string edited_once(const std::string & name, const std::function<void(GgufEdit &)> & edit) {
    GgufEdit e(tiny_model());
    edit(e);
    const std::string p = harkwell::testing::scratch_dir("voxtral_" + name) + "/model.gguf";
    EXPECT_TRUE(e.write(p));
    return p;
}

// The tiny model with an end token it never writes: every run stops at the budget.
std::string endless_model() {
    static const std::string path = edited_once("endless", [](GgufEdit & e) {
        e.u32("tokenizer.ggml.eos_token_id", golden(kFamily)["never_id"].get<uint32_t>());
    });
    return path;
}

vx::VoxtralSession & session_of(const Loaded & l) { return static_cast<vx::VoxtralSession &>(*l.session); }

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char * name, const char * value) : name_(name) { setenv(name, value, 1); }
    ~ScopedEnv() { unsetenv(name_); }

private:
    const char * name_;
};

TEST(VoxtralRun, TranscribesToTheTorchGreedyText) {
    const auto g = golden(kFamily);
    const std::vector<float> a = audio("audio_a.f32");
    for (int kv_type : {HARKWELL_KV_DEFAULT, HARKWELL_KV_F32}) {
        Loaded l(tiny_model(), 0, kv_type);
        ASSERT_EQ(l.status, HARKWELL_OK);
        for (int round = 0; round < 2; ++round) {  // the second run reuses the cleared cache
            ASSERT_EQ(run(l, a), HARKWELL_OK) << kv_type;
            EXPECT_EQ(std::string(harkwell_full_text(l.session)), g["text"].get<std::string>()) << kv_type;
            ASSERT_EQ(harkwell_n_segments(l.session), 1);
            harkwell_segment seg;
            harkwell_segment_init(&seg);
            ASSERT_EQ(harkwell_get_segment(l.session, 0, &seg), HARKWELL_OK);
            EXPECT_EQ(seg.t0_ms, 0);
            EXPECT_EQ(seg.t1_ms, static_cast<int64_t>(a.size()) * 1000 / 16000);
            EXPECT_EQ(harkwell_returned_timestamp_kind(l.session), HARKWELL_TIMESTAMPS_NONE);
            EXPECT_EQ(harkwell_n_tokens(l.session), 0);
        }
        EXPECT_EQ(session_of(l).kv.n_ctx, 4096) << "the cache never shrinks";
    }
}

TEST(VoxtralRun, ChunkedPrefillAndPlainAttentionGiveTheSameTranscript) {
    const auto g = golden(kFamily);
    const std::vector<float> a = audio("audio_a.f32");
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    for (const char * chunk : {"1", "4", "14"}) {
        ScopedEnv env("HARKWELL_PREFILL_CHUNK", chunk);
        LogCapture log;
        ASSERT_EQ(run(l, a), HARKWELL_OK) << chunk;
        EXPECT_EQ(std::string(harkwell_full_text(l.session)), g["text"].get<std::string>()) << chunk;
        EXPECT_TRUE(log.has("voxtral prefill: 15 tokens in")) << log.dump();
    }
    // Plain attention in the encoder and the decoder gives the same transcript as the fused one.
    ScopedEnv env("HARKWELL_NO_FLASH", "1");
    Loaded plain(tiny_model());
    ASSERT_EQ(plain.status, HARKWELL_OK);
    ASSERT_FALSE(session_of(plain).enc_use_flash);
    ASSERT_EQ(run(plain, a), HARKWELL_OK);
    EXPECT_EQ(std::string(harkwell_full_text(plain.session)), g["text"].get<std::string>());
}

TEST(VoxtralRun, WindowsFollowTheSampleCount) {
    // One sample more than a window makes a second, silent window and twice the audio tokens: the prompt of
    // 3200 samples (5 audio tokens) fits a context of 460, that of 3201 (10) does not.
    std::vector<float> a = audio("audio_a.f32");
    a.resize(3200);
    Loaded l(tiny_model(), 460);
    ASSERT_EQ(l.status, HARKWELL_OK);
    EXPECT_EQ(run(l, a), HARKWELL_OK);
    a.push_back(0.0f);
    LogCapture log;
    EXPECT_EQ(run(l, a), HARKWELL_ERR_INPUT_TOO_LONG);
    EXPECT_TRUE(log.has("voxtral run: input too long — 10 audio tokens + 5 prompt exceed the 460-token context (need "
                        "463 incl. generation reserve)"))
        << log.dump();
}

TEST(VoxtralRun, ContextBudgetAbortAndMelStatuses) {
    const std::vector<float> a = audio("audio_a.f32");
    {
        // The prompt plus the 448-token reserve must fit: 15 + 448.
        Loaded l(tiny_model(), kPromptA + 447);
        ASSERT_EQ(l.status, HARKWELL_OK);
        ggml_tensor * k_before = session_of(l).kv.k;
        LogCapture log;
        EXPECT_EQ(run(l, a), HARKWELL_ERR_INPUT_TOO_LONG);
        EXPECT_TRUE(log.has("voxtral run: input too long — 10 audio tokens + 5 prompt exceed the 462-token context "
                            "(need 463 incl. generation reserve). Shorten the audio (see "
                            "harkwell_capabilities.max_audio_ms) or split it into segments."))
            << log.dump();
        EXPECT_EQ(session_of(l).kv.k, k_before);
        EXPECT_STREQ(harkwell_full_text(l.session), "");
    }
    {
        // Without its end token the run stops at the budget and keeps the transcript.
        Loaded l(endless_model(), kPromptA + 448);
        ASSERT_EQ(l.status, HARKWELL_OK);
        LogCapture log;
        EXPECT_EQ(run(l, a), HARKWELL_ERR_OUTPUT_TRUNCATED);
        EXPECT_TRUE(log.has("voxtral run: output truncated at 448 tokens")) << log.dump();
        EXPECT_NE(std::string(harkwell_full_text(l.session)), "");
        EXPECT_EQ(harkwell_n_segments(l.session), 1);
    }
    {
        // Abort before the run, then in the middle of decoding; a later run works.
        Loaded l(tiny_model());
        ASSERT_EQ(l.status, HARKWELL_OK);
        int calls = 0, limit = 0;
        struct Ctl {
            int * calls;
            int * limit;
        } ctl{&calls, &limit};
        l.session->abort_callback = [](void * u) {
            auto * c = static_cast<Ctl *>(u);
            return ++*c->calls > *c->limit;
        };
        l.session->abort_user_data = &ctl;
        EXPECT_EQ(run(l, a), HARKWELL_ERR_ABORTED);
        EXPECT_EQ(calls, 1);
        calls = 0;
        limit = 4;  // the run, two windows, then the first step
        EXPECT_EQ(run(l, a), HARKWELL_ERR_ABORTED);
        EXPECT_EQ(calls, 5);
        l.session->abort_callback = nullptr;
        EXPECT_EQ(run(l, a), HARKWELL_OK);
        EXPECT_EQ(std::string(harkwell_full_text(l.session)), golden(kFamily)["text"].get<std::string>());
    }
    {
        // A front end with another mel count loads, and every run names the mismatch.
        Loaded l(edited_once("mels", [](GgufEdit & e) { e.u32("stt.frontend.num_mels", 20); }));
        ASSERT_EQ(l.status, HARKWELL_OK);
        LogCapture log;
        EXPECT_EQ(run(l, a), HARKWELL_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.has("voxtral run: mel bins 20 != 16")) << log.dump();
    }
    {
        // Without the mel-frame key the window is S / hop frames: the same transcript.
        Loaded l(edited_once("no_frames", [](GgufEdit & e) { e.remove("stt.frontend.nb_max_frames"); }));
        ASSERT_EQ(l.status, HARKWELL_OK);
        ASSERT_EQ(run(l, a), HARKWELL_OK);
        EXPECT_EQ(std::string(harkwell_full_text(l.session)), golden(kFamily)["text"].get<std::string>());
    }
}

harkwell_status run_batch(Loaded & l, const std::vector<const float *> & pcm, const std::vector<int32_t> & n) {
    l.session->batch_results.clear();
    const harkwell_status s =
        vx::arch.run_batch(l.session, pcm.data(), n.data(), static_cast<int32_t>(pcm.size()), nullptr);
    l.session->release_scratch();
    return s;
}

int32_t size_of(const std::vector<float> & v) { return static_cast<int32_t>(v.size()); }

struct Single {
    harkwell_status status;
    std::string text;
};

Single single(Loaded & l, const std::vector<float> & pcm) {
    const harkwell_status st = run(l, pcm);
    return {st, harkwell_full_text(l.session)};
}

TEST(VoxtralBatch, MixedLengthsWithAnEmptyOneEqualSingleRuns) {
    const std::vector<float> a = audio("audio_a.f32"), b = audio("audio_b.f32"), c = audio("audio_c.f32");
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const Single sa = single(l, a), sb = single(l, b), sc = single(l, c);
    ASSERT_EQ(run_batch(l, {c.data(), a.data(), nullptr, b.data()}, {size_of(c), size_of(a), 0, size_of(b)}),
              HARKWELL_OK);
    auto & s = session_of(l);
    EXPECT_EQ(s.kv_batched.n_seq, 4) << "the batched path ran";
    ASSERT_EQ(s.batch_results.size(), 4u);
    const Single * want[] = {&sc, &sa, nullptr, &sb};
    const std::vector<float> * pcm[] = {&c, &a, nullptr, &b};
    for (size_t i = 0; i < 4; ++i) {
        const auto & r = s.batch_results[i];
        if (want[i] == nullptr) {
            EXPECT_EQ(r.status, HARKWELL_ERR_INVALID_ARGUMENT);
            EXPECT_FALSE(r.has_result);
            continue;
        }
        EXPECT_EQ(r.status, want[i]->status) << i;
        EXPECT_EQ(r.full_text, want[i]->text) << i;
        ASSERT_EQ(r.segments.size(), 1u);
        EXPECT_EQ(r.segments[0].t1_ms, static_cast<int64_t>(pcm[i]->size()) * 1000 / 16000);
    }
    EXPECT_EQ(s.batch_results[1].full_text, golden(kFamily)["text"].get<std::string>());

    // The same size and context reuse the batched cache; another size replaces it.
    ggml_tensor * cache = s.kv_batched.k;
    ASSERT_EQ(run_batch(l, {b.data(), a.data(), b.data(), c.data()}, {size_of(b), size_of(a), size_of(b), size_of(c)}),
              HARKWELL_OK);
    EXPECT_EQ(s.kv_batched.k, cache);
    EXPECT_EQ(s.batch_results[0].full_text, sb.text);
    EXPECT_EQ(s.batch_results[1].full_text, sa.text);
    EXPECT_EQ(s.batch_results[3].full_text, sc.text);
    ASSERT_EQ(run_batch(l, {b.data(), a.data()}, {size_of(b), size_of(a)}), HARKWELL_OK);
    EXPECT_EQ(s.kv_batched.n_seq, 2);
    EXPECT_EQ(s.batch_results[1].full_text, sa.text);
}

// In a batch, an utterance whose prompt does not fit gets 10 alone, in lock step and serially; one that reaches
// the budget keeps its text with 18.
TEST(VoxtralBatch, TooLongAndTruncatedUtterancesAreMarkedAlone) {
    const std::vector<float> a = audio("audio_a.f32"), c = audio("audio_c.f32");
    for (const bool serial : {false, true}) {
        std::unique_ptr<ScopedEnv> env;
        if (serial) env = std::make_unique<ScopedEnv>("HARKWELL_NO_FLASH", "1");
        Loaded l(tiny_model(), kPromptA + 448);  // a fits exactly, c (15 audio tokens) does not
        ASSERT_EQ(l.status, HARKWELL_OK);
        LogCapture log;
        ASSERT_EQ(run_batch(l, {c.data(), a.data()}, {size_of(c), size_of(a)}), HARKWELL_OK);
        auto & s = session_of(l);
        EXPECT_EQ(s.kv_batched.k == nullptr, serial);
        ASSERT_EQ(s.batch_results.size(), 2u);
        EXPECT_EQ(s.batch_results[0].status, HARKWELL_ERR_INPUT_TOO_LONG);
        EXPECT_FALSE(s.batch_results[0].has_result);
        EXPECT_EQ(s.batch_results[0].full_text, "");
        EXPECT_EQ(s.batch_results[1].status, HARKWELL_OK);
        EXPECT_EQ(s.batch_results[1].full_text, golden(kFamily)["text"].get<std::string>());
        EXPECT_FALSE(s.truncated);
        EXPECT_TRUE(log.has(std::string("voxtral ") + (serial ? "run:" : "run_batch: utterance 0") +
                            " input too long — 15 audio tokens + 5 prompt exceed the 463-token context (need 468 incl. "
                            "generation reserve)."))
            << log.dump();
    }
    {
        Loaded l(endless_model(), kPromptA + 448);
        ASSERT_EQ(l.status, HARKWELL_OK);
        ASSERT_EQ(run_batch(l, {a.data(), a.data()}, {size_of(a), size_of(a)}), HARKWELL_OK);
        auto & s = session_of(l);
        ASSERT_EQ(s.kv_batched.n_seq, 2);
        for (const auto & r : s.batch_results) {
            EXPECT_EQ(r.status, HARKWELL_ERR_OUTPUT_TRUNCATED);
            EXPECT_TRUE(r.has_result);
            EXPECT_NE(r.full_text, "");
        }
        EXPECT_TRUE(s.truncated);
    }
}

// Without fused attention, or with a prefill chunk shorter than an utterance's audio, the batch runs one
// utterance at a time; a cut transcript keeps its text and its 18.
TEST(VoxtralBatch, SerialPathKeepsTruncatedTranscripts) {
    const std::vector<float> a = audio("audio_a.f32"), b = audio("audio_b.f32");
    {
        ScopedEnv env("HARKWELL_NO_FLASH", "1");
        Loaded l(endless_model(), kPromptA + 448);
        ASSERT_EQ(l.status, HARKWELL_OK);
        auto & s = session_of(l);
        ASSERT_FALSE(s.dec_use_flash);
        ASSERT_EQ(run_batch(l, {a.data(), nullptr}, {size_of(a), 5}), HARKWELL_OK);
        EXPECT_EQ(s.kv_batched.k, nullptr) << "serial path";
        ASSERT_EQ(s.batch_results.size(), 2u);
        EXPECT_EQ(s.batch_results[0].status, HARKWELL_ERR_OUTPUT_TRUNCATED);
        EXPECT_TRUE(s.batch_results[0].has_result);
        EXPECT_NE(s.batch_results[0].full_text, "");
        EXPECT_EQ(s.batch_results[1].status, HARKWELL_ERR_INVALID_ARGUMENT);
    }
    {
        ScopedEnv env("HARKWELL_PREFILL_CHUNK", "8");  // a has 10 audio tokens
        Loaded l(tiny_model());
        ASSERT_EQ(l.status, HARKWELL_OK);
        LogCapture log;
        ASSERT_EQ(run_batch(l, {b.data(), a.data()}, {size_of(b), size_of(a)}), HARKWELL_OK);
        EXPECT_EQ(session_of(l).kv_batched.k, nullptr) << "serial path";
        EXPECT_TRUE(log.has("voxtral run_batch: utterance 1 needs >= 10 prompt tokens (> 8)")) << log.dump();
        ASSERT_EQ(l.session->batch_results.size(), 2u);
        EXPECT_EQ(l.session->batch_results[1].full_text, golden(kFamily)["text"].get<std::string>());
        EXPECT_EQ(l.session->batch_results[0].segments.size(), 1u) << "each result holds its own segment";
    }
}

TEST(VoxtralBatch, AbortStopsTheBatch) {
    const std::vector<float> a = audio("audio_a.f32");
    for (bool flash : {true, false}) {
        std::unique_ptr<ScopedEnv> env;
        if (!flash) env = std::make_unique<ScopedEnv>("HARKWELL_NO_FLASH", "1");
        Loaded l(tiny_model());
        ASSERT_EQ(l.status, HARKWELL_OK);
        l.session->abort_callback = [](void *) { return true; };
        EXPECT_EQ(run_batch(l, {a.data(), a.data()}, {size_of(a), size_of(a)}), HARKWELL_ERR_ABORTED) << flash;
        EXPECT_TRUE(l.session->aborted);
        EXPECT_TRUE(l.session->batch_results.empty());
    }
}

// The road the app takes: the owning binding over the exported entries.
TEST(VoxtralBinding, TranscriptThroughHarkwellCpp) {
    const auto g = golden(kFamily);
    auto model = harkwell_cpp::model::Model::load(tiny_model(), HARKWELL_BACKEND_CPU);
    ASSERT_TRUE(model.has_value()) << model.error().text();
    EXPECT_EQ(model->arch(), "voxtral");
    auto session = model->session();
    ASSERT_TRUE(session.has_value()) << session.error().text();
    auto limits = session->limits();
    ASSERT_TRUE(limits.has_value());
    EXPECT_EQ(limits->max_audio_ms, 63360);
    harkwell_cpp::session::RunOptions options;
    options.timestamps = HARKWELL_TIMESTAMPS_NONE;
    const std::vector<float> a = audio("audio_a.f32");
    auto t = session->run(a, options);
    ASSERT_TRUE(t.has_value()) << t.error().text();
    EXPECT_EQ(t->full_text, g["text"].get<std::string>());
}

}  // namespace
}  // namespace harkwell::family_test::voxtral_run_test
