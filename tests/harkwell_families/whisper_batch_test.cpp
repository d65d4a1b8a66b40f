// Whisper's batched run. The batched road needs a GPU backend; these tests mark the CPU backend of a loaded
// model as one, so the batched step graphs run on the CPU. Greedy batches equal single runs and the
// reference; every request the batched road cannot reproduce goes to the single run.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/backend.h"
#include "support/log_capture.h"
#include "whisper_fixture.h"

namespace harkwell::family_test::whisper_batch_test {

using namespace whisper_fixture;
namespace {

using harkwell::testing::GgufEdit;

void take_gpu_road(const Loaded & l, BackendKind kind = BackendKind::Gpu) {
    const_cast<wh::WhisperModel &>(whisper_of(l)).store.plan.primary_kind = kind;
}

harkwell_whisper_run_ext greedy_ext() {
    harkwell_whisper_run_ext e;
    harkwell_whisper_run_ext_init(&e);
    e.temperature_inc = 0.0f;
    e.no_speech_threshold = 1.0f;
    e.seed = 1;
    return e;
}

struct Batch {
    std::vector<std::vector<float>> audio;
    std::vector<const float *> ptrs;
    std::vector<int32_t> counts;
    void add(std::vector<float> a) {
        audio.push_back(std::move(a));
        ptrs.clear();
        counts.clear();
        for (const auto & x : audio) {
            ptrs.push_back(x.empty() ? nullptr : x.data());
            counts.push_back(static_cast<int32_t>(x.size()));
        }
    }
    harkwell_status run(Loaded & l, const harkwell_run_params & p) {
        l.session->batch_results.clear();
        return wh::arch.run_batch(l.session, ptrs.data(), counts.data(), static_cast<int32_t>(ptrs.size()), &p);
    }
};

// The golden's batch utterances: each decodes to the end of its one window with clear greedy margins.
Batch golden_batch(const nlohmann::json & g) {
    Batch b;
    for (const auto & u : g["batch"]) b.add(repeated(u["seconds"].get<double>(), u["shift"].get<size_t>()));
    return b;
}

TEST(WhisperBatch, GreedyBatchEqualsSingleRunsAndTheReference) {
    Loaded l(whisper_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto g = golden(kWhisper);
    const auto & m = whisper_of(l);
    const std::string lang = g["detected"].get<std::string>();
    const auto ext = greedy_ext();
    harkwell_run_params p;
    harkwell_run_params_init(&p);
    p.ext = &ext;
    Batch b = golden_batch(g);
    ASSERT_EQ(b.audio.size(), 3u);
    take_gpu_road(l);

    // Without a language each utterance detects its own.
    ASSERT_EQ(b.run(l, p), HARKWELL_OK);
    EXPECT_EQ(session_of(l).kv.n_batch, 3) << "decoded together";
    const auto detected = l.session->batch_results;
    ASSERT_EQ(detected.size(), 3u);

    p.language = lang.c_str();
    ASSERT_EQ(b.run(l, p), HARKWELL_OK);
    EXPECT_EQ(session_of(l).kv.n_batch, 3);
    const auto batched = l.session->batch_results;
    ASSERT_EQ(batched.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const std::vector<int32_t> ids = g["batch"][i]["ids"].get<std::vector<int32_t>>();
        EXPECT_EQ(batched[i].status, HARKWELL_OK);
        EXPECT_TRUE(batched[i].has_result);
        EXPECT_EQ(batched[i].raw_text, wh::whisper_decode_raw(m.tok, ids, g["ids"]["timestamp_begin"].get<int>()))
            << "utterance " << i;
        EXPECT_EQ(batched[i].detected_language, "");
        EXPECT_EQ(batched[i].returned_timestamps, HARKWELL_TIMESTAMPS_SEGMENT);
        EXPECT_GT(batched[i].decode_us, 0);
    }
    // The single run, on its step-graph road and on its per-token road.
    for (BackendKind kind : {BackendKind::Gpu, BackendKind::Cpu}) {
        take_gpu_road(l, kind);
        for (size_t i = 0; i < 3; ++i) {
            ASSERT_EQ(harkwell_run(l.session, b.ptrs[i], b.counts[i], &p), HARKWELL_OK);
            const auto & s = session_of(l);
            EXPECT_EQ(s.raw_text, batched[i].raw_text) << "utterance " << i << " kind " << static_cast<int>(kind);
            EXPECT_EQ(s.full_text, batched[i].full_text);
            ASSERT_EQ(s.segments.size(), batched[i].segments.size());
            // The exported run hands out no time past the utterance; the random model's timestamps reach past it.
            const int64_t end_ms = (static_cast<int64_t>(b.counts[i]) * 1000 + 15999) / 16000;
            for (size_t k = 0; k < s.segments.size(); ++k) {
                const int64_t t1 = std::min(batched[i].segments[k].t1_ms, end_ms);
                EXPECT_EQ(s.segments[k].t0_ms, std::min(batched[i].segments[k].t0_ms, t1));
                EXPECT_EQ(s.segments[k].t1_ms, t1);
            }
            p.language = nullptr;
            ASSERT_EQ(harkwell_run(l.session, b.ptrs[i], b.counts[i], &p), HARKWELL_OK);
            EXPECT_EQ(s.detected_language, detected[i].detected_language) << "utterance " << i;
            p.language = lang.c_str();
        }
    }
}

// Short, long and empty together: the short one decoded in the batch, the long one by the single run over
// its windows, the empty one refused, all in order.
TEST(WhisperBatch, MixedClassesKeepTheirOrder) {
    Loaded l(whisper_model());
    const auto g = golden(kWhisper);
    const std::string lang = g["detected"].get<std::string>();
    const auto ext = greedy_ext();
    harkwell_run_params p;
    harkwell_run_params_init(&p);
    p.ext = &ext;
    p.language = lang.c_str();
    Batch b;
    b.add(repeated(g["batch"][0]["seconds"].get<double>(), g["batch"][0]["shift"].get<size_t>()));
    b.add(repeated(45.0));
    b.add({});
    take_gpu_road(l);
    ASSERT_EQ(b.run(l, p), HARKWELL_OK);
    const auto results = l.session->batch_results;
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].status, HARKWELL_OK);
    EXPECT_EQ(results[2].status, HARKWELL_ERR_INVALID_ARGUMENT);
    EXPECT_FALSE(results[2].has_result);
    ASSERT_EQ(results[1].status, HARKWELL_OK);
    ASSERT_EQ(harkwell_run(l.session, b.ptrs[1], b.counts[1], &p), HARKWELL_OK);
    EXPECT_EQ(results[1].raw_text, session_of(l).raw_text);
    EXPECT_GE(session_of(l).chunk_traces.size(), 2u) << "45 s is more than one window";
}

struct SerialCase {
    const char * name;
    std::function<void(harkwell_run_params &, harkwell_whisper_run_ext &, std::vector<int32_t> &, Loaded &)> set;
    harkwell_status each;  // the status every utterance's result carries
};

// Each of these requests runs every utterance through the single run, which reports its own status.
TEST(WhisperBatch, RequestsTheBatchCannotReproduceRunSerially) {
    const auto g = golden(kWhisper);
    const std::string lang = g["detected"].get<std::string>();
    const SerialCase cases[] = {
        {"cpu backend", [](auto &, auto &, auto &, Loaded & l) { take_gpu_road(l, BackendKind::Cpu); }, HARKWELL_OK},
        {"accelerator", [](auto &, auto &, auto &, Loaded & l) { take_gpu_road(l, BackendKind::Accel); }, HARKWELL_OK},
        {"no flash", [](auto &, auto &, auto &, Loaded & l) { session_of(l).flash_attn_dec = false; }, HARKWELL_OK},
        {"word timestamps", [](auto & p, auto &, auto &, Loaded &) { p.timestamps = HARKWELL_TIMESTAMPS_WORD; },
         HARKWELL_ERR_UNSUPPORTED_TIMESTAMPS},
        {"all segments alone",
         [](auto &, auto & e, auto &, Loaded &) { e.prompt_condition = HARKWELL_WHISPER_PROMPT_ALL_SEGMENTS; },
         HARKWELL_ERR_INVALID_ARGUMENT},
        {"unknown language", [](auto & p, auto &, auto &, Loaded &) { p.language = "fr"; },
         HARKWELL_ERR_INVALID_ARGUMENT},
        {"special prompt", [](auto &, auto & e, auto &, Loaded &) { e.initial_prompt = "<|de|>"; },
         HARKWELL_ERR_INVALID_ARGUMENT},
        // A prompt the decoder context cannot hold: the single run's refusal, never a cache overrun.
        {"prompt too long",
         [](auto &, auto & e, auto & ids, Loaded &) {
             ids.assign(460, 7);
             e.prompt_tokens = ids.data();
             e.n_prompt_tokens = ids.size();
             e.max_prompt_tokens = 1000;
         },
         HARKWELL_ERR_INVALID_ARGUMENT},
    };
    for (const SerialCase & c : cases) {
        Loaded l(whisper_model());
        take_gpu_road(l);
        auto ext = greedy_ext();
        harkwell_run_params p;
        harkwell_run_params_init(&p);
        p.ext = &ext;
        p.language = lang.c_str();
        std::vector<int32_t> ids;
        c.set(p, ext, ids, l);
        Batch b = golden_batch(g);
        ASSERT_EQ(b.run(l, p), HARKWELL_OK) << c.name;
        const auto & results = l.session->batch_results;
        ASSERT_EQ(results.size(), 3u) << c.name;
        for (const auto & r : results) EXPECT_EQ(r.status, c.each) << c.name;
        EXPECT_NE(session_of(l).kv.n_batch, 3) << c.name << ": no batched cache";
    }
    // One utterance is a batch of one.
    Loaded l(whisper_model());
    take_gpu_road(l);
    const auto ext = greedy_ext();
    harkwell_run_params p;
    harkwell_run_params_init(&p);
    p.ext = &ext;
    Batch one;
    one.add(repeated(2.0));
    ASSERT_EQ(one.run(l, p), HARKWELL_OK);
    EXPECT_EQ(l.session->batch_results.size(), 1u);
    EXPECT_EQ(session_of(l).kv.n_batch, 1);

    // A spectrogram of another length than the window (the file's sizes disagree) never reaches the batched
    // encoder: the single run refuses it.
    Loaded odd(whisper_edited("batch_odd_window", [](GgufEdit & e) { e.u32("stt.frontend.n_samples", 480160); }));
    take_gpu_road(odd);
    Batch b = golden_batch(g);
    ASSERT_EQ(b.run(odd, p), HARKWELL_OK);
    for (const auto & r : odd.session->batch_results) EXPECT_EQ(r.status, HARKWELL_ERR_GGUF_LOAD);
}

// Sampled at temperature 1 the tiny model leaves its windows unfinished (text after the last timestamp pair):
// such an utterance is decoded again whole by the single run, and its batched result is dropped.
TEST(WhisperBatch, UnfinishedWindowsGoToTheSingleRun) {
    Loaded l(whisper_model());
    take_gpu_road(l);
    harkwell_whisper_run_ext ext = greedy_ext();
    ext.temperature = 1.0f;
    ext.seed = 5;
    harkwell_run_params p;
    harkwell_run_params_init(&p);
    p.ext = &ext;
    p.language = "en";
    Batch b = golden_batch(golden(kWhisper));
    ASSERT_EQ(b.run(l, p), HARKWELL_OK);
    const auto results = l.session->batch_results;
    ASSERT_EQ(results.size(), 3u);
    size_t longer = 0;
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(harkwell_run(l.session, b.ptrs[i], b.counts[i], &p), HARKWELL_OK);
        EXPECT_EQ(results[i].raw_text, session_of(l).raw_text) << i;
        if (session_of(l).chunk_traces.size() >= 2) ++longer;
    }
    EXPECT_GE(longer, 1u) << "a window left unfinished";
}

TEST(WhisperBatch, AbortBeforeTheSecondEncoderLeavesNoResults) {
    Loaded l(whisper_model());
    take_gpu_road(l);
    auto & s = session_of(l);
    struct Poll {
        wh::WhisperSession * session;
    } poll{&s};
    s.abort_callback = [](void * user) { return static_cast<Poll *>(user)->session->perf[wh::kPerfEncCompute].count >= 1; };
    s.abort_user_data = &poll;
    const auto ext = greedy_ext();
    harkwell_run_params p;
    harkwell_run_params_init(&p);
    p.ext = &ext;
    Batch b = golden_batch(golden(kWhisper));
    s.perf = {};
    EXPECT_EQ(b.run(l, p), HARKWELL_ERR_ABORTED);
    EXPECT_TRUE(s.aborted);
    EXPECT_TRUE(l.session->batch_results.empty());
    s.abort_callback = nullptr;
}

}  // namespace
}  // namespace harkwell::family_test::whisper_batch_test
