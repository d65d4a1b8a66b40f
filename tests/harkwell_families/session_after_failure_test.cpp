// A session stays usable after a call that ended early: a run, a batch or a stream stopped by its abort callback at
// its first or fifth check, whatever state that call had built, and the same session's next run gives
// what a fresh session's run gives. (Out of memory takes the same roads under address-space limits in the mutant
// runner's memory-cap road, which CI runs on a few models.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/arch.h"
#include "core/model.h"
#include "family_fixture.h"
#include "mutant_run.h"

namespace harkwell::family_test::session_after_failure_test {
namespace {

struct Countdown {
    int checks_left;
};

bool counted_down(void * user) { return --static_cast<Countdown *>(user)->checks_left < 0; }

class SessionAfterFailure : public ::testing::TestWithParam<KitModel> {};

TEST_P(SessionAfterFailure, NextRunGivesAFreshSessionsText) {
    const KitModel & k = GetParam();
    harkwell_log_set(nullptr, nullptr);
    const std::vector<float> clip = test_clip(1.0);
    const auto n = static_cast<int32_t>(clip.size());
    Loaded fresh(kit_model_path(k));
    ASSERT_EQ(fresh.status, HARKWELL_OK);
    const harkwell_status want = harkwell_run(fresh.session, clip.data(), n, nullptr);
    const std::string text = harkwell_full_text(fresh.session);

    Loaded l(kit_model_path(k));
    ASSERT_EQ(l.status, HARKWELL_OK);
    harkwell_session & s = *l.session;
    const ArchOps * ops = l.model->ops;
    auto next_run_is_fresh = [&](const char * after) {
        s.abort_callback = nullptr;
        EXPECT_EQ(harkwell_run(l.session, clip.data(), n, nullptr), want) << after;
        EXPECT_EQ(harkwell_full_text(l.session), text) << after;
    };
    for (int checks : {0, 4}) {
        SCOPED_TRACE("aborted at check " + std::to_string(checks + 1));
        Countdown countdown{checks};
        s.abort_callback = counted_down;
        s.abort_user_data = &countdown;
        const harkwell_status cut = harkwell_run(l.session, clip.data(), n, nullptr);
        EXPECT_TRUE(cut == HARKWELL_ERR_ABORTED || cut == want) << cut;
        next_run_is_fresh("a run");

        if (ops->run_batch != nullptr) {
            const float * pcm[] = {clip.data(), clip.data()};
            const int32_t counts[] = {n, n / 2};
            countdown.checks_left = checks;
            s.abort_callback = counted_down;
            EXPECT_TRUE(known_status(ops->run_batch(l.session, pcm, counts, 2, nullptr)));
            next_run_is_fresh("a batch");
        }
        if (ops->stream_begin != nullptr && ops->stream_feed != nullptr && ops->stream_finalize != nullptr) {
            harkwell_stream_params stream{sizeof(harkwell_stream_params), nullptr};
            harkwell_run_params rp;
            harkwell_run_params_init(&rp);
            harkwell_stream_update u{};
            u.struct_size = sizeof u;
            if (ops->stream_begin(l.session, &rp, &stream) == HARKWELL_OK) {
                countdown.checks_left = checks;
                s.abort_callback = counted_down;
                for (int32_t at = 0; at < n; at += 4000) ops->stream_feed(l.session, clip.data() + at, 4000, &u);
                EXPECT_TRUE(known_status(ops->stream_finalize(l.session, &u)));
                if (ops->stream_reset != nullptr) ops->stream_reset(l.session);
                next_run_is_fresh("a stream");
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Families, SessionAfterFailure, ::testing::ValuesIn(kKitModels),
                         [](const auto & info) { return std::string(info.param.dir); });

}  // namespace
}  // namespace harkwell::family_test::session_after_failure_test
