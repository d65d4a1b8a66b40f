#pragma once
// The input monitor: single Alt keys ("AltLeft", "AltRight") as the recording hotkey or as template
// shortcuts, which the global-shortcut plug-in cannot grab. A route table maps each watched key to
// its target; the tap (platform::input) reports key and pointer events from its own thread, the
// pure `process_input_event` decides, and the press and release actions run on the run time.
//
// Toggle mode: a key fires on release, when it was pressed and released alone (the other Alt key
// not held at the press, no key, pointer or other Alt event in between), within 2 s, and at least
// 300 ms after the monitor last fired. Hold mode: it fires on press (same 300 ms debounce) and its
// release fires the release action.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "hotkey/hotkey_model.h"
#include "logging/log.h"
#include "platform/input/input_tap.h"
#include "runtime/runtime.h"

namespace quorvel::hotkey {

// The watched keys and what the tap reports are the tap's own types: one key enum for both sides.
using platform::input::HookSource;
using platform::input::TapEvent;
using platform::input::to_name;

struct RouteTarget {
    std::string shortcut;                    // canonical binding text, e.g. "AltLeft"
    std::optional<std::string> template_id;  // none: the recording hotkey
    friend bool operator==(const RouteTarget &, const RouteTarget &) = default;
};
using RouteTable = std::map<HookSource, RouteTarget>;

using MonitorClock = std::chrono::steady_clock;

struct InputState {
    std::optional<RouteTarget> hold_route;
    bool hold_armed = false;
    HookSource hold_source = HookSource::AltLeft;
    std::optional<RouteTarget> pending_route;
    MonitorClock::time_point pending_since{};
    bool pending_interfered = false;
    HookSource pending_source = HookSource::AltLeft;
    MonitorClock::time_point last_fired_at{};
    std::set<HookSource> held_sources;

    // A fresh state: nothing held or pending, the debounce open at `now`.
    static InputState fresh(MonitorClock::time_point now);
    // The 300 ms debounce; an accepted trigger moves `last_fired_at` to now.
    bool can_trigger(MonitorClock::time_point now);
};

struct MonitorAction {
    enum class Kind { Press, Release };
    Kind kind = Kind::Press;
    RouteTarget route;
    bool hold = false;  // Press only
    friend bool operator==(const MonitorAction &, const MonitorAction &) = default;
};

struct EventDecision {
    bool swallow = false;
    std::optional<MonitorAction> action;
    std::vector<std::pair<logging::Level, std::string>> notes;  // log lines
};

EventDecision process_input_event(InputState & state, const RouteTable & routes, bool hold_to_record, TapEvent event,
                                  MonitorClock::time_point now);

// What the monitor starts; filled by the recording hotkey's handlers and the template handlers.
// Each failure text is logged by the monitor.
class HotkeyActions {
public:
    virtual ~HotkeyActions() = default;
    using Outcome = asio::awaitable<std::expected<void, std::string>>;
    virtual Outcome hotkey_start(std::string shortcut) = 0;
    virtual Outcome hotkey_stop() = 0;
    virtual Outcome hotkey_toggle(std::string shortcut) = 0;
    virtual Outcome template_start(std::string template_id, std::string shortcut) = 0;
    virtual Outcome template_stop(std::string template_id, std::string shortcut) = 0;
    virtual Outcome template_toggle(std::string template_id, std::string shortcut) = 0;
};

struct TemplateShortcut {
    std::string id;
    std::string shortcut;  // as stored
};

struct InputMonitorDeps {
    runtime::Runtime & runtime;
    HotkeyPressState & press_state;
    std::shared_ptr<HotkeyActions> actions;
    // The current recording-hotkey text.
    std::function<std::string()> current_recording_hotkey;
    // Template shortcuts in list order; none while the template database is not open; a text when
    // reading them failed. Empty function: no templates.
    std::function<std::expected<std::optional<std::vector<TemplateShortcut>>, std::string>()> template_shortcuts;
    std::function<bool()> hold_to_record;        // read at each refresh
    std::function<bool()> input_access_granted;  // XTEST and RECORD offered
    // Starts the tap's thread; called once, at the first refresh that needs a tap.
    std::function<std::unique_ptr<platform::input::InputTap>(platform::input::InputTap::Callback)> start_tap;
    std::function<MonitorClock::time_point()> now = &MonitorClock::now;
};

class InputMonitor {
public:
    explicit InputMonitor(InputMonitorDeps deps);
    ~InputMonitor();
    InputMonitor(const InputMonitor &) = delete;
    InputMonitor & operator=(const InputMonitor &) = delete;

    // Rebuilds the routes from the recording hotkey and the template shortcuts (the recording
    // hotkey wins a key; among templates the first), resets the key tracking and turns the tap on
    // or off.
    std::expected<void, std::string> refresh_internal_hooks();

    // The tap's callback: decides under the state lock, then starts the action. True: swallow.
    bool on_input(TapEvent event);

    RouteTable routes() const;

private:
    struct Shared;
    void spawn_action(const MonitorAction & action);

    InputMonitorDeps deps_;
    std::shared_ptr<Shared> shared_;
    std::mutex tap_mu_;  // taken after the state lock, never before it
    std::unique_ptr<platform::input::InputTap> tap_;
};

}  // namespace quorvel::hotkey
