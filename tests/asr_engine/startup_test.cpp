/*
 * Runs the start-up on a Rig and checks what is left afterwards: the published statuses, the
 * loaded engine, the windows shown and the answer the gate gives to new work. Some tests launch
 * the detached start-up and poll its events, others await run_startup(). They cover a first
 * download, a failed download, a model already installed, a companion engine that fails and an
 * unknown model name.
 */
#include "rig.h"

namespace enginetest {
namespace {

using T = AsrModelType;
using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each test, so settings, model files and gate state do not
// carry over.
struct StartupTest : ::testing::Test {
    Rig rig{scratch("asr_engine")};

    // Runs the detached start-up and waits until it has published its final status.
    void spawn_and_wait() {
        // The detached start-up hands back nothing to wait on, so its events are polled. Any
        // status other than "loading" ends the wait, errors included, and the caller has to check
        // which one came. FAIL leaves only this helper, not the test.
        spawn_startup_initialization(rig.service);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto ev = rig.statuses();
            if (!ev.empty() && ev.back()["status"] != "loading") return;
            std::this_thread::sleep_for(5ms);
        }
        FAIL() << "start-up did not finish";
    }
    // Probes the gate with session 1 and gives the refusal text, or "(granted)". The lease of a
    // granted recording is discarded at once, so the probe leaves no recording open.
    std::string recording_refusal() {
        auto r = rig.gate.begin_recording([] { return std::optional<std::uint64_t>(1); });
        if (r && *r) (void)rig.gate.take_recording_lease(**r);  // the recording ends at once
        return r ? std::string("(granted)") : r.error();
    }
};

TEST_F(StartupTest, AFirstRunDownloadsLoadsAndShowsOnboarding) {
    // Asked before the start-up is launched: the gate already refuses work then, so no recording
    // can begin ahead of the first load.
    EXPECT_EQ(recording_refusal(), "模型正在加载，请稍后重试");
    spawn_and_wait();
    EXPECT_GT(rig.hub.requests.load(), 0);
    EXPECT_TRUE(rig.store.is_ready(ms::AsrModelType::ParaformerChinese));
    EXPECT_FALSE(rig.sink->payloads("model-download-progress").empty());

    const auto ev = rig.statuses();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0]["status"], "loading");
    EXPECT_EQ(ev[0]["targetModel"], "ParaformerChinese");
    EXPECT_EQ(ev[0]["savedModel"], "ParaformerChinese");
    EXPECT_EQ(ev[1]["status"], "ready");
    EXPECT_EQ(ev[1]["loadedModel"], "ParaformerChinese");
    EXPECT_EQ(ev[1]["targetModel"], nullptr);
    // The revision is 0 in a fresh state and has reached 2 with the second status.
    EXPECT_EQ(ev[1]["revision"], 2);
    EXPECT_EQ(rig.snapshot()->generation, 1u);
    EXPECT_EQ(rig.punct_calls.load(), 1);
    EXPECT_EQ(rig.vad_calls.load(), 1);
    EXPECT_EQ(recording_refusal(), "(granted)");
    // A first installation opens the tour before the model is there (it was asked for before the
    // download ended).
    EXPECT_EQ(rig.shown_windows(), std::vector<std::string>{"onboarding"});
    EXPECT_FALSE(fs::exists(rig.dir / "data" / "ui_settings.json"));  // start-up never writes it
}

TEST_F(StartupTest, ADownloadFailureEndsInTheDownloadErrorWithItsReasonAndTheTourStillOpens) {
    rig.hub.failing = true;
    spawn_and_wait();
    const auto last = rig.statuses().back();
    EXPECT_EQ(last["status"], "error");
    EXPECT_EQ(last["errorKey"], "settings.download_failed");
    EXPECT_EQ(last["error"], "模型下载失败，请重试");
    EXPECT_EQ(last["errorReason"], "error.download.server");  // the hub answered 404
    EXPECT_EQ(last["targetModel"], nullptr);
    EXPECT_TRUE(rig.factory.calls().empty());
    EXPECT_EQ(recording_refusal(), "模型不可用，请先选择模型");
    // The gate accepts a switch after the failure, which leaves a way to choose another model.
    EXPECT_TRUE(rig.gate.begin_switch());
    // A first start without its model still greets the user: the tour does not wait for it.
    EXPECT_EQ(rig.shown_windows(), std::vector<std::string>{"onboarding"});
}

TEST_F(StartupTest, AnInstalledNonParaformerModelLoadsWithoutDownloadOrPunctuation) {
    rig.complete(T::SenseVoiceSmall);
    ASSERT_TRUE(rig.settings.update_ui_settings([](settings::UiSettings & u) {
        u.asr_model_type = "SenseVoiceSmall";
        u.asr_languages["SenseVoiceSmall"] = "yue";
    }));
    spawn_and_wait();
    EXPECT_EQ(rig.hub.requests.load(), 0);
    EXPECT_EQ(rig.punct_calls.load(), 0);
    const auto calls = rig.factory.calls();
    // The language is looked up under the name of the selected type, so "yue" has to reach the
    // factory with SenseVoiceSmall.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].type, T::SenseVoiceSmall);
    EXPECT_EQ(calls[0].language, "yue");
    EXPECT_EQ(rig.statuses().back()["status"], "ready");
    // A window that must not open cannot be waited for, so a late one gets 20 ms to show up.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(rig.shown_windows().empty());
}

// Work refused afterwards names what failed: a punctuation model without memory once made every
// job answer "模型不可用，请先选择模型", with the model chosen and loaded.
TEST_F(StartupTest, AFailingCompanionEngineUnloadsTheRecogniserAndWorkIsToldWhy) {
    struct Case {
        const char * which;
        const char * fail;
        const char * refusal;
    };
    const Case cases[] = {
        {"punctuation", "模型缺失", "模型不可用: 标点引擎加载失败: 模型缺失"},
        {"punctuation", "bad_alloc", "模型不可用: 标点引擎加载失败: 内存不足"},
        {"vad", "模型缺失", "模型不可用: VAD引擎加载失败: 模型缺失"},
    };
    // Each case has its own Rig and directory; otherwise the engine, the gate and the counted
    // calls of one case would show in the next.
    for (const auto & c : cases) {
        SCOPED_TRACE(std::string(c.which) + " " + c.fail);
        Rig r{rig.dir / (std::string(c.which) + c.fail)};
        r.complete(T::ParaformerChinese);
        (std::string(c.which) == "vad" ? r.vad_fail : r.punct_fail) = c.fail;
        r.run_startup();
        const auto last = r.statuses().back();
        EXPECT_EQ(last["errorKey"], "settings.model_load_failed");
        EXPECT_EQ(last["loadedModel"], nullptr);
        EXPECT_FALSE(r.snapshot());
        // One factory call together with the empty snapshot shows the order: the recogniser was
        // loaded first and unloaded when its companion failed.
        EXPECT_EQ(r.factory.calls().size(), 1u);
        auto rec = r.gate.begin_recording([] { return std::optional<std::uint64_t>(1); });
        EXPECT_EQ(rec.error(), c.refusal);
        EXPECT_EQ(r.gate.begin_file().error(), c.refusal);
    }
}

TEST_F(StartupTest, AnUnknownModelNameSelectsParaformerChineseAndIsLogged) {
    rig.complete(T::ParaformerChinese);
    // Differs from the known name only in case and still counts as unknown. The start-up falls
    // back instead of failing, and the log keeps the configured text beside the chosen type.
    ASSERT_TRUE(rig.settings.update_ui_settings([](settings::UiSettings & u) { u.asr_model_type = "paraformerchinese"; }));
    // Opened before the start-up, because the line searched for is written while it runs.
    LogFile logs(rig.dir);
    rig.run_startup();
    const auto text = logs.finish();
    EXPECT_NE(text.find("当前选中的 ASR 模型: ParaformerChinese (配置: paraformerchinese)"), std::string::npos);
    EXPECT_EQ(rig.factory.calls().at(0).type, T::ParaformerChinese);
}

}  // namespace
}  // namespace enginetest
