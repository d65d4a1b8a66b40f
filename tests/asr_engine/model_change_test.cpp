/*
 * Runs model and settings changes through the service on a test rig and checks what they leave
 * behind: published statuses, loaded engine, saved settings and leases. A switch that goes ahead
 * publishes loading, releases the old engine, loads the new one with its companion engines, then
 * saves the choice and publishes the outcome. Refusals come before the first status and leave
 * engine and settings as they were. A failed load leaves no engine, and the gate then passes the
 * cause on to refused work. Most tests begin with start_ready() and use complete() to put a
 * target's files in place.
 */
#include "eventually.h"
#include "rig.h"

namespace enginetest {
namespace {

using T = AsrModelType;

struct ModelChangeTest : ::testing::Test {
    Rig rig{scratch("asr_engine")};
    std::expected<void, quorvel::error::CommandError> change_to(T t) {
        return rig.apply({AsrChange::ModelType{t}});
    }
};

TEST_F(ModelChangeTest, ASwitchPublishesThreeRevisionsAndSavesTheChoice) {
    rig.start_ready(T::SenseVoiceSmall);
    // Start-up may already have moved the revision, so the events are checked against this
    // starting value.
    const auto r0 = rig.service.runtime_state().revision;
    rig.complete(T::ParaformerEnglish);
    ASSERT_TRUE(change_to(T::ParaformerEnglish));

    const auto ev = rig.statuses();
    ASSERT_EQ(ev.size(), 3u);
    const json idle = {{"busy", false}, {"revision", 0}};
    EXPECT_EQ(ev[0], (json{{"status", "loading"}, {"error", nullptr}, {"errorKey", nullptr},
                           {"errorReason", nullptr}, {"targetModel", "ParaformerEnglish"}, {"loadedModel", "SenseVoiceSmall"},
                           {"savedModel", "SenseVoiceSmall"}, {"revision", r0 + 1}, {"taskState", idle}}));
    // The middle status marks the old engine's release: nothing is loaded until the new one is
    // ready.
    EXPECT_EQ(ev[1]["loadedModel"], nullptr);
    EXPECT_EQ(ev[1]["revision"], r0 + 2);
    EXPECT_EQ(ev[2], (json{{"status", "ready"}, {"error", nullptr}, {"errorKey", nullptr}, {"errorReason", nullptr}, {"targetModel", nullptr},
                           {"loadedModel", "ParaformerEnglish"}, {"savedModel", "ParaformerEnglish"},
                           {"revision", r0 + 3}, {"taskState", idle}}));
    EXPECT_EQ(rig.saved().asr_model_type, "ParaformerEnglish");
    EXPECT_EQ(rig.snapshot()->handle->model_type(), T::ParaformerEnglish);
    // The gate accepts work again, and this recording has to end on the next line or the
    // begin_switch() below would be refused as busy.
    EXPECT_TRUE(rig.gate.begin_recording([] { return std::optional<std::uint64_t>(1); }));
    EXPECT_TRUE(rig.gate.take_recording_lease(1));  // and the recording ends
    EXPECT_EQ(rig.punct_calls.load(), 1);  // only the Paraformer target needed punctuation
    EXPECT_EQ(rig.vad_calls.load(), 2);
    EXPECT_TRUE(rig.gate.begin_switch());  // the switch lease went back
    // The store lock must be free after the change; a guard left behind would make later switches
    // fail with settings.model_cache_busy.
    EXPECT_TRUE(rig.store.store_lock().try_lock());
}

TEST_F(ModelChangeTest, AFailedLoadLeavesNoEngineAndAnErrorStatus) {
    rig.start_ready(T::ParaformerChinese);
    rig.complete(T::FunAsrNano);
    // The old engine is released before the load is tried, so this scripted failure leaves nothing
    // to fall back on.
    rig.factory.script({"模型文件未就绪: rec-3"});
    auto r = change_to(T::FunAsrNano);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), quorvel::error::of(quorvel::error::rows::model_load_failed));

    const auto ev = rig.statuses();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[2]["status"], "error");
    EXPECT_EQ(ev[2]["errorKey"], "settings.model_load_failed");
    EXPECT_EQ(ev[2]["error"], "模型加载失败，请重试");
    EXPECT_EQ(ev[2]["loadedModel"], nullptr);
    EXPECT_EQ(ev[2]["targetModel"], nullptr);
    EXPECT_EQ(ev[2]["savedModel"], "ParaformerChinese");
    EXPECT_EQ(rig.saved().asr_model_type, "ParaformerChinese");
    EXPECT_FALSE(rig.snapshot());  // the old engine is not restored
    // Work is told why, not asked to choose a model.
    EXPECT_EQ(rig.gate.begin_recording([] { return std::optional<std::uint64_t>(1); }).error(),
              "模型不可用: ASR引擎加载失败: 模型文件未就绪: rec-3");
    EXPECT_EQ(rig.call("get_current_asr_model_type").value(), nullptr);
}

// Only the Paraformer models use the punctuation model: it goes with a switch to any other (or a failed
// load) and comes back with the next Paraformer model.
TEST_F(ModelChangeTest, ThePunctuationModelIsKeptOnlyWhileAParaformerModelRuns) {
    rig.start_ready(T::ParaformerChinese);
    ASSERT_EQ(rig.punct_calls.load(), 1);
    struct Step {
        T target;
        bool loads;
        int punct_calls, releases;
    };
    // The counts are running totals. From one call at start-up, FunAsrNano drops the model (1
    // release), ParaformerEnglish asks for it again (2 calls), the contextual model asks once more
    // with no release in between (3 calls), and the failed SenseVoiceSmall load drops it (2
    // releases).
    for (const Step & s : {Step{T::FunAsrNano, true, 1, 1}, Step{T::ParaformerEnglish, true, 2, 1},
                           Step{T::ParaformerChineseContextual, true, 3, 1}, Step{T::SenseVoiceSmall, false, 3, 2}}) {
        SCOPED_TRACE(to_name(s.target));
        rig.complete(s.target);
        if (!s.loads) rig.factory.script({"模型加载失败"});
        EXPECT_EQ(change_to(s.target).has_value(), s.loads);
        EXPECT_EQ(rig.punct_calls.load(), s.punct_calls);
        EXPECT_EQ(rig.punct_releases.load(), s.releases);
    }
}

TEST_F(ModelChangeTest, ACompanionEngineThatFailsFailsTheSwitch) {
    rig.start_ready(T::SenseVoiceSmall);
    rig.complete(T::ParaformerChinese);
    // This fault is reported as running out of memory: bad_alloc here becomes the 内存不足 ending of
    // the refusal below.
    rig.punct_fail = "bad_alloc";
    EXPECT_EQ(error_key(change_to(T::ParaformerChinese)), "settings.model_load_failed");
    EXPECT_FALSE(rig.snapshot());
    EXPECT_EQ(rig.gate.begin_file().error(), "模型不可用: 标点引擎加载失败: 内存不足");
}

TEST_F(ModelChangeTest, RefusalsCarryTheirKeysAndChangeNothing) {
    rig.start_ready(T::ParaformerChinese);
    rig.complete(T::SenseVoiceSmall);
    struct Case {
        const char * name;
        // Puts one obstacle in place; the returned function clears it so that the next case meets
        // its own refusal and not this one.
        std::function<std::function<void()>()> arrange;  // returns the undo
        const char * key;
        const char * message;
    };
    const Case cases[] = {
        {"native job running",
         [&] {
             // std::function needs a copyable target, so the lease sits in a shared_ptr that the
             // undo lambda can copy.
             auto l = std::make_shared<NativeJobLease>(rig.gate.begin_native_job());
             return [l] { l->release(); };
         },
         "settings.model_switch_busy", "正在录音或转写，请结束后再切换"},
        {"another switch running",
         [&] {
             auto l = std::make_shared<SwitchLease>(std::move(*rig.gate.begin_switch()));
             return [l] { l->release(); };
         },
         "settings.model_loading", "模型正在加载，请稍后重试"},
        {"model store busy",
         [&] {
             auto g = std::make_shared<quorvel::runtime::AsyncMutex::Guard>(rig.store.store_lock().lock());
             return [g] { g->unlock(); };
         },
         "settings.model_cache_busy", "模型文件正在处理，请稍后重试"},
        {"files missing",
         [&] {
             // The undo does not bring the files back, so this case has to stay last.
             fs::remove_all(rig.dir / "models" / "rec-5");
             return [] {};
         },
         "settings.model_not_ready", "模型文件未就绪，请先下载"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        auto undo = c.arrange();
        auto r = change_to(T::SenseVoiceSmall);
        undo();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, 0);
        EXPECT_EQ(r.error().error_key, c.key);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_TRUE(rig.statuses().empty());
        EXPECT_EQ(rig.snapshot()->handle->model_type(), T::ParaformerChinese);
        EXPECT_EQ(rig.saved().asr_model_type, "ParaformerChinese");
    }
    rig.engines.shutdown();
    auto exiting = change_to(T::SenseVoiceSmall);
    ASSERT_FALSE(exiting);
    // Exit shares the loading key; the message alone tells the two apart.
    EXPECT_EQ(exiting.error().error_key, "settings.model_loading");
    EXPECT_EQ(exiting.error().message, "应用正在退出");
}

TEST_F(ModelChangeTest, ChoosingTheLoadedModelOnlySavesWhenTheSavedOneDiffers) {
    rig.start_ready(T::ParaformerChinese);
    ASSERT_TRUE(change_to(T::ParaformerChinese));
    EXPECT_TRUE(rig.statuses().empty());

    rig.select(T::SenseVoiceSmall);  // written elsewhere: saved model and file now differ from the loaded one
    rig.service.publish_runtime_state([](AsrRuntimeState & s) { s.saved_model = T::SenseVoiceSmall; });
    // Drops whatever the set-up above has sent, so that the single status counted below is the
    // change's own.
    rig.sink->clear();
    ASSERT_TRUE(change_to(T::ParaformerChinese));
    const auto ev = rig.statuses();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["savedModel"], "ParaformerChinese");
    EXPECT_EQ(ev[0]["status"], "ready");
    EXPECT_EQ(rig.saved().asr_model_type, "ParaformerChinese");
    EXPECT_EQ(rig.factory.calls().size(), 1u);  // nothing reloaded
}

TEST_F(ModelChangeTest, SettingsThatDoNotTouchTheCurrentEngineAreOnlySaved) {
    rig.start_ready(T::Qwen3Asr1_7B);
    // The language belongs to SenseVoiceSmall while Qwen3Asr1_7B is loaded, so it is stored
    // without a reload.
    ASSERT_TRUE(rig.apply({AsrChange::Language{T::SenseVoiceSmall, "ja"}}));
    rig.start_ready(T::ParaformerChinese);  // (a second start-up on the same rig: loads Paraformer)
    ASSERT_TRUE(rig.apply({AsrChange::Acceleration{"cpu"}}));
    EXPECT_TRUE(rig.statuses().empty());
    EXPECT_EQ(rig.saved().asr_languages.at("SenseVoiceSmall"), "ja");
    EXPECT_EQ(rig.saved().gguf_acceleration, "cpu");
    // One load for each start-up and none for the two changes.
    EXPECT_EQ(rig.factory.calls().size(), 2u);
}

TEST_F(ModelChangeTest, AccelerationForTheCurrentGgufModelReloadsItWithTheNewValue) {
    rig.start_ready(T::FunAsrNano);
    ASSERT_TRUE(rig.apply({AsrChange::Acceleration{"cpu"}}));
    const auto calls = rig.factory.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].type, T::FunAsrNano);
    EXPECT_EQ(calls[1].acceleration, "cpu");
    const auto ev = rig.statuses();
    // A reload goes through three statuses just as a switch does, although the target is the model
    // already loaded.
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0]["targetModel"], "FunAsrNano");
    EXPECT_EQ(ev[2]["savedModel"], "FunAsrNano");
    EXPECT_EQ(rig.saved().gguf_acceleration, "cpu");
}

TEST_F(ModelChangeTest, AccelerationForAGgufModelWithoutFilesIsRefusedAndNotSaved) {
    rig.select(T::FunAsrNano);
    // With the hub failing, start-up cannot fetch the files: the model is chosen but absent, so
    // the reload is refused and the new value must not be saved either.
    rig.hub.failing = true;
    rig.run_startup();  // download fails
    EXPECT_EQ(error_key(rig.apply({AsrChange::Acceleration{"cpu"}})), "settings.model_not_ready");
    EXPECT_EQ(rig.saved().gguf_acceleration, "auto");
}

TEST_F(ModelChangeTest, ASaveThatFailsAfterALoadStillLeavesTheNewEngineRunning) {
    rig.start_ready(T::ParaformerChinese);
    rig.complete(T::SenseVoiceSmall);
    const auto file = rig.dir / "data" / "ui_settings.json";
    // The settings path is turned into a non-empty directory, which makes the save fail without
    // disturbing the load.
    fs::remove(file);
    fs::create_directories(file / "blocker");  // the atomic rename cannot replace a directory
    EXPECT_EQ(error_key(change_to(T::SenseVoiceSmall)), "settings.save_failed");
    const auto status = rig.service.get_asr_engine_status();
    EXPECT_EQ(status["status"], "ready");
    EXPECT_EQ(status["loadedModel"], "SenseVoiceSmall");
    // The load comes before the save, so a failed save leaves the two apart: the new engine runs
    // while savedModel keeps the earlier choice.
    EXPECT_EQ(status["savedModel"], "ParaformerChinese");
}

TEST_F(ModelChangeTest, StatusQueryAddsTheTaskStateWithoutCountingARevision) {
    rig.start_ready(T::ParaformerChinese);
    // This turn to busy is the gate's revision 1, a counter apart from the status's own revision,
    // which the two queries leave as it was.
    auto lease = rig.gate.begin_native_job();
    const auto a = rig.service.get_asr_engine_status();
    const auto b = rig.call("get_asr_engine_status").value();
    EXPECT_EQ(a, b);
    EXPECT_EQ(a["taskState"], (json{{"busy", true}, {"revision", 1}}));
    EXPECT_EQ(a["revision"], rig.service.runtime_state().revision);
}

TEST_F(ModelChangeTest, AChangeTaskThatDiesIsReportedAsALoadFailureAndFreesTheGate) {
    rig.start_ready(T::SenseVoiceSmall);
    rig.complete(T::ParaformerChinese);
    // Throws where an error value is expected; the service has to turn that into the load-failure
    // key and still give back the switch lease and the store lock, or the next change would be
    // refused.
    rig.service.deps().ensure_vad = []() -> std::expected<void, std::string> { throw std::runtime_error("vad crashed"); };
    EXPECT_EQ(error_key(change_to(T::ParaformerChinese)), "settings.model_load_failed");
    EXPECT_TRUE(rig.gate.begin_switch());
    EXPECT_TRUE(rig.store.store_lock().try_lock());
}

// The whole change with a recognition holding the engine and reconciliations queued: nothing
// waits on a thread, so the rig's single io thread and four blocking threads see every round through.
TEST_F(ModelChangeTest, SwitchesWithAHandleOutAndReconciliationsQueuedComplete) {
    // Files for both models are needed, since the rounds go back and forth between them.
    rig.complete(T::ParaformerChinese);
    rig.start_ready(T::ParaformerChineseContextual);
    std::ofstream(rig.dir / "data" / "hotwords.txt") << "Quorvel";
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        // Even rounds pick ParaformerChinese and odd ones the contextual model, so round 9 ends on
        // the contextual engine that takes the hotwords.
        const auto target = round % 2 == 0 ? T::ParaformerChinese : T::ParaformerChineseContextual;
        // This snapshot plays the running recognition: its handle keeps the old engine in use, and
        // the change cannot finish until it is dropped.
        auto recognition = rig.snapshot();
        ASSERT_TRUE(recognition);
        AsrChange change{AsrChange::ModelType{target}};
        auto changed = rig.rt.spawn(rig.service.apply_asr_change(std::move(change)));
        // These are queued during the change and need the same engine slot, so if they and the
        // switch came to wait on each other, the wait below would time out.
        for (int i = 0; i < 6; ++i) rig.hotwords.schedule_reconcile("test");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(changed.wait_for(std::chrono::seconds(0)), std::future_status::timeout);  // waits for the handle
        recognition.reset();
        ASSERT_EQ(changed.wait_for(quorvel::test::kHangLimit), std::future_status::ready);
        EXPECT_TRUE(changed.get());
        EXPECT_EQ(rig.snapshot()->handle->model_type(), target);
    }
    // The last switch went to the contextual engine: its own reconciliation applies the list.
    for (int i = 0; i < 1000 && !(rig.hotwords.record() && rig.hotwords.record()->generation == 11u); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(rig.hotwords.record());
    EXPECT_EQ(rig.hotwords.record()->generation, 11u);
    EXPECT_EQ(rig.factory.applied->get().back(), std::vector<std::string>{"Quorvel"});
}

// The hotword runtime reaches the slot through the engine source: it applies the list to a
// contextual engine once per generation, and a switch's release empties the slot under its lock.
TEST_F(ModelChangeTest, HotwordsReachTheContextualEngineOncePerGeneration) {
    rig.start_ready(T::ParaformerChineseContextual);
    std::ofstream(rig.dir / "data" / "hotwords.txt") << "Quorvel\n热词";
    ASSERT_TRUE(await_on(rig.rt, rig.hotwords.reconcile_now()));
    ASSERT_TRUE(await_on(rig.rt, rig.hotwords.reconcile_now()));  // same words, same generation: skipped
    const auto lists = rig.factory.applied->get();
    // The start-up's own "asr_ready" reconciliation may have come first with the same words.
    ASSERT_FALSE(lists.empty());
    EXPECT_EQ(lists.back(), (std::vector<std::string>{"Quorvel", "热词"}));
    EXPECT_EQ(rig.hotwords.record()->generation, 1u);
    // Taken as a baseline, so that the later check holds whether start-up's reconciliation or the
    // explicit one applied the list.
    const auto applied = lists.size();

    await_on(rig.rt, rig.hotwords.release_engine_for_switch());
    EXPECT_FALSE(rig.snapshot());
    // An empty slot counts as success, and the number of applied lists stays at the baseline.
    ASSERT_TRUE(await_on(rig.rt, rig.hotwords.reconcile_now()));  // no engine: nothing to do
    EXPECT_EQ(rig.factory.applied->get().size(), applied);
}

}  // namespace
}  // namespace enginetest
