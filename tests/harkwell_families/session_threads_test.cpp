// Sessions and their threads, for every family's kit model. Four sessions of one model running at once must
// each give what a single run gives: a run keeps its state (the CPU backend's work buffer and thread count,
// graph scratch, caches) in its own session, so one session's compute never reads or frees what another's is
// using; under ThreadSanitizer and AddressSanitizer a shared buffer shows even when the texts happen to agree.
// A thread count far above the machine's cores runs on its cores (ggml's workers and the front ends alike)
// and gives what that many threads give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "core/arch.h"
#include "core/backend.h"
#include "core/model.h"
#include "family_fixture.h"
#include "mutant_run.h"

namespace harkwell::family_test::session_threads_test {
namespace {

constexpr size_t kSessions = 4;
constexpr size_t kRunsEach = 2;

// What a run or a stream leaves: its status, its text and its token ids (a random kit model may say
// nothing, and its tokens still differ when a run was corrupted). Status -1: the family does not stream.
struct Outcome {
    int status = -1;
    std::string text;
    std::vector<int32_t> tokens;
};

std::string describe(const Outcome & o) {
    std::string s = "status " + std::to_string(o.status) + " text \"" + o.text + "\" tokens";
    for (const int32_t t : o.tokens) s += " " + std::to_string(t);
    return s;
}

Outcome read_result(harkwell_session * session, int status) {
    Outcome o;
    o.status = status;
    o.text = harkwell_full_text(session);
    for (int32_t i = 0, n = harkwell_n_tokens(session); i < n; ++i) {
        harkwell_token t{};
        t.struct_size = sizeof t;
        harkwell_get_token(session, i, &t);
        o.tokens.push_back(t.id);
    }
    return o;
}

Outcome run_once(harkwell_session * session, const std::vector<float> & clip) {
    return read_result(session, harkwell_run(session, clip.data(), static_cast<int32_t>(clip.size()), nullptr));
}

// The clip fed in half-second pieces where the family streams.
Outcome stream_once(harkwell_session * session, const std::vector<float> & clip) {
    const ArchOps * ops = find_arch(harkwell_model_arch_string(session->model));
    if (ops == nullptr || ops->stream_begin == nullptr || ops->stream_feed == nullptr || ops->stream_finalize == nullptr)
        return {};
    harkwell_stream_params stream{sizeof(harkwell_stream_params), nullptr};
    harkwell_run_params rp;
    harkwell_run_params_init(&rp);
    harkwell_stream_update u{};
    u.struct_size = sizeof u;
    int status = ops->stream_begin(session, &rp, &stream);
    for (size_t at = 0; status == HARKWELL_OK && at < clip.size(); at += 8000)
        status = ops->stream_feed(session, clip.data() + at, static_cast<int32_t>(std::min<size_t>(8000, clip.size() - at)),
                                  &u);
    if (status == HARKWELL_OK) status = ops->stream_finalize(session, &u);
    Outcome o = read_result(session, status);
    if (ops->stream_reset != nullptr) ops->stream_reset(session);
    return o;
}

harkwell_session * new_session(harkwell_model * model, int32_t n_threads) {
    harkwell_session_params p;
    harkwell_session_params_init(&p);
    p.n_threads = n_threads;
    harkwell_session * s = nullptr;
    return harkwell_session_init(model, &p, &s) == HARKWELL_OK ? s : nullptr;
}

class SessionThreads : public ::testing::TestWithParam<KitModel> {
protected:
    void SetUp() override {
        harkwell_log_set(nullptr, nullptr);
        ASSERT_EQ(harkwell_model_load_file(kit_model_path(GetParam()).c_str(), nullptr, &model_), HARKWELL_OK)
            << kit_model_path(GetParam());
    }
    void TearDown() override { harkwell_model_free(model_); }

    // A second of audio, or what the model takes when that is less (a kit model may have few positions), and
    // what a run on `session` gives for it.
    std::vector<float> clip_for(harkwell_session * session, Outcome & alone) const {
        std::vector<float> clip = test_clip(1.0);
        alone = run_once(session, clip);
        while (alone.status == HARKWELL_ERR_INPUT_TOO_LONG && clip.size() > 800) {
            clip.resize(clip.size() / 2);
            alone = run_once(session, clip);
        }
        // A random model may talk until its cap (18); that is a result too, and the same for every session.
        EXPECT_TRUE(alone.status == HARKWELL_OK || alone.status == HARKWELL_ERR_OUTPUT_TRUNCATED) << describe(alone);
        return clip;
    }

    harkwell_model * model_ = nullptr;
};

TEST_P(SessionThreads, FourSessionsAtOnceEachGiveTheSingleRunResult) {
    // Two threads each: a thread pool per run, so the workers of the sessions overlap.
    harkwell_session * first = new_session(model_, 2);
    ASSERT_NE(first, nullptr);
    Outcome alone;
    const std::vector<float> clip = clip_for(first, alone);
    const Outcome alone_stream = stream_once(first, clip);
    harkwell_session_free(first);
    // A model that does not stream its way (2) answers so in every session too.
    ASSERT_TRUE(alone_stream.status <= HARKWELL_OK || alone_stream.status == HARKWELL_ERR_OUTPUT_TRUNCATED ||
                alone_stream.status == HARKWELL_ERR_NOT_IMPLEMENTED)
        << describe(alone_stream);

    std::vector<harkwell_session *> sessions;
    for (size_t i = 0; i < kSessions; ++i) sessions.push_back(new_session(model_, 2));
    std::vector<std::vector<Outcome>> ran(kSessions), streamed(kSessions);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kSessions; ++i) {
        if (sessions[i] == nullptr) continue;
        threads.emplace_back([&, i] {
            for (size_t r = 0; r < kRunsEach; ++r) {
                ran[i].push_back(run_once(sessions[i], clip));
                streamed[i].push_back(stream_once(sessions[i], clip));
            }
        });
    }
    for (auto & t : threads) t.join();
    for (size_t i = 0; i < kSessions; ++i) {
        EXPECT_NE(sessions[i], nullptr) << "session " << i;
        for (size_t r = 0; r < ran[i].size(); ++r) {
            EXPECT_EQ(describe(ran[i][r]), describe(alone)) << "session " << i << " run " << r;
            EXPECT_EQ(describe(streamed[i][r]), describe(alone_stream)) << "session " << i << " stream " << r;
        }
        harkwell_session_free(sessions[i]);
    }
}

TEST_P(SessionThreads, ACountAboveTheCoresRunsOnTheCores) {
    const int32_t cores = physical_cores();
    harkwell_session * on_cores = new_session(model_, cores);
    ASSERT_NE(on_cores, nullptr);
    Outcome want;
    const std::vector<float> clip = clip_for(on_cores, want);
    const Outcome want_stream = stream_once(on_cores, clip);
    harkwell_session_free(on_cores);

    // 100000 threads would overflow the stack of ggml's workers; the front ends would start one each.
    harkwell_session * huge = new_session(model_, 100000);
    ASSERT_NE(huge, nullptr);
    EXPECT_EQ(huge->n_threads, cores);
    EXPECT_EQ(describe(run_once(huge, clip)), describe(want));
    EXPECT_EQ(describe(stream_once(huge, clip)), describe(want_stream));
    harkwell_session_free(huge);
}

// Every family's kit model, and the variants whose run state differs: an embedded diariser, cache-aware
// streaming with several talkers, a transducer head.
std::vector<KitModel> models() {
    std::vector<KitModel> out(std::begin(kKitModels), std::end(kKitModels));
    out.push_back({"parakeet", "tiny_ctc_diar.gguf"});
    out.push_back({"parakeet", "tiny_rnnt_stream_mt.gguf"});
    out.push_back({"gigaam", "tiny_rnnt_f32.gguf"});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Families, SessionThreads, ::testing::ValuesIn(models()), [](const auto & info) {
    const std::string file = info.param.file;
    return std::string(info.param.dir) + "_" + file.substr(0, file.find('.'));
});

}  // namespace
}  // namespace harkwell::family_test::session_threads_test
