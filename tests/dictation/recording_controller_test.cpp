// Start, stop and finish of a recording and its capture monitor, over the real runtime, gate,
// notice presenter, capture service and volume worker, with a scripted sound host, a fake panel and
// a fake output mute. The monitor runs with short limits; the verdicts themselves are tabled in
// capture_health_test.
#include "dictation/recording_controller.h"

#include "dictation/commands.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <random>
#include <thread>

#include "test_support.h"
#include "../recording/fake_panel.h"
#include "platform/audio/fake_audio_host.h"
#include "platform/shell/fake_shell.h"
#include "recording/shell_panel_windows.h"
#include "window/labels.h"
#include "eventually.h"

namespace quorvel::dictation {
using quorvel::test::eventually;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::audio::FakeAudioHost;
using platform::audio::FakeDevice;
using recording::RecordingContext;

// The scripted host behind a gate: builds can be held (a slow device) or refused.
class GatedHost final : public platform::audio::AudioHost {
public:
    explicit GatedHost(FakeAudioHost & inner) : inner_(inner) {}
    void hold(bool on) {
        std::lock_guard l(mu_);
        held_ = on;
        cv_.notify_all();
    }
    bool waiting() {
        std::lock_guard l(mu_);
        return waiting_;
    }
    int refuse_builds = 0;

    std::optional<platform::audio::DeviceHandle> default_input_device() override { return inner_.default_input_device(); }
    std::expected<std::vector<platform::audio::DeviceHandle>, std::string> devices() override { return inner_.devices(); }
    bool supports_input(const platform::audio::DeviceHandle & d) override { return inner_.supports_input(d); }
    std::expected<std::string, std::string> device_name(const platform::audio::DeviceHandle & d) override {
        return inner_.device_name(d);
    }
    std::expected<platform::audio::StreamConfig, std::string> default_input_config(const platform::audio::DeviceHandle & d) override {
        return inner_.default_input_config(d);
    }
    std::expected<std::unique_ptr<platform::audio::InputStream>, std::string> build_input_stream(
        const platform::audio::DeviceHandle & d, const platform::audio::StreamConfig & c, platform::audio::DataCallback data,
        platform::audio::ErrorCallback error) override {
        {
            std::unique_lock l(mu_);
            waiting_ = held_;
            cv_.wait(l, [this] { return !held_; });
            waiting_ = false;
            if (refuse_builds > 0) {
                --refuse_builds;
                return std::unexpected(std::string("设备忙"));
            }
        }
        return inner_.build_input_stream(d, c, std::move(data), std::move(error));
    }

private:
    FakeAudioHost & inner_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false, waiting_ = false;
};

struct Enqueued {
    std::uint64_t session_id;
    std::size_t samples;
    std::uint32_t rate;
    RecordingContext context;
};

struct Rig {
    // `through_shell`: the panel is the shell's (over a fake shell whose main loop runs only when the
    // test says so) instead of the recording fake.
    explicit Rig(std::size_t io_threads = 2, bool through_shell = false)
        : through_shell(through_shell), rt({.io_threads = io_threads, .blocking_threads = 2}) {
        fake.add(FakeDevice{.id = "usb", .name = "USB Mic"});
        fake.add(FakeDevice{.id = "desk", .name = "Desk Mic"});
        fake.set_default("usb");
        { auto startup = gate.startup_lease(); }
        gate.set_ready(true);
    }
    ~Rig() {
        stop_pump();
        rt.shutdown();
    }

    bool through_shell;
    fs::path dir = app::testing::test_dir();
    app::testing::LogCapture logs{dir};
    runtime::Runtime rt;
    std::shared_ptr<events::RecordingSink> sink = std::make_shared<events::RecordingSink>();
    recording::SharedRecordingRuntime recording;
    recording::testing::FakePanelWindows panel;
    platform::shell::FakeShell shell;
    recording::ShellPanelWindows shell_panel{shell.windows(), shell.main_thread()};
    std::mutex ui_mu;
    settings::UiSettings ui;
    recording::FeedbackPresenter feedback{recording::FeedbackDeps{
        .runtime = rt,
        .recording = recording,
        .events = events::Events(sink),
        .windows = through_shell ? static_cast<recording::PanelWindows &>(shell_panel) : panel,
        .floating_ball_enabled = [this] { return settings().floating_ball_enabled; },
    }};
    transcribe::ModelSwitchGate gate{[] { return false; }};
    FakeAudioHost fake;
    GatedHost host{fake};
    std::optional<std::string> selected;
    microphone::MicrophoneResolver microphone{host, [this] { return selected; }};
    transcribe::capture::CaptureService capture{host};
    std::shared_ptr<platform::audio::FakeOutputMute> mute = std::make_shared<platform::audio::FakeOutputMute>();
    volume_control::VolumeWorker volume{mute};
    hotkey::HotkeyPressState press;
    std::mutex enqueue_mu;
    std::vector<Enqueued> enqueued;
    std::vector<transcribe::RecordingLease> leases;  // held as the queue's task would
    RecordingController ctl{RecordingControllerDeps{
        .runtime = rt,
        .recording = recording,
        .feedback = feedback,
        .events = events::Events(sink),
        .begin_recording = [this](RecordingContext c) { return begin(std::move(c)); },
        .take_lease = [this](std::uint64_t id) { return gate.take_recording_lease(id); },
        .enqueue =
            [this](std::uint64_t id, std::vector<float> samples, std::uint32_t rate, RecordingContext c,
                   transcribe::RecordingLease lease) {
                std::lock_guard l(enqueue_mu);
                enqueued.push_back({id, samples.size(), rate, std::move(c)});
                leases.push_back(std::move(lease));
            },
        .press_state = press,
        .capture = capture,
        .microphone = microphone,
        .volume = volume,
        .ui_settings = [this] { return settings(); },
        // The stall limit is far above the pump's 20 ms: a loaded machine can hold a thread back
        // for hundreds of milliseconds, which must not look like a device that stopped.
        .monitor = {.period = 10ms, .limits = {.callback_timeout = 2s, .no_signal_after = 150ms}},
    }};

    // The dictation core's begin: the session begins in the runtime while the gate is held.
    std::expected<std::optional<recording::BeginSession>, std::string> begin(RecordingContext c) {
        std::optional<recording::BeginSession> begun;
        auto id = gate.begin_recording([&]() -> std::optional<std::uint64_t> {
            begun = recording.with([&](recording::RecordingRuntime & r) { return r.begin_session(std::move(c), 1000); });
            return begun ? std::optional(begun->session_id) : std::nullopt;
        });
        if (!id) return std::unexpected(id.error());
        return begun;
    }

    settings::UiSettings settings() {
        std::lock_guard l(ui_mu);
        return ui;
    }
    template <class F> void change(F f) {
        std::lock_guard l(ui_mu);
        f(ui);
    }
    std::expected<void, error::CommandError> start(RecordingContext c = {}) {
        return rt.spawn(ctl.start_recording_internal(std::move(c))).get();
    }
    void stop(std::optional<RecordingContext> c = std::nullopt) { rt.spawn(ctl.stop_recording_internal(std::move(c))).get(); }
    std::vector<Enqueued> queue() {
        std::lock_guard l(enqueue_mu);
        return enqueued;
    }
    std::vector<std::string> phases(std::string_view event) {
        std::vector<std::string> out;
        for (const auto & p : sink->payloads(event)) out.push_back(p["phase"].get<std::string>());
        return out;
    }
    recording::RecordingSessionSnapshot snapshot() { return recording.snapshot(); }

    // Buffers of `amplitude` every 20 ms into the newest stream, as an audio thread would.
    void pump(float amplitude) {
        stop_pump();
        pumping = true;
        pumped = 0;
        pump_thread = std::thread([this, amplitude] {
            std::vector<float> buf(960, amplitude);
            while (pumping) {
                if (auto s = fake.last_stream()) {
                    FakeAudioHost::deliver(*s, std::span<const float>(buf));
                    ++pumped;
                }
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    void stop_pump() {
        pumping = false;
        if (pump_thread.joinable()) pump_thread.join();
    }
    std::atomic<bool> pumping{false};
    std::atomic<int> pumped{0};  // buffers delivered since the last pump()
    std::thread pump_thread;
};

TEST(RecordingController, AStopHandsTheAudioAndTheStoppingContextToTheQueue) {
    Rig rig;
    rig.change([](auto & ui) { ui.mute_on_recording = true; });
    rig.press.in_flight = true;  // the press that starts it
    ASSERT_TRUE(rig.start({std::nullopt, "alt+ArrowLeft"}));
    EXPECT_TRUE(rig.recording.is_recording());
    rig.pump(0.2f);
    ASSERT_TRUE(eventually([&] { return rig.pumped >= 4; }));
    // A template shortcut's toggle stops it: its template goes with the recording.
    rig.stop(RecordingContext{"t2", "alt+KeyT"});
    rig.stop_pump();

    const auto q = rig.queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].session_id, 1u);
    EXPECT_GT(q[0].samples, 2000u);
    EXPECT_EQ(q[0].rate, 48000u);
    EXPECT_EQ(q[0].context, (RecordingContext{"t2", "alt+KeyT"}));
    EXPECT_EQ(rig.phases("transcribe-state"), (std::vector<std::string>{"starting", "recording", "idle"}));
    EXPECT_EQ(rig.sink->payloads("recording-health").front()["health"], "awaiting_signal");
    EXPECT_FALSE(rig.snapshot().feedback);
    EXPECT_FALSE(rig.press.in_flight) << "the end of a session clears the press";
    ASSERT_FALSE(rig.panel.shown().empty());
    EXPECT_EQ(rig.panel.shown().front().size.width, 110);
    EXPECT_FALSE(rig.panel.is_visible());
    EXPECT_EQ(rig.fake.live_streams(), 0);
    // The queue's task holds the lease: model switches wait for it.
    EXPECT_TRUE(rig.gate.task_snapshot().busy);
    rig.leases.clear();
    EXPECT_FALSE(rig.gate.task_snapshot().busy);
    EXPECT_TRUE(eventually([&] { return rig.mute->with([](auto & m) { return m.mutes == 1 && m.unmutes == 1; }); }));
}

// The panel's window work waits for the main loop; the recording never does. A start and a stop
// complete while the main loop has run nothing, and when it runs, the panel is built, shown and
// hidden in that order.
TEST(RecordingController, StartAndStopNeverWaitForTheMainLoop) {
    Rig rig(2, true);
    ASSERT_TRUE(rig.start());
    rig.stop();
    EXPECT_EQ(rig.queue().size(), 1u);
    EXPECT_FALSE(rig.shell.fake_windows.window(window::kFloatingBall));
    EXPECT_EQ(rig.shell.fake_main.run_pending(), 2u);
    const auto w = rig.shell.fake_windows.window(window::kFloatingBall);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->options.size.width, recording::kPanelWidth);
    EXPECT_FALSE(w->visible);
}

TEST(RecordingController, ARecordingStartedWithATemplateAndStoppedByTheHotkeyLosesIt) {
    Rig rig;
    ASSERT_TRUE(rig.start({"t1", "alt+KeyT"}));
    rig.stop(RecordingContext{std::nullopt, "alt+ArrowLeft"});
    ASSERT_EQ(rig.queue().size(), 1u);
    EXPECT_EQ(rig.queue()[0].context, (RecordingContext{std::nullopt, "alt+ArrowLeft"}));
}

TEST(RecordingController, TwoQuickStartsMakeOneSession) {
    Rig rig;
    rig.host.hold(true);
    auto a = rig.rt.spawn(rig.ctl.start_recording_internal({}));
    ASSERT_TRUE(eventually([&] { return rig.host.waiting(); }));
    auto b = rig.rt.spawn(rig.ctl.start_recording_internal({}));
    EXPECT_TRUE(b.get());
    rig.host.hold(false);
    EXPECT_TRUE(a.get());
    EXPECT_EQ(rig.phases("transcribe-state"), (std::vector<std::string>{"starting", "recording"}));
    EXPECT_EQ(rig.fake.streams().size(), 1u);
}

TEST(RecordingController, AGateRefusalIsMicrophoneUnavailable) {
    Rig rig;
    rig.gate.set_ready(false);
    auto r = rig.start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), recording_start_error(transcribe::kGateNotReadyText));
    EXPECT_EQ(r.error().code, 4101);
    EXPECT_TRUE(rig.sink->records().empty());
}

// A capture that cannot start ends the session as a fault: the device_error notice, the wide
// panel or (panel disabled) a request for a desktop notification, and the lease released.
TEST(RecordingController, ACaptureThatCannotStartIsAStartFailure) {
    for (const bool panel : {true, false}) {
        SCOPED_TRACE(panel ? "panel enabled" : "panel disabled");
        Rig rig;
        rig.change([&](auto & ui) { ui.floating_ball_enabled = panel; });
        rig.selected = "Gone Mic";
        auto r = rig.start();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), recording_start_error("选择的麦克风不存在或已断开: Gone Mic"));
        const auto s = rig.snapshot();
        EXPECT_FALSE(s.is_recording);
        EXPECT_EQ(s.health, recording::RecordingHealth::DeviceError);
        ASSERT_TRUE(s.feedback);
        EXPECT_EQ(s.feedback->kind, recording::RecordingFeedbackKind::DeviceError);
        EXPECT_EQ(s.feedback->device_name, std::nullopt);
        EXPECT_TRUE(rig.queue().empty());
        EXPECT_FALSE(rig.gate.task_snapshot().busy);
        if (panel) {
            ASSERT_EQ(rig.panel.shown().size(), 1u);
            EXPECT_EQ(rig.panel.shown()[0].size.width, 260);
        } else {
            EXPECT_EQ(rig.sink->payloads("recording-notification-request").size(), 1u);
        }
        EXPECT_NE(rig.logs.text().find("录音硬故障，session_id=1, reason=StartFailed, details=选择的麦克风不存在或已断开: Gone Mic"),
                  std::string::npos);
    }
}

TEST(RecordingController, AStopWhileCaptureStartsBacksTheStartOut) {
    Rig rig;
    rig.change([](auto & ui) { ui.mute_on_recording = true; });
    rig.host.hold(true);
    auto started = rig.rt.spawn(rig.ctl.start_recording_internal({}));
    ASSERT_TRUE(eventually([&] { return rig.host.waiting(); }));
    rig.stop();  // claims the session before capture started: a user stop without audio
    EXPECT_FALSE(rig.recording.is_recording());
    EXPECT_FALSE(rig.gate.task_snapshot().busy);
    rig.host.hold(false);
    EXPECT_TRUE(started.get());
    EXPECT_TRUE(rig.queue().empty());
    EXPECT_EQ(rig.fake.live_streams(), 0) << "the stream opened late was stopped";
    EXPECT_EQ(rig.phases("transcribe-state"), (std::vector<std::string>{"starting", "idle"}));
    EXPECT_FALSE(rig.snapshot().feedback);
    // The late start restores the output too; restoring twice is harmless.
    EXPECT_TRUE(eventually([&] { return rig.mute->with([](auto & m) { return !m.outputs["speakers"]; }); }));
}

TEST(RecordingController, AStreamErrorEndsTheSessionWithADeviceErrorAndNoTask) {
    Rig rig;
    ASSERT_TRUE(rig.start());
    rig.pump(0.2f);
    std::this_thread::sleep_for(100ms);
    FakeAudioHost::fail(*rig.fake.last_stream(), "device gone");
    ASSERT_TRUE(eventually([&] { return !rig.recording.is_recording(); }));
    // The fault's presentation is the finish's last step.
    ASSERT_TRUE(eventually([&] {
        const auto shown = rig.panel.shown();
        return !shown.empty() && shown.back().size.width == 260;
    }));
    rig.stop_pump();
    const auto s = rig.snapshot();
    EXPECT_EQ(s.health, recording::RecordingHealth::DeviceError);
    ASSERT_TRUE(s.feedback);
    EXPECT_EQ(s.feedback->device_name, "USB Mic");
    EXPECT_TRUE(rig.queue().empty()) << "a fault never enqueues, even with samples";
    // The recording's lease goes with the finish's task, which may end just after the panel shows.
    EXPECT_TRUE(eventually([&] { return !rig.gate.task_snapshot().busy; }));
    EXPECT_EQ(rig.sink->payloads("recording-health").back()["health"], "device_error");
    EXPECT_NE(rig.logs.text().find("录音硬故障，session_id=1, reason=StreamError, details=device gone"), std::string::npos);
}

TEST(RecordingController, ADeviceThatStopsCallingBackTimesOut) {
    Rig rig;
    ASSERT_TRUE(rig.start());
    rig.pump(0.2f);
    std::this_thread::sleep_for(100ms);
    rig.stop_pump();  // callbacks stop in the middle of the recording
    ASSERT_TRUE(eventually([&] { return !rig.recording.is_recording(); }));
    EXPECT_EQ(rig.snapshot().health, recording::RecordingHealth::DeviceError);
    EXPECT_TRUE(rig.queue().empty());
    EXPECT_NE(rig.logs.text().find("reason=CallbackTimeout, details=连续 3 秒未收到音频回调"), std::string::npos);
}

// Silence turns into no_signal (and the wide panel), a signal into receiving; the first device of
// the process raises no notice, a later session on another device does.
TEST(RecordingController, HealthLevelAndDeviceConfirmation) {
    Rig rig;
    ASSERT_TRUE(rig.start());
    rig.pump(0.0f);
    ASSERT_TRUE(eventually([&] { return rig.snapshot().health == recording::RecordingHealth::NoSignal; }));
    // The panel widens just after the snapshot changed.
    EXPECT_TRUE(eventually([&] {
        const auto shown = rig.panel.shown();
        return !shown.empty() && shown.back().size.width == 260;
    }));
    rig.pump(0.3f);
    ASSERT_TRUE(eventually([&] { return rig.snapshot().health == recording::RecordingHealth::Receiving; }));
    EXPECT_TRUE(eventually([&] { return rig.snapshot().level > 0.0f; }));
    EXPECT_FALSE(rig.sink->payloads("recording-level").empty());
    rig.stop();
    rig.stop_pump();
    EXPECT_TRUE(rig.sink->payloads("recording-device-changed").empty());

    rig.selected = "Desk Mic";
    ASSERT_TRUE(rig.start());
    rig.pump(0.3f);
    ASSERT_TRUE(eventually([&] { return !rig.sink->payloads("recording-device-changed").empty(); }));
    const auto changed = rig.sink->payloads("recording-device-changed")[0];
    EXPECT_EQ(changed["previousDeviceName"], "USB Mic");
    EXPECT_EQ(changed["deviceName"], "Desk Mic");
    EXPECT_EQ(changed["sessionId"], 2);
    // The notice follows the change event.
    ASSERT_TRUE(eventually([&] { return !rig.sink->payloads("recording-session-snapshot").empty(); }));
    const auto notices = rig.sink->payloads("recording-session-snapshot");
    EXPECT_EQ(notices[0]["feedback"]["kind"], "device_changed");
    EXPECT_EQ(notices[0]["feedback"]["deviceName"], "Desk Mic");
    rig.stop();
}

TEST(RecordingController, PersistentCaptureStaysOpenOnlyWhileWantedAndWithoutFault) {
    Rig rig;
    rig.change([](auto & ui) { ui.keep_microphone_alive = true; });
    ASSERT_TRUE(rig.start());
    EXPECT_EQ(rig.recording.with([](auto & r) { return r.active()->capture_mode; }), recording::CaptureMode::Persistent);
    rig.stop();
    EXPECT_EQ(rig.capture.persistent_device_name(), "USB Mic");
    ASSERT_EQ(rig.queue().size(), 1u);

    ASSERT_TRUE(rig.start());
    rig.change([](auto & ui) { ui.keep_microphone_alive = false; });
    rig.stop();
    EXPECT_FALSE(rig.capture.persistent_device_name()) << "closed once the setting is off";

    // The persistent stream cannot open: the same device records through a session stream.
    rig.change([](auto & ui) { ui.keep_microphone_alive = true; });
    rig.host.refuse_builds = 1;
    ASSERT_TRUE(rig.start());
    EXPECT_EQ(rig.recording.with([](auto & r) { return r.active()->capture_mode; }), recording::CaptureMode::SessionStream);
    EXPECT_FALSE(rig.capture.persistent_device_name());
    rig.stop();
    EXPECT_NE(rig.logs.text().find("常驻采集启动失败，使用同一设备尝试传统模式: "), std::string::npos);
}

// Starts, stops, toggles and capture faults racing on the io threads, round after round. Whatever
// the interleaving, once the round's session has ended and the queue's task has let go of its
// lease, the gate must be idle; a lease left behind would refuse every later model change.
TEST(RecordingController, RacingStartsStopsAndFinishesNeverLeaveTheLeaseHeld) {
    Rig rig(4);
    rig.change([](auto & ui) { ui.floating_ball_enabled = false; });
    enum class Op { Start, Stop, Toggle, Fault };
    auto run = [&](Op op) -> std::future<void> {
        auto & ctl = rig.ctl;
        switch (op) {
        case Op::Start: return rig.rt.spawn([](RecordingController & c) -> asio::awaitable<void> {
                (void)co_await c.start_recording_internal({});
            }(ctl));
        case Op::Stop: return rig.rt.spawn(ctl.stop_recording_internal(std::nullopt));
        case Op::Toggle: return rig.rt.spawn([](RecordingController & c) -> asio::awaitable<void> {
                (void)co_await c.toggle_recording_internal({});
            }(ctl));
        case Op::Fault: break;
        }
        // What the capture monitor does: finish the session in flight, if any, as a stream error.
        return rig.rt.spawn([](RecordingController & c, recording::SharedRecordingRuntime & r) -> asio::awaitable<void> {
            const auto id = r.snapshot().session_id;
            if (id) co_await c.finish_session(*id, recording::FinishReason::StreamError, std::string("gone"));
        }(ctl, rig.recording));
    };
    std::mt19937 rng(5102);
    constexpr int kRounds = 3000;
    int leaked_at = -1;
    for (int round = 0; round < kRounds && leaked_at < 0; ++round) {
        std::vector<std::future<void>> ops;
        for (int i = 0, n = 2 + static_cast<int>(rng() % 2); i < n; ++i) ops.push_back(run(static_cast<Op>(rng() % 4)));
        for (auto & f : ops) f.get();
        rig.stop();
        // A capture monitor may still be finishing the round's session (its stall limit is short
        // here and a slow machine reaches it): wait for that; a leaked lease never drains.
        const bool drained = eventually([&] {
            {
                std::lock_guard l(rig.enqueue_mu);
                rig.leases.clear();
            }
            return !rig.recording.is_recording() && !rig.gate.task_snapshot().busy;
        });
        if (!drained) leaked_at = round;
    }
    EXPECT_EQ(leaked_at, -1) << "a lease outlived its session in round " << leaked_at;
    EXPECT_FALSE(rig.recording.is_recording());
    EXPECT_TRUE(rig.gate.begin_switch()) << "a model change goes through after the races";
}

TEST(RecordingController, ToggleCommandStartsAndStops) {
    Rig rig;
    const auto rows = dictation_commands(rig.ctl);
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].name, "toggle_recording");
    ASSERT_EQ(rows[0].mode, ipc::Mode::Async);
    auto toggle = [&] { return rig.rt.spawn(rows[0].async_handler(json::object())).get(); };
    EXPECT_EQ(toggle().value(), json(nullptr));
    EXPECT_TRUE(rig.recording.is_recording());
    EXPECT_EQ(toggle().value(), json(nullptr));
    EXPECT_FALSE(rig.recording.is_recording());
    EXPECT_EQ(rig.queue().size(), 1u);
    EXPECT_EQ(rig.queue()[0].context, RecordingContext{}) << "the command is no key press";

    rig.gate.set_ready(false);
    const auto refused = toggle();
    ASSERT_FALSE(refused);
    EXPECT_EQ(ipc::failure_to_json(refused.error())["code"], 4101);
}

}  // namespace
}  // namespace quorvel::dictation
