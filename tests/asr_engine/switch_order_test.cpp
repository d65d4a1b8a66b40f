// The order that used to exhaust the blocking pool: a recognition holds a read handle when a model
// switch starts, reconciliations of the hotword runtime queue up, and the handle is dropped; then
// the new engine loads on the blocking pool while the reconciliations wait for its read side. With
// every waiter suspended instead of blocking a thread, each round completes on the application's
// pool sizes, also when the exit starts in the middle of it.
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "fakes.h"
#include "transcribe/engine/hotword_engine_source.h"
#include "eventually.h"

namespace enginetest {
using quorvel::test::eventually;

namespace {

using namespace std::chrono_literals;
using T = AsrModelType;
using quorvel::runtime::Runtime;

constexpr int kRounds = 50;
constexpr int kReconciliations = 6;  // more than the blocking pool has threads

template <class R> bool ready_within(std::future<R> & f, std::chrono::milliseconds limit) {
    return f.wait_for(limit) == std::future_status::ready;
}

// What a model change does to the slot: release the old engine under the hotword lock, then load.
asio::awaitable<std::expected<void, std::string>> switch_to(HotwordRuntimeManager & hotwords, AsrEngineManager & engines,
                                                            T type) {
    co_await hotwords.release_engine_for_switch();
    co_return co_await engines.init_with_model(type, "auto", "auto");
}

struct Round {
    explicit Round(const fs::path & dir) : dir(dir) {
        fs::create_directories(dir);
        std::ofstream(dir / "hotwords.txt") << "Quorvel\n热词";
    }
    fs::path dir;
    Runtime rt{{.io_threads = 4, .blocking_threads = 4}};  // the application's sizes
    FakeFactory factory;
    AsrEngineManager engines{rt, factory.fn(), {.shutdown_warn_after = 3000ms}};
    EngineHotwordSource source{engines};
    HotwordRuntimeManager hotwords{source, [d = dir](std::string_view name) { return std::expected<fs::path, std::string>(d / name); }, rt};
};

TEST(SwitchOrder, HandleHeldSwitchStartedReconciliationsQueuedThenReleasedCompletes) {
    const auto base = scratch("asr_engine");
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool exit_in_the_middle = round % 5 == 4;
        Round r(base / std::to_string(round));
        ASSERT_TRUE(await_on(r.rt, r.engines.init_with_model(T::ParaformerChineseContextual, "auto", "auto")));
        std::vector<std::future<std::expected<void, std::string>>> reconciled;
        auto reconcile = [&] { reconciled.push_back(r.rt.spawn(r.hotwords.reconcile_now())); };

        // A recognition holds the engine; the switch starts and its release waits for the handle.
        auto recognition = await_on(r.rt, r.engines.get_engine_snapshot());
        ASSERT_TRUE(recognition);
        r.factory.hold();  // the next load stays on its blocking thread until let go
        auto switched = r.rt.spawn(switch_to(r.hotwords, r.engines, T::ParaformerChineseContextual));
        ASSERT_TRUE(eventually([&] { return r.engines.lock_waiters() == 1; }));
        for (int i = 0; i < kReconciliations; ++i) reconcile();
        ASSERT_TRUE(eventually([&] { return r.hotwords.waiting() == kReconciliations; }));

        // The recognition ends: the release goes through and the new engine loads on the blocking
        // pool. More reconciliations arrive during the load; the first of them waits for the read
        // side behind the load, the rest for the hotword lock.
        recognition.reset();
        r.factory.wait_entered(2);
        for (int i = 0; i < kReconciliations; ++i) reconcile();
        ASSERT_TRUE(eventually([&] { return r.engines.lock_waiters() == 1 && r.hotwords.waiting() >= kReconciliations - 1; }));

        // Only the load holds a blocking thread; the io threads and the rest of the pool are free.
        auto ping = []() -> asio::awaitable<int> { co_return 1; };
        auto pinged = r.rt.spawn(ping());
        ASSERT_TRUE(ready_within(pinged, 2s)) << "an io thread is held";
        auto blocking = r.rt.spawn_blocking([] { return 2; });
        ASSERT_TRUE(blocking.wait_for(2s)) << "the blocking pool is exhausted";

        std::future<void> exited;
        if (exit_in_the_middle) {
            exited = std::async(std::launch::async, [&] { r.engines.shutdown(); });
            ASSERT_TRUE(eventually([&] { return r.engines.shutting_down(); }));
        }
        r.factory.let_go();

        ASSERT_TRUE(ready_within(switched, quorvel::test::kHangLimit)) << "the switch did not complete";
        EXPECT_TRUE(switched.get());  // the load had started: it stores its engine
        for (auto & f : reconciled) {
            ASSERT_TRUE(ready_within(f, quorvel::test::kHangLimit)) << "a reconciliation did not complete";
            EXPECT_TRUE(f.get());
        }
        if (exit_in_the_middle) {
            ASSERT_TRUE(ready_within(exited, 3s)) << "the exit did not finish within its warning time";
            EXPECT_EQ(*r.factory.live, 0);
            EXPECT_FALSE(await_on(r.rt, r.engines.get_engine_snapshot()));
        } else {
            EXPECT_EQ(*r.factory.live, 1);
            // The reconciliations reached the new engine and applied the list to it once.
            ASSERT_TRUE(r.hotwords.record());
            EXPECT_EQ(r.hotwords.record()->generation, 2u);
            EXPECT_EQ(r.factory.applied->get().size(), 1u);
        }
    }
}

}  // namespace
}  // namespace enginetest
