// Asynchronous commands of the real services through the dispatcher, on the application's pool
// sizes: commands that wait (for the model-store lock, a file save, a load) never hold an io thread,
// so quick commands answer while any number of others wait.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

#include "app/lib.h"
#include "eventually.h"
#include "harness.h"

namespace quorvel::app::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Answer = platform::shell::FakeShell::Answer;
using asr_model_type::AsrModelType;

// The application's services with the model store in the scratch folder, every file of
// `complete` present there at its catalogue size (sparse: no disk), and the start-up lease given
// back so that model changes are admitted by the gate.
struct LoadedHarness : Harness {
    explicit LoadedHarness(AsrModelType complete) : Harness(test_dir(), kRuntimeOptions) {
        services->model_location.set_base_dir(dir / "models");
        for (const auto * spec : services->model_store.catalog().required_models(complete))
            for (const auto & f : spec->files) {
                const auto p = dir / "models" / spec->dir_name / f.path;
                fs::create_directories(p.parent_path());
                std::ofstream(p).close();
                fs::resize_file(p, f.size);
            }
        services->gate.startup_lease().release();
    }
};

bool answered_within(std::future<Answer> & f, std::chrono::milliseconds limit) {
    return f.wait_for(limit) == std::future_status::ready;
}

std::string error_key(const Answer & a) {
    if (a.ok || !a.value.is_object()) return "(not a CommandError) " + a.value.dump();
    return a.value.value("errorKey", "");
}

TEST(AsyncCommands, QuickCommandsAnswerWhileDownloadsQueueForTheStoreLock) {
    LoadedHarness h(AsrModelType::ParaformerChinese);
    // The downloads wait until the lock is let go below, so any answer before then shows a command
    // that did not queue behind them; the limit only ends a hang.
    const std::chrono::milliseconds kAnswers = quorvel::test::kHangLimit;
    // A download in progress holds the store lock; eight more queue behind it.
    auto held = h.services->model_store.store_lock().lock();
    std::vector<std::future<Answer>> downloads;
    for (int i = 0; i < 8; ++i)
        downloads.push_back(h.shell.invoke("download_model_by_type", {{"modelType", "ParaformerChinese"}}));
    while (h.services->model_store.store_lock().waiting() < 8) std::this_thread::sleep_for(1ms);

    auto change = h.shell.invoke("set_asr_model_type", {{"modelType", "SenseVoiceSmall"}});
    ASSERT_TRUE(answered_within(change, kAnswers));
    EXPECT_EQ(error_key(change.get()), "settings.model_cache_busy");  // tried, not waited for

    auto save = h.shell.invoke("save_postprocess_config", {{"payload", {{"replace_map", {{"旧", "新"}}}}}});
    ASSERT_TRUE(answered_within(save, kAnswers));
    EXPECT_EQ(save.get().value, Json(true));

    auto language = h.shell.invoke("set_asr_language", {{"modelType", "FunAsrNano"}, {"value", "zh"}});
    ASSERT_TRUE(answered_within(language, kAnswers));
    EXPECT_EQ(error_key(language.get()), "error.validation.failed");

    auto acceleration = h.shell.invoke("set_gguf_acceleration", {{"value", "cpu"}});
    ASSERT_TRUE(answered_within(acceleration, kAnswers));
    EXPECT_EQ(error_key(acceleration.get()), "settings.model_cache_busy");

    // The second launch's reopen is an asynchronous task too: it reaches the main thread at once.
    on_second_instance(*h.services, {}, {});
    const auto reopen_deadline = std::chrono::steady_clock::now() + kAnswers;
    while (!h.shell.windows().exists("settings") && std::chrono::steady_clock::now() < reopen_deadline)
        h.shell.fake_main.run_pending();
    EXPECT_TRUE(h.shell.windows().exists("settings"));

    for (auto & d : downloads) EXPECT_FALSE(answered_within(d, 0ms));
    held.unlock();
    for (auto & d : downloads) {
        ASSERT_TRUE(answered_within(d, 10s));
        EXPECT_EQ(d.get().value, Json(nullptr));  // complete already: nothing to fetch
    }
}

TEST(AsyncCommands, AThousandMixedCommandsAllComplete) {
    LoadedHarness h(AsrModelType::ParaformerChinese);
    struct Kind {
        const char * command;
        std::function<json(int)> args;
        std::function<bool(const Answer &)> expected;
    };
    const auto null_success = [](const Answer & a) { return a.ok && a.value.is_null(); };
    const Kind kinds[] = {
        {"download_model_by_type", [](int) { return json{{"modelType", {{"ParaformerChinese", nullptr}}}}; }, null_success},
        {"delete_asr_model", [](int) { return json{{"modelType", "FunAsrNano"}}; }, null_success},
        {"save_postprocess_config",
         [](int i) { return json{{"payload", {{"replace_map", {{"k" + std::to_string(i), "v"}}}}}}; },
         [](const Answer & a) { return a.ok && a.value == Json(true); }},
        // Refused by the gate, the store lock or the missing files; never a load.
        {"set_asr_model_type", [](int) { return json{{"modelType", "SenseVoiceSmall"}}; },
         [](const Answer & a) {
             const auto key = error_key(a);
             return key == "settings.model_cache_busy" || key == "settings.model_loading" ||
                    key == "settings.model_not_ready";
         }},
        {"set_asr_language", [](int) { return json{{"modelType", "SenseVoiceSmall"}, {"value", "de"}}; },
         [](const Answer & a) { return error_key(a) == "error.validation.failed"; }},
    };
    constexpr int kCalls = 1000;
    std::vector<std::pair<const Kind *, std::future<Answer>>> calls;
    calls.reserve(kCalls);
    for (int i = 0; i < kCalls; ++i) {
        const auto & kind = kinds[i % std::size(kinds)];
        calls.emplace_back(&kind, h.shell.invoke(kind.command, kind.args(i)));
    }
    int done = 0;
    for (auto & [kind, f] : calls) {
        ASSERT_TRUE(answered_within(f, 60s)) << kind->command << " never answered";
        const auto a = f.get();
        EXPECT_TRUE(kind->expected(a)) << kind->command << ": " << a.value.dump();
        ++done;
    }
    EXPECT_EQ(done, kCalls);
    EXPECT_FALSE(h.services->model_store.store_lock().locked());
}

}  // namespace
}  // namespace quorvel::app::testing
