// The recording hotkey's press and release handlers: what they ask of the session and how they
// leave the shared press flags, and how a release waits for a start still in progress.
#include "hotkey/hotkey_handlers.h"

#include <gtest/gtest.h>

#include <thread>

#include "../app/test_support.h"
#include "fake_recording_control.h"

namespace quorvel::hotkey {
namespace {

using namespace std::chrono_literals;
using testing::FakeRecordingControl;

struct Rig {
    runtime::Runtime rt{{.io_threads = 2, .blocking_threads = 1}};
    HotkeyPressState press;
    FakeRecordingControl control{press};
    std::mutex mu;
    std::vector<std::string> widget;
    HotkeyHandlers handlers{HotkeyHandlerDeps{
        .control = control,
        .press_state = press,
        .emit_to_widget =
            [this](const GlobalShortcutPressed & event) {
                std::lock_guard l(mu);
                widget.push_back(std::string(GlobalShortcutPressed::kName) + " " + event.to_json().get<std::string>());
            },
    }};
    ~Rig() { rt.shutdown(); }

    std::vector<std::string> widget_events() {
        std::lock_guard l(mu);
        return widget;
    }
    template <class T> T run(asio::awaitable<T> a) { return rt.spawn(std::move(a)).get(); }
};

enum class Press { Hold, Toggle };

struct FlagCase {
    const char * name;
    Press press;
    bool in_flight_before;  // a press is already being handled: the gate refuses
    bool recording_before;
    bool start_fails;
    std::vector<std::string> calls;
    bool in_flight_after;
    bool announced;  // "global-shortcut-pressed" to the widget
    std::optional<std::string> error;
};

class HandlerFlags : public ::testing::TestWithParam<FlagCase> {};

TEST_P(HandlerFlags, CallTheSessionAndLeaveTheFlagsAsTabled) {
    const auto & c = GetParam();
    Rig rig;
    rig.press.in_flight = c.in_flight_before;
    rig.control.recording = c.recording_before;
    rig.control.fail_start = c.start_fails;

    auto r = c.press == Press::Hold ? rig.run(rig.handlers.handle_hotkey_start("alt+ArrowLeft"))
                                    : rig.run(rig.handlers.handle_hotkey_toggle("alt+ArrowLeft"));
    if (c.error) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), *c.error);
    } else {
        EXPECT_TRUE(r) << r.error();
    }
    EXPECT_EQ(rig.control.calls(), c.calls);
    EXPECT_EQ(rig.press.in_flight.load(), c.in_flight_after);
    EXPECT_EQ(rig.widget_events(),
              c.announced ? std::vector<std::string>{"global-shortcut-pressed alt+ArrowLeft"} : std::vector<std::string>{});
    EXPECT_FALSE(rig.press.start_pending.load()) << "only the caller sets start_pending";
}

const std::string kStartError = "[4101] error.microphone.unavailable: 麦克风不可用";

INSTANTIATE_TEST_SUITE_P(
    Table, HandlerFlags,
    ::testing::Values(
        FlagCase{"HoldRefusedByTheGate", Press::Hold, true, false, false, {}, true, false, {}},
        FlagCase{"HoldWhileASessionExists", Press::Hold, false, true, false, {}, true, false, {}},
        FlagCase{"HoldStarts", Press::Hold, false, false, false, {"start alt+ArrowLeft"}, true, true, {}},
        FlagCase{"HoldStartFails", Press::Hold, false, false, true, {"start alt+ArrowLeft"}, false, false, kStartError},
        FlagCase{"ToggleRefusedByTheGate", Press::Toggle, true, false, false, {}, true, false, {}},
        FlagCase{"ToggleStarts", Press::Toggle, false, false, false, {"start alt+ArrowLeft"}, false, true, {}},
        FlagCase{"ToggleStops", Press::Toggle, false, true, false, {"stop alt+ArrowLeft"}, false, true, {}},
        FlagCase{"ToggleStartFails", Press::Toggle, false, false, true, {"start alt+ArrowLeft"}, false, false, kStartError}),
    [](const auto & info) { return std::string(info.param.name); });

// The press and the release of one hold run as tasks of their own; the release finds the start
// still running 30 ms in and waits for it, then stops the new session.
TEST(HotkeyHandlers, HoldReleaseWaitsForTheStartInProgress) {
    Rig rig;
    rig.control.start_delay = 150ms;
    rig.press.start_pending = true;  // as the shortcut callback does before spawning the press
    auto press = [&]() -> asio::awaitable<void> {
        auto start = rig.handlers.handle_hotkey_start("alt+ArrowLeft");
        (void)co_await std::move(start);
        rig.press.start_pending = false;
    };
    auto pressed = rig.rt.spawn(press());
    std::this_thread::sleep_for(30ms);
    rig.press.in_flight = false;  // the release clears it before its task
    EXPECT_TRUE(rig.run(rig.handlers.handle_hotkey_stop()));
    pressed.get();
    EXPECT_EQ(rig.control.calls(), (std::vector<std::string>{"start alt+ArrowLeft", "stop -"}));
    EXPECT_FALSE(rig.control.recording);
}

TEST(HotkeyHandlers, HoldReleaseStopsWaitingAfterTheLimit) {
    app::testing::LogCapture logs(app::testing::test_dir());
    runtime::Runtime rt{{.io_threads = 1, .blocking_threads = 1}};
    HotkeyPressState press;
    FakeRecordingControl control{press};
    HotkeyHandlers handlers{
        HotkeyHandlerDeps{.control = control, .press_state = press, .emit_to_widget = {}, .start_wait_limit = 120ms}};
    press.start_pending = true;  // a start that never ends
    control.recording = true;    // ... after its session began
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(rt.spawn(handlers.handle_hotkey_stop()).get());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 120ms);
    EXPECT_EQ(control.calls(), std::vector<std::string>{"stop -"});
    rt.shutdown();
    EXPECT_NE(logs.text().find("[Hold模式] 等待录音启动超时，强制继续"), std::string::npos);
}

TEST(HotkeyHandlers, HoldReleaseWithoutASessionStopsNothing) {
    Rig rig;
    EXPECT_TRUE(rig.run(rig.handlers.handle_hotkey_stop()));
    EXPECT_TRUE(rig.control.calls().empty());
}

}  // namespace
}  // namespace quorvel::hotkey
