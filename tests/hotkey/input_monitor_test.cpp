// The input monitor: the event decisions as a table over a fake clock, and the service's routes,
// tap commands and actions with a fake tap.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "hotkey/hotkey_binding.h"
#include "hotkey/input_monitor.h"

using namespace quorvel;
using namespace quorvel::hotkey;
using namespace std::chrono_literals;
using platform::input::FakeInputTap;
using platform::input::TapCommand;

namespace {

// One event fed to the monitor and the decision it must produce. at_ms counts from the start of
// the case, not from the previous step. A step without a note also demands that the decision logs
// nothing.
struct Step {
    int at_ms;
    TapEvent event;
    bool swallow;
    std::optional<MonitorAction> action = std::nullopt;
    const char * note = nullptr;  // a log line containing this text
};

// The steps of a case share one input state, so each expectation depends on the steps before it.
struct EventCase {
    const char * name;
    RouteTable routes;
    bool hold;
    std::vector<Step> steps;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of EventCase.
// Failures then show the case name instead of the raw bytes of the struct.
void PrintTo(const EventCase & c, std::ostream * os) { *os << c.name; }

// The second field is the template id; nullopt marks the route of the recording hotkey itself.
const RouteTarget kRecRight{"AltRight", std::nullopt};
const RouteTarget kRecLeft{"AltLeft", std::nullopt};
const RouteTarget kTplRight{"AltRight", "prompt_1"};

// The hold flag travels with the press, so a table row also checks which mode the action was
// decided in. An expected release carries false even in hold mode.
MonitorAction press(RouteTarget r, bool hold) { return {MonitorAction::Kind::Press, std::move(r), hold}; }
MonitorAction release(RouteTarget r) { return {MonitorAction::Kind::Release, std::move(r), false}; }

// A watched event names only the key, not whether it went down or up. The tables feed the same R
// for both, and the monitor has to tell them apart from its state.
constexpr auto R = TapEvent::watched(HookSource::AltRight);
constexpr auto L = TapEvent::watched(HookSource::AltLeft);
constexpr auto KeyDown = TapEvent::other(TapEvent::Kind::KeyDown);
constexpr auto KeyUp = TapEvent::other(TapEvent::Kind::KeyUp);
constexpr auto PointerDown = TapEvent::other(TapEvent::Kind::PointerDown);
constexpr auto PointerUp = TapEvent::other(TapEvent::Kind::PointerUp);
constexpr auto TapRestarted = TapEvent::other(TapEvent::Kind::TapRestarted);

class InputMonitorEvents : public ::testing::TestWithParam<EventCase> {};

TEST_P(InputMonitorEvents, DecideSwallowActionAndLog) {
    const auto & c = GetParam();
    // Time is this fixed point plus at_ms, so the case that holds a key for 3 s runs without
    // waiting. A fresh state must accept a press at t0 itself: the hold cases fire at 0 ms.
    const MonitorClock::time_point t0{std::chrono::hours(1)};
    auto state = InputState::fresh(t0);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const auto & s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(s.at_ms) + " ms");
        auto d = process_input_event(state, c.routes, c.hold, s.event, t0 + std::chrono::milliseconds(s.at_ms));
        EXPECT_EQ(d.swallow, s.swallow);
        EXPECT_EQ(d.action, s.action);
        if (s.note) {
            bool found = false;
            // One matching note is enough; further notes in the same decision do not fail the
            // step.
            for (const auto & [level, text] : d.notes) found |= text.find(s.note) != std::string::npos;
            EXPECT_TRUE(found) << s.note;
        } else {
            // The streamed text is evaluated only when the expectation fails, so front() is never
            // called on an empty list.
            EXPECT_TRUE(d.notes.empty()) << d.notes.front().second;
        }
    }
}

// In toggle mode the action comes with the second event of a tap, and a key or pointer press in
// between cancels it. In hold mode the first event starts and the second releases, whatever is
// typed meanwhile. Debounce example: a toggle tap fires at 50 ms, the one ending at 250 ms is
// refused, the one ending at 750 ms fires. In hold mode, after a start at 0 ms, the press at 200
// ms is swallowed and so is its release at 250 ms, with no Release action; the press at 400 ms
// starts again.
INSTANTIATE_TEST_SUITE_P(
    Table, InputMonitorEvents,
    ::testing::Values(
        EventCase{"toggle_tap_fires_on_release_twice", {{HookSource::AltRight, kRecRight}}, false,
                  {{0, R, true}, {100, R, true, press(kRecRight, false)}, {500, R, true}, {600, R, true, press(kRecRight, false)}}},
        EventCase{"toggle_letter_between_is_interference", {{HookSource::AltRight, kRecRight}}, false,
                  {{0, R, true}, {50, KeyDown, false}, {60, KeyUp, false},
                   {100, R, true, std::nullopt, "原因=interference source=AltRight"}}},
        EventCase{"toggle_pointer_between_is_interference", {{HookSource::AltLeft, kRecLeft}}, false,
                  {{0, L, true}, {50, PointerDown, false}, {100, L, true, std::nullopt, "原因=interference source=AltLeft"}}},
        EventCase{"toggle_held_3s_times_out", {{HookSource::AltRight, kRecRight}}, false,
                  {{0, R, true}, {3000, R, true, std::nullopt, "等待释放超时，已重置: AltRight"}}},
        EventCase{"toggle_second_tap_200ms_later_is_debounced", {{HookSource::AltRight, kRecRight}}, false,
                  {{0, R, true}, {50, R, true, press(kRecRight, false)}, {200, R, true},
                   {250, R, true, std::nullopt, "原因=debounce source=AltRight"}, {700, R, true}, {750, R, true, press(kRecRight, false)}}},
        EventCase{"toggle_other_alt_held_marks_tap_interfered",
                  {{HookSource::AltLeft, kRecLeft}, {HookSource::AltRight, kTplRight}}, false,
                  {{0, L, true}, {100, R, true, std::nullopt, "检测到干扰输入: source=AltRight"},
                   {150, R, true, std::nullopt, "原因=interference source=AltRight"}, {200, L, true}}},
        EventCase{"hold_press_starts_release_stops", {{HookSource::AltRight, kRecRight}}, true,
                  {{0, R, true, press(kRecRight, true)}, {20, KeyDown, false}, {30, PointerUp, false},
                   {40, L, false}, {60, L, false}, {900, R, true, release(kRecRight)}}},
        EventCase{"hold_press_inside_debounce_is_swallowed_only", {{HookSource::AltRight, kTplRight}}, true,
                  {{0, R, true, press(kTplRight, true)}, {100, R, true, release(kTplRight)}, {200, R, true}, {250, R, true},
                   {400, R, true, press(kTplRight, true)}}},
        EventCase{"unrouted_keys_pass", {{HookSource::AltRight, kRecRight}}, false,
                  {{0, L, false}, {10, L, false}, {20, KeyDown, false}, {30, PointerDown, false}}},
        EventCase{"tap_restart_is_logged_and_changes_nothing", {{HookSource::AltRight, kRecRight}}, false,
                  {{0, R, true}, {10, TapRestarted, false, std::nullopt, "X11 输入监听被中断"},
                   {20, R, true, press(kRecRight, false)}}}),
    [](const auto & info) { return std::string(info.param.name); });

// Records what the monitor started.
class RecordingActions final : public HotkeyActions {
public:
    explicit RecordingActions(HotkeyPressState & ps) : ps_(ps) {}
    // The flag is read when the coroutine body runs, not when the monitor creates it. The suffix
    // therefore shows that start_pending was still set while the start task was running.
    Outcome hotkey_start(std::string s) override { co_return add("start " + s + (ps_.start_pending ? " pending" : "")); }
    // The suffix appears if in_flight is still set when the stop task runs; a plain "stop" shows
    // it was cleared beforehand.
    Outcome hotkey_stop() override { co_return add(std::string("stop") + (ps_.in_flight ? " in_flight" : "")); }
    Outcome hotkey_toggle(std::string s) override { co_return add("toggle " + s); }
    Outcome template_start(std::string id, std::string s) override { co_return add("tpl_start " + id + " " + s); }
    Outcome template_stop(std::string id, std::string s) override { co_return add("tpl_stop " + id + " " + s); }
    Outcome template_toggle(std::string id, std::string s) override { co_return add("tpl_toggle " + id + " " + s); }

    // Polls for up to 2.5 s (500 rounds of 5 ms) and returns once at least n calls are recorded.
    // On a timeout it returns what there is, so the caller's comparison fails instead of the test
    // hanging.
    std::vector<std::string> wait_for(std::size_t n) {
        for (int i = 0; i < 500; ++i) {
            {
                // The lock ends before the sleep, or add() could not record a call in the
                // meantime.
                std::lock_guard lock(mu_);
                if (calls_.size() >= n) return calls_;
            }
            std::this_thread::sleep_for(5ms);
        }
        std::lock_guard lock(mu_);
        return calls_;
    }

private:
    // Runs on the runtime's threads while the test thread reads the list, hence the lock. Each
    // action reports success.
    std::expected<void, std::string> add(std::string call) {
        std::lock_guard lock(mu_);
        calls_.push_back(std::move(call));
        return {};
    }
    HotkeyPressState & ps_;
    std::mutex mu_;
    std::vector<std::string> calls_;
};

// The callbacks in deps() read the fixture's fields when they are called, so a test changes a
// field and then refreshes to see the effect.
class InputMonitorService : public ::testing::Test {
protected:
    InputMonitorDeps deps() {
        return InputMonitorDeps{
            .runtime = rt,
            .press_state = press_state,
            .actions = actions,
            .current_recording_hotkey = [this] { return hotkey; },
            .template_shortcuts =
                [this]() -> std::expected<std::optional<std::vector<TemplateShortcut>>, std::string> {
                // Three results are kept apart: an error when reading fails, nullopt when there is
                // no database yet, and a list that may be empty.
                if (!template_error.empty()) return std::unexpected(template_error);
                return templates;
            },
            .hold_to_record = [this] { return hold; },
            .input_access_granted = [this] { return access; },
            .start_tap =
                [this](platform::input::InputTap::Callback cb) -> std::unique_ptr<platform::input::InputTap> {
                ++taps_started;
                // Ownership goes to the monitor; the fixture keeps only a plain pointer for
                // feeding events and reading commands. It must not be used once the monitor has
                // destroyed the tap.
                auto t = std::make_unique<FakeInputTap>(std::move(cb));
                tap = t.get();
                if (!tap_failure.empty()) t->failure = tap_failure;
                return t;
            },
        };
    }

    quorvel::runtime::Runtime rt{{.io_threads = 2, .blocking_threads = 1}};
    HotkeyPressState press_state;
    // Must be declared after press_state, because RecordingActions keeps a reference to it.
    std::shared_ptr<RecordingActions> actions = std::make_shared<RecordingActions>(press_state);
    std::string hotkey = "AltRight";
    std::optional<std::vector<TemplateShortcut>> templates = std::vector<TemplateShortcut>{};
    std::string template_error;
    bool hold = false, access = true;
    int taps_started = 0;
    FakeInputTap * tap = nullptr;
    std::string tap_failure;
};

// The hotkey text is normalised to AltLeft and takes that key, so t1 loses it. t2 claims AltRight
// before t3. The other entries are not single Alt keys and get no route.
TEST_F(InputMonitorService, RecordingHotkeyBeatsTemplatesAndFirstTemplateWins) {
    hotkey = " leftoption ";
    templates = std::vector<TemplateShortcut>{
        {"t0", "Fn"}, {"t1", "AltLeft"}, {"t2", "right_alt"}, {"t3", "AltRight"}, {"t4", "alt+KeyA"}, {"t5", ""}};
    InputMonitor m(deps());
    EXPECT_FALSE(m.on_input(L));  // nothing decided before the first refresh
    ASSERT_TRUE(m.refresh_internal_hooks());
    EXPECT_EQ(m.routes(), (RouteTable{{HookSource::AltLeft, {"AltLeft", std::nullopt}}, {HookSource::AltRight, {"AltRight", "t2"}}}));
    ASSERT_EQ(taps_started, 1);
    // The two flags stand for the left and the right Alt key; both are routed here.
    EXPECT_EQ(tap->commands(), (std::vector<TapCommand>{{TapCommand::Kind::Enable, true, true}}));

    // The template route toggles its template; the recording route toggles the recording.
    tap->feed(R);
    // The first R is the press; toggle mode acts on this second one.
    tap->feed(R);
    EXPECT_EQ(actions->wait_for(1), (std::vector<std::string>{"tpl_toggle t2 AltRight"}));
}

TEST_F(InputMonitorService, NoAltBindingDisablesTheTapOnlyOnceItExists) {
    hotkey = "MouseSide1";
    InputMonitor m(deps());
    ASSERT_TRUE(m.refresh_internal_hooks());
    EXPECT_TRUE(m.routes().empty());
    EXPECT_EQ(taps_started, 0);

    hotkey = "AltRight";
    ASSERT_TRUE(m.refresh_internal_hooks());
    hotkey = "alt+ArrowLeft";
    ASSERT_TRUE(m.refresh_internal_hooks());
    // The tap from the second refresh is kept and told to disable, not replaced.
    EXPECT_EQ(taps_started, 1);
    EXPECT_EQ(tap->commands(), (std::vector<TapCommand>{{TapCommand::Kind::Enable, false, true}, {TapCommand::Kind::Disable}}));
}

TEST_F(InputMonitorService, RefreshFailures) {
    {  // no input access: the routes stay, no tap is asked for
        access = false;
        InputMonitor m(deps());
        auto r = m.refresh_internal_hooks();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), kInputAccessRequiredMessage);
        // This monitor had no earlier refresh, so the failing call itself stored the route before
        // it reported the missing access.
        EXPECT_EQ(m.routes().size(), 1u);
        EXPECT_EQ(taps_started, 0);
        access = true;
    }
    {  // the templates cannot be read
        template_error = "no such table: prompt_templates";
        InputMonitor m(deps());
        auto r = m.refresh_internal_hooks();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "no such table: prompt_templates");
        template_error.clear();
    }
    {  // the database is not open yet: only the recording route
        templates = std::nullopt;
        InputMonitor m(deps());
        ASSERT_TRUE(m.refresh_internal_hooks());
        EXPECT_EQ(m.routes(), (RouteTable{{HookSource::AltRight, {"AltRight", std::nullopt}}}));
    }
    {  // the tap's thread is gone
        tap_failure = "输入监听线程已结束";
        InputMonitor m(deps());
        auto r = m.refresh_internal_hooks();
        ASSERT_FALSE(r);
        // The tap's own error text is kept behind a prefix that names the failed step.
        EXPECT_EQ(r.error(), "更新 X11 输入监听状态失败: 输入监听线程已结束");
    }
}

TEST_F(InputMonitorService, HoldModeStartsWithStartPendingAndReleaseClearsInFlight) {
    hold = true;
    InputMonitor m(deps());
    ASSERT_TRUE(m.refresh_internal_hooks());
    // Set by hand because the recording actions never touch this flag.
    press_state.in_flight = true;  // as the start would leave it
    EXPECT_TRUE(m.on_input(R));
    // Waiting here fixes the order of the list: start and stop are separate tasks on a runtime
    // with two I/O threads.
    ASSERT_EQ(actions->wait_for(1).size(), 1u);
    EXPECT_TRUE(m.on_input(R));
    EXPECT_EQ(actions->wait_for(2), (std::vector<std::string>{"start AltRight pending", "stop"}));
    EXPECT_FALSE(press_state.start_pending.load());
    EXPECT_FALSE(press_state.in_flight.load());

    // Pressed again inside the debounce: swallowed, nothing starts. A refresh then forgets the
    // key: its next event counts as a press again.
    EXPECT_TRUE(m.on_input(R));
    ASSERT_TRUE(m.refresh_internal_hooks());
    // Without the reset this event would be the release of the swallowed press. That it starts at
    // once shows the refresh dropped the debounce time too.
    EXPECT_TRUE(m.on_input(R));
    const auto calls = actions->wait_for(3);
    // Has to be an ASSERT, since the next line indexes the third call.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2], "start AltRight pending");
}

}  // namespace
