// Values in a family's kit model that load and that a run must still bound: times of a result that the file's
// sizes or damaged weights send past the audio, and a front end whose FFT length its transform does not take
// quickly; and a caller's thread count far above the machine's cores. Each run answers a status; a result's
// times lie within the audio given.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/backend.h"
#include "core/model.h"
#include "family_fixture.h"
#include "family_helpers.h"
#include "mutant_run.h"
#include "support/gguf_edit.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"

namespace harkwell::family_test::hostile_runs_test {
namespace {

using harkwell::testing::GgufEdit;
using harkwell::testing::LogCapture;

std::string edited(const KitModel & k, const std::string & name, const ModelEdit & edit) {
    return edited_copy(kit_model_path(k), "hostile_runs_" + name, edit);
}

// ---- times past the audio -------------------------------------------------------------------------------

struct TimesCase {
    const char * name;
    KitModel kit;
    std::function<void(GgufEdit &)> edit;
};

const TimesCase kTimesCases[] = {
    // Speaker segments of frames 65,535 samples apart.
    {"sortformer_frame_hop", {"sortformer", "tiny_f32.gguf"}, [](GgufEdit & e) { e.u32("stt.sortformer.frame_hop", 65535); }},
    // A transducer that skips 65,535 frames after a token.
    {"parakeet_tdt_durations", {"parakeet", "tiny_tdt.gguf"},
     [](GgufEdit & e) { e.i32_array("stt.parakeet.tdt.durations", {0, 1, 2, 3, 65535}); }},
    // Timestamp tokens chosen by embeddings that are all alike.
    {"whisper_flat_embeddings", {"whisper", "tiny_f32.gguf"}, [](GgufEdit & e) { e.fill("dec.token_embd.weight", 1.0f); }},
};

class ResultTimes : public ::testing::TestWithParam<TimesCase> {};

TEST_P(ResultTimes, StayWithinTheAudio) {
    const TimesCase & c = GetParam();
    Loaded l(edited(c.kit, c.name, c.edit));
    ASSERT_EQ(l.status, HARKWELL_OK);
    const std::vector<float> clip = test_clip(1.0);
    const harkwell_status st = harkwell_run(l.session, clip.data(), static_cast<int32_t>(clip.size()), nullptr);
    ASSERT_TRUE(st == HARKWELL_OK || st == HARKWELL_ERR_OUTPUT_TRUNCATED) << st;
    int64_t latest = 0, entries = 0;
    const auto seen = [&](int64_t t0, int64_t t1, const std::string & what) {
        ++entries;
        latest = std::max(latest, t1);
        EXPECT_LE(0, t0) << what;
        EXPECT_LE(t0, t1) << what;
        EXPECT_LE(t1, 1000) << what;
    };
    for (int32_t i = 0; i < harkwell_n_segments(l.session); ++i) {
        harkwell_segment s{};
        s.struct_size = sizeof s;
        harkwell_get_segment(l.session, i, &s);
        seen(s.t0_ms, s.t1_ms, "segment " + std::to_string(i));
    }
    for (int32_t i = 0; i < harkwell_n_words(l.session); ++i) {
        harkwell_word w{};
        w.struct_size = sizeof w;
        harkwell_get_word(l.session, i, &w);
        seen(w.t0_ms, w.t1_ms, "word " + std::to_string(i));
    }
    for (int32_t i = 0; i < harkwell_n_tokens(l.session); ++i) {
        harkwell_token t{};
        t.struct_size = sizeof t;
        harkwell_get_token(l.session, i, &t);
        seen(t.t0_ms, t.t1_ms, "token " + std::to_string(i));
    }
    for (int32_t i = 0; i < harkwell_n_speaker_segments(l.session); ++i) {
        harkwell_speaker_segment s{};
        s.struct_size = sizeof s;
        harkwell_get_speaker_segment(l.session, i, &s);
        seen(s.t0_ms, s.t1_ms, "speaker segment " + std::to_string(i));
    }
    EXPECT_GT(entries, 0) << "the run gave no timed entries to check";
    RecordProperty("latest_ms", std::to_string(latest));
}

INSTANTIATE_TEST_SUITE_P(Run, ResultTimes, ::testing::ValuesIn(kTimesCases),
                         [](const auto & info) { return std::string(info.param.name); });

// ---- FFT lengths the transform does not take quickly ---------------------------------------------------------

// 65,535 = 3 x 5 x 17 x 257 goes through the mixed-radix transform at about twenty times the work of a
// power of two near it: a second of audio with it is over the budget of any audio (4, the file's sizes).
TEST(FrontendFft, ALengthOfLargeFactorsIsPricedByTheRunBudget) {
    Loaded l(edited({"voxtral_realtime", "tiny_f32.gguf"}, "n_fft_65535", [](GgufEdit & e) { e.u32("stt.frontend.n_fft", 65535); }));
    ASSERT_EQ(l.status, HARKWELL_OK);
    const std::vector<float> clip = test_clip(1.0);
    LogCapture log;
    EXPECT_EQ(harkwell_run(l.session, clip.data(), static_cast<int32_t>(clip.size()), nullptr), HARKWELL_ERR_GGUF_LOAD)
        << log.dump();
    EXPECT_TRUE(log.has("the file's stt.frontend.hop_length with n_fft asks")) << log.dump();
}

// ---- thread counts above the cores ----------------------------------------------------------------------

class ThreadCount : public ::testing::TestWithParam<KitModel> {};

// 100000 threads would overflow the stack of ggml's workers, and the front ends would start one each: the
// session runs on the machine's cores and gives what that many threads give.
TEST_P(ThreadCount, AboveTheCoresRunsOnTheCores) {
    harkwell_log_set(nullptr, nullptr);
    const int32_t cores = physical_cores();
    const std::vector<float> clip = test_clip(0.5);
    SessionOutcome got[2];
    int32_t counts[2] = {0, 0};
    for (const int32_t n_threads : {cores, 100000}) {
        harkwell_model * model = nullptr;
        ASSERT_EQ(harkwell_model_load_file(kit_model_path(GetParam()).c_str(), nullptr, &model), HARKWELL_OK);
        harkwell_session_params p;
        harkwell_session_params_init(&p);
        p.n_threads = n_threads;
        harkwell_session * s = nullptr;
        ASSERT_EQ(harkwell_session_init(model, &p, &s), HARKWELL_OK);
        const size_t k = n_threads == cores ? 0 : 1;
        counts[k] = s->n_threads;
        got[k] = run_and_stream(s, find_arch(harkwell_model_arch_string(model)), clip);
        harkwell_session_free(s);
        harkwell_model_free(model);
    }
    EXPECT_EQ(counts[1], cores);
    EXPECT_TRUE(known_status(got[1].run)) << got[1].run;
    EXPECT_EQ(got[1], got[0]) << "run " << got[1].run << " / " << got[0].run << ", stream " << got[1].stream << " / "
                              << got[0].stream;
}

INSTANTIATE_TEST_SUITE_P(Families, ThreadCount, ::testing::ValuesIn(kKitModels),
                         [](const auto & info) { return std::string(info.param.dir); });

}  // namespace
}  // namespace harkwell::family_test::hostile_runs_test
