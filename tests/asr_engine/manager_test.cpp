#include <chrono>
#include <stop_token>
#include <thread>

#include "fakes.h"

namespace enginetest {
namespace {

using namespace std::chrono_literals;
using T = AsrModelType;

class ManagerTest : public ::testing::Test {
protected:
    quorvel::runtime::Runtime rt{{.io_threads = 1, .blocking_threads = 3}};
    FakeFactory factory;
    AsrEngineManager mgr{rt, factory.fn()};

    std::optional<std::uint64_t> generation() {
        auto s = mgr.get_engine_snapshot();
        return s ? std::optional(s->generation) : std::nullopt;
    }
};

TEST_F(ManagerTest, NothingLoadedGivesNoSnapshotAndTheUninitialisedText) {
    EXPECT_FALSE(mgr.get_engine_snapshot());
    auto e = mgr.get_engine();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "ASR 引擎未初始化");
}

TEST_F(ManagerTest, GenerationsCountEveryAttemptAndAFailedReplacementKeepsTheOldEngine) {
    ASSERT_TRUE(mgr.init_with_model(T::SenseVoiceSmall, "auto", "zh"));
    EXPECT_EQ(generation(), 1u);

    factory.script({"模型文件未就绪: paraformer"});
    auto failed = mgr.init_with_model(T::ParaformerChinese, "auto", "auto");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "模型文件未就绪: paraformer");  // the constructor's text, unchanged
    {
        auto s = mgr.get_engine_snapshot();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->generation, 1u);
        EXPECT_EQ(s->handle->model_type(), T::SenseVoiceSmall);
    }

    factory.script({"throw"});
    failed = mgr.init_with_model(T::ParaformerChinese, "auto", "auto");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "ASR 加载任务失败: boom");
    EXPECT_EQ(generation(), 1u);

    ASSERT_TRUE(mgr.init_with_model(T::FunAsrNano, "cpu", "auto"));
    EXPECT_EQ(generation(), 4u);
    EXPECT_EQ(*factory.live, 1);  // the replaced recogniser is gone
    EXPECT_EQ(mgr.get_engine().value()->model_type(), T::FunAsrNano);
}

TEST_F(ManagerTest, AfterShutdownNoLoadNoHandleAndNoGenerationDrawn) {
    ASSERT_TRUE(mgr.init_with_model(T::ParaformerChinese, "auto", "auto"));
    mgr.shutdown();
    EXPECT_FALSE(mgr.get_engine_snapshot());
    EXPECT_EQ(mgr.get_engine().error(), "ASR 引擎未初始化");
    auto r = mgr.init_with_model(T::ParaformerChinese, "auto", "auto");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "应用正在退出");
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
    ASSERT_TRUE(mgr.init_with_model(T::ParaformerChinese, "auto", "auto"));
    LogFile logs(scratch("asr_engine"));
    auto handle = mgr.get_engine();
    ASSERT_TRUE(handle);
    const auto start = std::chrono::steady_clock::now();
    std::jthread user([h = std::move(*handle)]() mutable {
        std::this_thread::sleep_for(3500ms);
        EXPECT_EQ(h->transcribe({0.f, 0.f}, 16000).value(), "2");  // still usable while shutdown waits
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
    std::jthread loader([&] { EXPECT_TRUE(mgr.init_with_model(T::ParaformerEnglish, "auto", "auto")); });
    factory.wait_entered(1);
    std::jthread stopper([&] { mgr.shutdown(); });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(*factory.live, 0);
    factory.let_go();
    loader.join();
    stopper.join();
    EXPECT_EQ(*factory.live, 0);  // stored by the load, then dropped by the exit's unload
    EXPECT_FALSE(mgr.get_engine_snapshot());
}

TEST_F(ManagerTest, ALoadWhoseCallerStopsWaitingStillStoresItsEngineAndFreesTheSlot) {
    factory.hold();
    std::stop_source stop;
    std::expected<void, std::string> result;
    std::jthread caller([&] { result = mgr.init_with_model(T::Qwen3Asr1_7B, "auto", "de", stop.get_token()); });
    factory.wait_entered(1);
    stop.request_stop();
    caller.join();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("ASR 加载任务失败: "));

    factory.let_go();
    auto snap = mgr.get_engine_snapshot();  // waits for the abandoned load to finish
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->generation, 1u);
    EXPECT_EQ(snap->handle->model_type(), T::Qwen3Asr1_7B);
}

TEST_F(ManagerTest, ReadersNeverSeeARecogniserDestroyedUnderThemWhileLoadsReplaceIt) {
    ASSERT_TRUE(mgr.init_with_model(T::ParaformerChinese, "auto", "auto"));
    std::atomic<bool> stop{false};
    std::atomic<int> recognitions{0};
    std::vector<std::jthread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            std::uint64_t last = 0;
            while (!stop) {
                auto snap = mgr.get_engine_snapshot();
                ASSERT_TRUE(snap);
                EXPECT_GE(snap->generation, last);  // generations only grow
                last = snap->generation;
                // Hand the handle to another thread, which uses and drops it.
                std::thread([h = std::move(snap->handle), &recognitions] {
                    EXPECT_TRUE(h->transcribe(std::vector<float>(8), 16000));
                    ++recognitions;
                }).join();
            }
        });
    }
    const AsrModelType kinds[] = {T::ParaformerEnglish, T::SenseVoiceSmall, T::FunAsrNano};
    for (int i = 0; i < 12; ++i) {
        // Let the readers in between loads, however busy the machine is.
        for (const int seen = recognitions.load(); recognitions.load() == seen;) std::this_thread::yield();
        ASSERT_TRUE(mgr.init_with_model(kinds[i % 3], "auto", "auto"));
    }
    stop = true;
    readers.clear();
    EXPECT_EQ(generation(), 13u);
    EXPECT_EQ(*factory.live, 1);
}

TEST_F(ManagerTest, CoroutineSnapshotSuspendsUntilTheLoadHasStored) {
    factory.hold();
    std::jthread loader([&] { ASSERT_TRUE(mgr.init_with_model(T::SenseVoiceSmall, "auto", "auto")); });
    factory.wait_entered(1);
    // The coroutine reads its captures through the lambda object: keep the lambda alive.
    auto body = [this]() -> asio::awaitable<std::optional<std::uint64_t>> {
        auto s = co_await mgr.async_get_engine_snapshot();
        co_return s ? std::optional(s->generation) : std::nullopt;
    };
    auto fut = rt.spawn(body());
    EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout);
    factory.let_go();
    EXPECT_EQ(fut.get(), 1u);
}

}  // namespace
}  // namespace enginetest
