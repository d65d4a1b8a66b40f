/*
 * Takes and drops the leases of a ModelSwitchGate and checks which requests are refused, with what
 * text, and which busy events come out. Recordings, file jobs and native jobs count as work; held
 * work blocks a switch, and a held switch blocks a file job. The task revision rises by one
 * whenever the gate turns busy or idle, and the sink records the event for that turn. A new gate
 * counts as loading until its start-up lease is released, so many tests call open() first.
 */
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "events/events.h"
#include "transcribe/engine/model_switch_gate.h"

namespace {

using namespace quorvel::transcribe;
using quorvel::events::Events;
using quorvel::events::RecordingSink;

struct GateTest : ::testing::Test {
    std::atomic<bool> exiting{false};
    // The predicate reads exiting through this, so exiting is declared first: it is built before
    // the gate and outlives it.
    ModelSwitchGate gate{[this] { return exiting.load(); }};
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

    // Start-up finished successfully and events are wired.
    void open() {
        gate.attach_events(Events(sink));
        // Dropping the start-up lease ends the loading state but does not make the gate ready;
        // without set_ready(true) recordings and file jobs would still be refused.
        gate.startup_lease().release();
        gate.set_ready(true);
    }
    std::vector<quorvel::Json> busy_events() { return sink->payloads("asr-task-busy"); }
    // Begins a recording and takes its lease at once, as its finish would.
    std::expected<std::optional<RecordingLease>, std::string> record(std::optional<std::uint64_t> id) {
        auto begun = gate.begin_recording([id] { return id; });
        if (!begun) return std::unexpected(begun.error());
        // Two layers of result: an error means the gate refused, while an empty optional means the
        // start was allowed but produced no session, so there is no lease to take.
        if (!*begun) return std::optional<RecordingLease>{};
        return gate.take_recording_lease(**begun);
    }
    static std::string refusal(const auto & r) { return r ? std::string("(granted)") : r.error(); }
};

TEST_F(GateTest, RefusalsFollowExitingThenLoadingThenReadiness) {
    struct Case {
        bool exiting, loading, ready;
        const char * work;    // recordings and file jobs
        const char * change;  // model switches
    };
    // Exiting wins over loading, as in the first row where both are set, and loading wins over
    // readiness. With neither set, a gate that is not ready refuses work but still grants a
    // switch.
    const Case cases[] = {
        {true, true, false, "应用正在退出", "应用正在退出"},
        {true, false, true, "应用正在退出", "应用正在退出"},
        {false, true, false, "模型正在加载，请稍后重试", "模型正在加载，请稍后重试"},
        {false, true, true, "模型正在加载，请稍后重试", "模型正在加载，请稍后重试"},
        {false, false, false, "模型不可用，请先选择模型", "(granted)"},
        {false, false, true, "(granted)", "(granted)"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(::testing::Message() << "exiting=" << c.exiting << " loading=" << c.loading << " ready=" << c.ready);
        ModelSwitchGate g([&] { return c.exiting; });
        if (!c.loading) g.startup_lease().release();
        g.set_ready(c.ready);
        std::string rec;
        {
            auto r = g.begin_recording([] { return std::optional<std::uint64_t>(1); });
            // A granted recording would stay in the gate and make the switch below fail as busy,
            // so its lease is taken and dropped on the spot. The file job sits in its own scope
            // for the same reason.
            if (r && *r) (void)g.take_recording_lease(**r);
            rec = refusal(r);
        }
        EXPECT_EQ(rec, c.work);
        {
            auto f = g.begin_file();
            EXPECT_EQ(refusal(f), c.work);
        }
        auto s = g.begin_switch();
        EXPECT_EQ(refusal(s), c.change);
        auto n = g.begin_native_job();  // never refused
        EXPECT_TRUE(n.held());
    }
}

TEST_F(GateTest, BusyEventsOnlyOnFlipsWithTheirRevisions) {
    open();
    auto rec = record(7);
    ASSERT_TRUE(rec && *rec);
    {
        // The recording already made the gate busy at revision 1, so these two leases add work
        // without changing the busy state.
        auto native = gate.begin_native_job();
        auto file = gate.begin_file();
        ASSERT_TRUE(file);
    }  // work inside a recording: no event either way
    EXPECT_EQ(busy_events(), (std::vector<quorvel::Json>{{{"busy", true}, {"revision", 1}}}));
    rec->reset();
    EXPECT_EQ(busy_events().back(), (quorvel::Json{{"busy", false}, {"revision", 2}}));
    EXPECT_EQ(busy_events().size(), 2u);
    EXPECT_EQ(gate.task_snapshot(), (TaskSnapshot{false, 2}));
}

TEST_F(GateTest, TwoRecordingsFlipOnlyAtTheFirstStartAndTheLastEnd) {
    open();
    auto a = record(1);
    auto b = record(2);
    a->reset();
    EXPECT_EQ(busy_events().size(), 1u);
    EXPECT_TRUE(gate.task_snapshot().busy);
    b->reset();
    EXPECT_EQ(busy_events().size(), 2u);
    EXPECT_FALSE(gate.task_snapshot().busy);
}

TEST_F(GateTest, AStartThatBeginsNoSessionSucceedsWithoutALease) {
    open();
    auto r = record(std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(gate.task_snapshot(), (TaskSnapshot{false, 0}));
    EXPECT_TRUE(busy_events().empty());
}

// A begun session is a recording until the lease its finish takes is dropped; the lease is handed
// out once, so a second finish, or one for a session never begun, gets none.
TEST_F(GateTest, ARecordingLeaseWaitsInTheGateUntilItsFinishTakesIt) {
    open();
    auto begun = gate.begin_recording([] { return std::optional<std::uint64_t>(9); });
    ASSERT_TRUE(begun && *begun);
    EXPECT_EQ(**begun, 9u);
    EXPECT_TRUE(gate.task_snapshot().busy);
    EXPECT_EQ(refusal(gate.begin_switch()), "正在录音或转写，请结束后再切换");
    // An unknown id gets nothing and must leave session 9's lease where it is, as the next take
    // shows.
    EXPECT_FALSE(gate.take_recording_lease(8));
    auto lease = gate.take_recording_lease(9);
    ASSERT_TRUE(lease && lease->held());
    EXPECT_EQ(lease->session_id(), 9u);
    EXPECT_FALSE(gate.take_recording_lease(9));
    EXPECT_TRUE(gate.task_snapshot().busy);
    lease.reset();
    EXPECT_FALSE(gate.task_snapshot().busy);
    EXPECT_TRUE(gate.begin_switch());
}

TEST_F(GateTest, SwitchesAreRefusedByAnyWorkAndByAnotherSwitch) {
    gate.startup_lease().release();  // start-up failed: not ready, not loading
    {
        auto native = gate.begin_native_job();
        EXPECT_EQ(refusal(gate.begin_switch()), "正在录音或转写，请结束后再切换");
    }
    auto first = gate.begin_switch();
    ASSERT_TRUE(first);
    EXPECT_EQ(refusal(gate.begin_switch()), "模型正在加载，请稍后重试");
    EXPECT_EQ(refusal(gate.begin_file()), "模型正在加载，请稍后重试");
    first->release();
    EXPECT_TRUE(gate.begin_switch());
    EXPECT_EQ(gate.task_snapshot().revision, 2u);  // only the native job flipped
}

TEST_F(GateTest, FlipsBeforeTheEventsAreAttachedAreCountedSilently) {
    // One job makes two turns, idle to busy and back, so the count is at 2 before a sink exists;
    // the first event sent therefore carries revision 3.
    gate.begin_native_job().release();
    EXPECT_EQ(gate.task_snapshot().revision, 2u);
    gate.attach_events(Events(sink));
    gate.attach_events(Events(std::make_shared<RecordingSink>()));  // the first one stays
    gate.begin_native_job().release();
    EXPECT_EQ(busy_events(), (std::vector<quorvel::Json>{{{"busy", true}, {"revision", 3}},
                                                          {{"busy", false}, {"revision", 4}}}));
}

TEST_F(GateTest, LeasesGiveBackExactlyOnceWhateverMovesAndReleasesThem) {
    open();
    auto lease = gate.begin_native_job();
    NativeJobLease moved = std::move(lease);
    lease.release();  // moved-from: nothing
    moved.release();
    moved.release();
    EXPECT_EQ(gate.task_snapshot(), (TaskSnapshot{false, 2}));
    // The source returns a callable, and calling it starts a native job that lasts until the token
    // is dropped: revision 3 here, 4 after the reset.
    auto token = native_job_token_source(gate)();
    EXPECT_TRUE(gate.task_snapshot().busy);
    token.reset();
    EXPECT_EQ(gate.task_snapshot(), (TaskSnapshot{false, 4}));
}

TEST_F(GateTest, LeasesTakenAndDroppedOnManyThreadsBalance) {
    open();
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                if (i % 3 == 0) {
                    auto r = record(static_cast<std::uint64_t>(t * 1000 + i));
                    ASSERT_TRUE(r && *r);
                    // Releases the lease on a different thread from the one that began the
                    // recording.
                    std::thread([l = std::move(**r)]() mutable { l.release(); }).join();
                } else if (i % 3 == 1) {
                    auto f = gate.begin_file();
                    ASSERT_TRUE(f);
                } else {
                    auto n = gate.begin_native_job();
                }
            }
        });
    }
    // Destroying the jthreads joins them, so the counts below are read after the last lease is
    // gone.
    threads.clear();
    const auto end = gate.task_snapshot();
    EXPECT_FALSE(end.busy);
    EXPECT_EQ(end.revision % 2, 0u);
    const auto events = busy_events();
    // There must be one event per revision: the parity check ties an event to its direction, and
    // the set shows that no revision was sent twice. Arrival order is left unchecked.
    ASSERT_EQ(events.size(), end.revision);
    std::set<std::uint64_t> seen;
    for (const auto & e : events) {
        const auto rev = e["revision"].get<std::uint64_t>();
        EXPECT_EQ(e["busy"].get<bool>(), rev % 2 == 1);  // odd revisions start work, even ones end it
        seen.insert(rev);
    }
    EXPECT_EQ(seen.size(), events.size());
}

}  // namespace
