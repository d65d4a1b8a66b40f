// Four sessions of one model running at once, for every family's kit model, must each give what a single run
// gives: a run keeps its state (the CPU backend's work buffer and thread count, graph scratch, caches) in its
// own session, so one session's compute never reads or frees what another's is using; under ThreadSanitizer
// and AddressSanitizer a shared buffer shows even when the texts happen to agree.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/arch.h"
#include "family_fixture.h"
#include "mutant_run.h"

namespace harkwell::family_test::session_threads_test {
namespace {

constexpr size_t kSessions = 4;
#if defined(__SANITIZE_THREAD__)
// Without OpenMP (the ThreadSanitizer build) ggml's workers spin at every barrier: one thread and one round a
// session keep four sessions within the two CPUs of a test machine. The sessions still share nothing a run
// writes (the CPU backend's thread count and work buffer are written by every compute).
constexpr int32_t kThreads = 1;
constexpr size_t kRunsEach = 1;
#else
// Two threads each: a thread pool per run, so the workers of the sessions overlap.
constexpr int32_t kThreads = 2;
constexpr size_t kRunsEach = 2;
#endif

std::string describe(const SessionOutcome & o) {
    return "run " + std::to_string(o.run) + " \"" + o.run_text + "\", stream " + std::to_string(o.stream) + " \"" +
           o.stream_text + "\"";
}

harkwell_session * new_session(harkwell_model * model, int32_t n_threads) {
    harkwell_session_params p;
    harkwell_session_params_init(&p);
    p.n_threads = n_threads;
    harkwell_session * s = nullptr;
    return harkwell_session_init(model, &p, &s) == HARKWELL_OK ? s : nullptr;
}

class SessionThreads : public ::testing::TestWithParam<KitModel> {};

TEST_P(SessionThreads, FourSessionsAtOnceEachGiveTheSingleRunResult) {
    harkwell_log_set(nullptr, nullptr);
    harkwell_model * model = nullptr;
    ASSERT_EQ(harkwell_model_load_file(kit_model_path(GetParam()).c_str(), nullptr, &model), HARKWELL_OK)
        << kit_model_path(GetParam());
    const ArchOps * ops = find_arch(harkwell_model_arch_string(model));

    harkwell_session * first = new_session(model, kThreads);
    ASSERT_NE(first, nullptr);
    // A second of audio, or what the model takes when that is less (a kit model may have few positions).
    std::vector<float> clip = test_clip(1.0);
    SessionOutcome alone = run_and_stream(first, ops, clip);
    while (alone.run == HARKWELL_ERR_INPUT_TOO_LONG && clip.size() > 800) {
        clip.resize(clip.size() / 2);
        alone = run_and_stream(first, ops, clip);
    }
    harkwell_session_free(first);
    // A random model may talk until its cap (18): that is a result too, the same for every session; a model
    // that does not stream its way (2) answers so in every session.
    ASSERT_TRUE(alone.run == HARKWELL_OK || alone.run == HARKWELL_ERR_OUTPUT_TRUNCATED) << describe(alone);
    ASSERT_TRUE(alone.stream <= HARKWELL_OK || alone.stream == HARKWELL_ERR_OUTPUT_TRUNCATED ||
                alone.stream == HARKWELL_ERR_NOT_IMPLEMENTED)
        << describe(alone);

    std::vector<harkwell_session *> sessions;
    for (size_t i = 0; i < kSessions; ++i) sessions.push_back(new_session(model, kThreads));
    std::vector<std::vector<SessionOutcome>> got(kSessions);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kSessions; ++i) {
        if (sessions[i] == nullptr) continue;
        threads.emplace_back([&, i] {
            for (size_t r = 0; r < kRunsEach; ++r) got[i].push_back(run_and_stream(sessions[i], ops, clip));
        });
    }
    for (auto & t : threads) t.join();
    for (size_t i = 0; i < kSessions; ++i) {
        EXPECT_NE(sessions[i], nullptr) << "session " << i;
        for (size_t r = 0; r < got[i].size(); ++r)
            EXPECT_EQ(describe(got[i][r]), describe(alone)) << "session " << i << " round " << r;
        harkwell_session_free(sessions[i]);
    }
    harkwell_model_free(model);
}

INSTANTIATE_TEST_SUITE_P(Families, SessionThreads, ::testing::ValuesIn(kit_models_and_variants()),
                         [](const auto & info) { return kit_model_name(info.param); });

}  // namespace
}  // namespace harkwell::family_test::session_threads_test
