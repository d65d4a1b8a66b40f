/*
 * Exercises an AsrEngineManager over a fake engine factory: loads, failed loads, unloading,
 * shutdown and concurrent readers. An accepted load draws a generation number and builds a
 * recogniser, which replaces the one in the manager's slot if it succeeds; handles taken from the
 * slot keep their recogniser usable. The fixture runs the manager's coroutines on a small runtime,
 * and the factory can script failures or hold a construction midway so that a test can act during
 * a load. Its live counter shows whether replaced or unloaded recognisers are really gone.
 */
#include <chrono>
#include <thread>

#include "fakes.h"

namespace enginetest {
namespace {

using namespace std::chrono_literals;
using T = AsrModelType;

class ManagerTest : public ::testing::Test {
protected:
    // Declaration order matters: the manager is given the runtime and the factory's function, so
    // it is built after both and destroyed before them.
    quorvel::runtime::Runtime rt{{.io_threads = 1, .blocking_threads = 3}};
    FakeFactory factory;
    AsrEngineManager mgr{rt, factory.fn()};

    std::expected<void, std::string> load(T type, std::string accel = "auto", std::string lang = "auto") {
        return await_on(rt, mgr.init_with_model(type, std::move(accel), std::move(lang)));
    }
    std::optional<EngineSnapshot> snapshot() { return await_on(rt, mgr.get_engine_snapshot()); }
    std::expected<AsrEngineHandle, std::string> engine() { return await_on(rt, mgr.get_engine()); }
    std::optional<std::uint64_t> generation() {
        auto s = snapshot();
        return s ? std::optional(s->generation) : std::nullopt;
    }
};

TEST_F(ManagerTest, NothingLoadedGivesNoSnapshotAndTheUninitialisedText) {
    EXPECT_FALSE(snapshot());
    auto e = engine();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "ASR 引擎未初始化");
}

TEST_F(ManagerTest, GenerationsCountEveryAttemptAndAFailedReplacementKeepsTheOldEngine) {
    ASSERT_TRUE(load(T::SenseVoiceSmall, "auto", "zh"));
    EXPECT_EQ(generation(), 1u);

    // This attempt uses up generation 2 and the throwing one below uses 3, so the next success
    // gets 4, while the first engine keeps answering as 1.
    factory.script({"模型文件未就绪: paraformer"});
    auto failed = load(T::ParaformerChinese);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "模型文件未就绪: paraformer");  // the constructor's text, unchanged
    {
        auto s = snapshot();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->generation, 1u);
        EXPECT_EQ(s->handle->model_type(), T::SenseVoiceSmall);
    }

    // A constructor that throws also comes back as an error value; the exception's own text, boom,
    // follows the manager's prefix.
    factory.script({"throw"});
    failed = load(T::ParaformerChinese);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "ASR 加载任务失败: boom");
    EXPECT_EQ(generation(), 1u);

    ASSERT_TRUE(load(T::FunAsrNano, "cpu"));
    EXPECT_EQ(generation(), 4u);
    EXPECT_EQ(*factory.live, 1);  // the replaced recogniser is gone
    // The handle is a temporary that dies with this statement, so it no longer holds the
    // recogniser when unload runs.
    EXPECT_EQ(engine().value()->model_type(), T::FunAsrNano);

    await_on(rt, mgr.unload());
    EXPECT_FALSE(snapshot());
    EXPECT_EQ(*factory.live, 0);
}

TEST_F(ManagerTest, AfterShutdownNoLoadNoHandleAndNoGenerationDrawn) {
    ASSERT_TRUE(load(T::ParaformerChinese));
    mgr.shutdown();
    EXPECT_FALSE(snapshot());
    EXPECT_EQ(engine().error(), "ASR 引擎未初始化");
    auto r = load(T::ParaformerChinese);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "应用正在退出");
    // The one successful load drew 1; had the refused load drawn a number too, this would be 3.
    EXPECT_EQ(mgr.next_generation(), 2u);
    EXPECT_EQ(factory.calls().size(), 1u);
    EXPECT_EQ(*factory.live, 0);
}

TEST_F(ManagerTest, ShutdownWithNothingHeldLogsNoWarning) {
    LogFile logs(scratch("asr_engine"));
    mgr.shutdown();
    const auto text = logs.finish();
    EXPECT_EQ(count_of(text, "正在等待 ASR 引擎释放"), 1);
    EXPECT_EQ(count_of(text, "ASR 引擎已释放，可以退出"), 1);
    EXPECT_EQ(count_of(text, "ASR 引擎释放等待超过 3 秒"), 0);
}

TEST_F(ManagerTest, ShutdownWarnsOnceWhileAHandleIsHeldThenFinishesWhenAnotherThreadDropsIt) {
    ASSERT_TRUE(load(T::ParaformerChinese));
    LogFile logs(scratch("asr_engine"));
    auto handle = engine();
    ASSERT_TRUE(handle);
    const auto start = std::chrono::steady_clock::now();
    // The handle is held for 3.5 seconds, just beyond the 3-second mark, so the warning appears
    // once and shutdown() must still not return before the thread lets go.
    std::jthread user([h = std::move(*handle)]() mutable {
        std::this_thread::sleep_for(3500ms);
        EXPECT_EQ(h->transcribe({0.f, 0.f}, 16000, {}).value(), "2");  // still usable while shutdown waits
        // Moves the handle into a local so that it is destroyed as the lambda returns, not when
        // the closure is torn down.
        auto dropped = std::move(h);
    });
    mgr.shutdown();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3500ms);
    user.join();
    const auto text = logs.finish();
    EXPECT_EQ(count_of(text, "[WARN] ASR 引擎释放等待超过 3 秒，继续等待模型加载或使用结束"), 1);
    EXPECT_LT(text.find("超过 3 秒"), text.find("ASR 引擎已释放，可以退出"));
    EXPECT_EQ(*factory.live, 0);
}

TEST_F(ManagerTest, ShutdownDuringALoadWaitsForItThenEmptiesTheSlot) {
    factory.hold();
    auto loading = rt.spawn(mgr.init_with_model(T::ParaformerEnglish, "auto", "auto"));
    // Waits until the load is inside the factory; a shutdown that came first would refuse the load
    // instead of waiting for it.
    factory.wait_entered(1);
    std::jthread stopper([&] { mgr.shutdown(); });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(*factory.live, 0);
    factory.let_go();
    EXPECT_TRUE(loading.get());
    stopper.join();
    EXPECT_EQ(*factory.live, 0);  // stored by the load, then dropped by the exit's unload
    EXPECT_FALSE(snapshot());
}

TEST_F(ManagerTest, ALoadWhoseAwaitingCoroutineIsGoneStillStoresItsEngineAndFreesTheSlot) {
    factory.hold();
    (void)rt.spawn(mgr.init_with_model(T::Qwen3Asr1_7B, "auto", "de"));
    // The load must have reached the factory before the runtime stops, or there would be no
    // running job to outlive its coroutine.
    factory.wait_entered(1);
    // The io pool stops and destroys the waiting coroutine; the load job on the blocking pool owns
    // the write permit and finishes on its own (shutdown waits for the pool).
    std::jthread stopping([&] { rt.shutdown(); });
    std::this_thread::sleep_for(50ms);
    factory.let_go();
    stopping.join();

    // The fixture's runtime is stopped, so a second one is needed to run the query coroutine.
    quorvel::runtime::Runtime other{{.io_threads = 1, .blocking_threads = 1}};
    auto snap = await_on(other, mgr.get_engine_snapshot());  // the slot is free, not held by a dead load
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->generation, 1u);
    EXPECT_EQ(snap->handle->model_type(), T::Qwen3Asr1_7B);
}

TEST_F(ManagerTest, ReadersNeverSeeARecogniserDestroyedUnderThemWhileLoadsReplaceIt) {
    ASSERT_TRUE(load(T::ParaformerChinese));
    std::atomic<bool> stop{false};
    std::atomic<int> recognitions{0};
    std::vector<std::jthread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            std::uint64_t last = 0;
            while (!stop) {
                auto snap = snapshot();
                ASSERT_TRUE(snap);
                EXPECT_GE(snap->generation, last);  // generations only grow
                last = snap->generation;
                // Hand the handle to another thread, which uses and drops it.
                std::thread([h = std::move(snap->handle), &recognitions] {
                    // The handle must keep its recogniser usable even if a load has replaced it in
                    // the slot by now.
                    EXPECT_TRUE(h->transcribe(std::vector<float>(8), 16000, {}));
                    ++recognitions;
                }).join();
            }
        });
    }
    const AsrModelType kinds[] = {T::ParaformerEnglish, T::SenseVoiceSmall, T::FunAsrNano};
    for (int i = 0; i < 12; ++i) {
        // Let the readers in between loads, however busy the machine is.
        for (const int seen = recognitions.load(); recognitions.load() == seen;) std::this_thread::yield();
        ASSERT_TRUE(load(kinds[i % 3]));
    }
    // Set before clear(), which joins: the readers loop until they see it.
    stop = true;
    readers.clear();
    // One load before the readers started plus twelve in the loop.
    EXPECT_EQ(generation(), 13u);
    EXPECT_EQ(*factory.live, 1);
}

TEST_F(ManagerTest, WaitersHoldNoThreadWhileALoadRuns) {
    // One io thread: if a waiting reader or writer held it, nothing else could run.
    factory.hold();
    auto loading = rt.spawn(mgr.init_with_model(T::SenseVoiceSmall, "auto", "auto"));
    factory.wait_entered(1);
    std::vector<std::future<std::optional<EngineSnapshot>>> readers;
    for (int i = 0; i < 20; ++i) readers.push_back(rt.spawn(mgr.get_engine_snapshot()));
    auto second = rt.spawn(mgr.init_with_model(T::ParaformerChinese, "auto", "auto"));
    auto ping = []() -> asio::awaitable<int> { co_return 7; };
    EXPECT_EQ(await_on(rt, ping()), 7);  // the io thread is free
    // A zero wait just asks whether the result is there; the readers must still be queued behind
    // the held load.
    for (auto & r : readers) EXPECT_EQ(r.wait_for(0ms), std::future_status::timeout);
    factory.let_go();
    EXPECT_TRUE(loading.get());
    for (auto & r : readers) {
        auto s = r.get();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->generation, 1u);  // queued before the second load: served first, in arrival order
    }
    EXPECT_TRUE(second.get());
    EXPECT_EQ(generation(), 2u);
}

}  // namespace
}  // namespace enginetest
