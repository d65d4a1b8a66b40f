/*
 * Turns raw key events into presses and releases of shortcuts bound to a single Alt key.
 * refresh_internal_hooks builds the route table and switches the tap on or off; from then on the
 * tap calls on_input, which lets process_input_event decide under a lock and spawns the resulting
 * action as a detached task. In toggle mode a shortcut fires when Alt is released without other
 * input in between; in hold mode it fires on the press and again on the release. Routes, input
 * state and mode share one mutex, the tap has its own.
 */
#include "hotkey/input_monitor.h"

#include <fmt/format.h>

#include "hotkey/hotkey_binding.h"
#include "text/utf8.h"

namespace quorvel::hotkey {

namespace {

const logging::Logger log{"quorvel_lib::hotkey::input_monitor"};

constexpr auto kDebounce = std::chrono::milliseconds(300);
constexpr auto kTapTimeout = std::chrono::seconds(2);

bool is_alt(HookSource s) { return s == HookSource::AltLeft || s == HookSource::AltRight; }

// Only the two sided Alt keys have a hook source. Plain Alt, Ctrl, Win, mouse buttons and
// accelerators give nothing and so get no route.
std::optional<HookSource> alt_source_of(std::string_view canonical) {
    const auto kind = classify_binding(canonical);
    if (kind.type != BindingType::SingleModifier) return std::nullopt;
    if (kind.modifier == SingleModifier::AltLeft) return HookSource::AltLeft;
    if (kind.modifier == SingleModifier::AltRight) return HookSource::AltRight;
    return std::nullopt;
}

// The arguments are taken by value because the task outlives the call that spawned it; the shared
// pointer keeps the actions alive until it ends.
asio::awaitable<void> run_press(std::shared_ptr<HotkeyActions> actions, HotkeyPressState * press_state, RouteTarget route,
                                bool hold) {
    if (route.template_id) {
        auto r = hold ? co_await actions->template_start(*route.template_id, route.shortcut)
                      : co_await actions->template_toggle(*route.template_id, route.shortcut);
        if (!r) log.error("[InputMonitor] 模板快捷键触发失败: {}", r.error());
        co_return;
    }
    std::expected<void, std::string> r;
    if (hold) {
        r = co_await actions->hotkey_start(route.shortcut);
        // Cleared after a failed start as well, or the release would wait for its full time limit.
        press_state->start_pending.store(false);  // set before the task was spawned
    } else {
        r = co_await actions->hotkey_toggle(route.shortcut);
    }
    if (!r) log.error("[InputMonitor] 录音快捷键触发失败: {}", r.error());
}

asio::awaitable<void> run_release(std::shared_ptr<HotkeyActions> actions, HotkeyPressState * press_state, RouteTarget route) {
    if (route.template_id) {
        auto r = co_await actions->template_stop(*route.template_id, route.shortcut);
        if (!r) log.error("[InputMonitor] 模板快捷键释放处理失败: {}", r.error());
        co_return;
    }
    // The hold-mode start leaves the gate closed while the key is down. The release reopens it
    // before the stop is awaited, whether or not there is a recording to stop.
    press_state->in_flight.store(false);
    auto r = co_await actions->hotkey_stop();
    if (!r) log.error("[InputMonitor] 停止录音失败: {}", r.error());
}

}  // namespace

InputState InputState::fresh(MonitorClock::time_point now) {
    InputState s;
    // Places the last firing exactly one debounce interval back, so the first press after a
    // refresh is not refused.
    s.last_fired_at = now - kDebounce;
    return s;
}

// A refused attempt does not move the time: after a firing at 0 ms, one at 200 ms is refused and
// one at 300 ms passes. One timer serves both Alt keys.
bool InputState::can_trigger(MonitorClock::time_point now) {
    if (now - last_fired_at < kDebounce) return false;
    last_fired_at = now;
    return true;
}

// Decides one event without locks, logging or clock reads, so a test can drive it with made-up
// times. The stages run in a fixed order: update which keys are down, settle a waiting tap, settle
// a running hold, and last look for a new press. Notes and the action are returned for the caller
// to carry out.
EventDecision process_input_event(InputState & state, const RouteTable & routes, bool hold_to_record, TapEvent event,
                                  MonitorClock::time_point now) {
    EventDecision d;
    auto note = [&d](logging::Level level, std::string text) { d.notes.emplace_back(level, std::move(text)); };

    // Which way a source key went follows from whether it was down.
    const bool is_source = event.kind == TapEvent::Kind::Watched;
    const auto source = event.key;
    bool press = false, release = false;
    if (is_source) {
        // Must run for each watched event before any return: a skipped update would make the key's
        // next event read the wrong way round.
        if (state.held_sources.erase(source)) release = true;
        else {
            state.held_sources.insert(source);
            press = true;
        }
    } else if (event.kind == TapEvent::Kind::TapRestarted) {
        note(logging::Level::Warn, "[InputMonitor] X11 输入监听被中断，已尝试重新启用");
        return d;
    }

    if (state.pending_route) {
        // An expired tap is dropped, but the event itself goes on to the later stages. Releasing
        // Alt after 2.5 s thus finds no waiting tap and ends in the plain release branch, with no
        // action.
        if (now - state.pending_since > kTapTimeout) {
            note(logging::Level::Warn, fmt::format("[InputMonitor] Alt tap 等待释放超时，已重置: {}", to_name(state.pending_source)));
            state.pending_route.reset();
        } else if (release && source == state.pending_source) {
            auto route = std::move(*state.pending_route);
            state.pending_route.reset();
            // Interference is tested before the debounce because can_trigger records a firing; an
            // ignored tap must not delay the next real one.
            if (state.pending_interfered)
                note(logging::Level::Debug, fmt::format("[InputMonitor] Alt tap 已忽略，原因=interference source={}", to_name(source)));
            else if (!state.can_trigger(now))
                note(logging::Level::Debug, fmt::format("[InputMonitor] Alt tap 已忽略，原因=debounce source={}", to_name(source)));
            else
                d.action = MonitorAction{MonitorAction::Kind::Press, std::move(route), false};
            // Applies to ignored taps too, since the matching press was swallowed.
            d.swallow = true;
            return d;
        } else if (press && source == state.pending_source) {
            d.swallow = true;
            return d;
        } else {
            // Other input during the tap, such as Tab in Alt+Tab, spoils it but does not end it;
            // the event continues below and is not swallowed for that reason.
            state.pending_interfered = true;
        }
    }

    if (state.hold_route) {
        // While a hold runs, events of other keys pass through without effect.
        if (!is_source || source != state.hold_source) return d;
        d.swallow = true;
        if (release) {
            auto route = std::move(*state.hold_route);
            state.hold_route.reset();
            // The exchange disarms the hold as it reads it, so one accepted press yields at most
            // one release action.
            if (std::exchange(state.hold_armed, false))
                d.action = MonitorAction{MonitorAction::Kind::Release, std::move(route), false};
        }
        return d;
    }

    if (!is_source) return d;
    const auto it = routes.find(source);
    if (it == routes.end()) return d;
    // Reached when no tap or hold waits for this key, for example after a hold press that the
    // debounce refused. That press was swallowed, so the release is too.
    if (release) {
        d.swallow = is_alt(source);
        return d;
    }
    if (hold_to_record) {
        d.swallow = true;
        // A refused press stores no hold route, so its release does not stop a recording it did
        // not start.
        if (!state.can_trigger(now)) return d;
        state.hold_route = it->second;
        state.hold_armed = true;
        state.hold_source = source;
        d.action = MonitorAction{MonitorAction::Kind::Press, it->second, true};
        return d;
    }
    bool interference = false;
    // The key itself is already in the set, so only others count. With both Alt keys routed,
    // pressing left and then right moves the waiting tap to the right key, already spoiled, and
    // neither fires.
    for (auto held : state.held_sources) interference |= held != source;
    if (interference) note(logging::Level::Debug, fmt::format("[InputMonitor] Alt tap 检测到干扰输入: source={}", to_name(source)));
    state.pending_route = it->second;
    state.pending_since = now;
    state.pending_interfered = interference;
    state.pending_source = source;
    d.swallow = true;
    return d;
}

// What the tap's callback and a refresh both touch; `mu` guards all of it.
struct InputMonitor::Shared {
    std::mutex mu;
    bool refreshed = false;  // no decisions before the first refresh
    InputState input;
    RouteTable routes;
    bool hold_to_record = false;
};

InputMonitor::InputMonitor(InputMonitorDeps deps) : deps_(std::move(deps)), shared_(std::make_shared<Shared>()) {}

InputMonitor::~InputMonitor() {
    std::lock_guard lock(tap_mu_);
    // The callback holds a raw pointer to this monitor, so it has to end before the members go. It
    // does not take `tap_mu_`, so joining under that lock cannot block it.
    tap_.reset();  // joins the tap's thread: no callback runs past this point
}

RouteTable InputMonitor::routes() const {
    std::lock_guard lock(shared_->mu);
    return shared_->routes;
}

// Builds the new table aside and publishes it in one step, so the callback does not see a
// half-filled one. If the templates cannot be loaded it returns before that, and the previous
// routes stay in force. A shortcut that cannot be parsed is skipped with a warning and the others
// still load.
std::expected<void, std::string> InputMonitor::refresh_internal_hooks() {
    RouteTable routes;
    const auto hotkey = deps_.current_recording_hotkey ? deps_.current_recording_hotkey() : std::string();
    if (auto n = normalize_hotkey_string(hotkey); !n) {
        if (!text::trim(hotkey).empty()) log.warn("[InputMonitor] 跳过无法解析的录音快捷键: {}", hotkey);
    } else if (auto source = alt_source_of(*n)) {
        routes.emplace(*source, RouteTarget{*n, std::nullopt});
    }

    if (deps_.template_shortcuts) {
        auto templates = deps_.template_shortcuts();
        if (!templates) return std::unexpected(templates.error());
        // An empty optional means the database is not ready, which is no error: the recording
        // hotkey still gets its route.
        if (!*templates) {
            log.warn("[InputMonitor] 数据库尚未初始化，跳过模板快捷键路由加载");
        } else {
            for (const auto & t : **templates) {
                if (t.shortcut.empty()) continue;
                auto n = normalize_hotkey_string(t.shortcut);
                if (!n) {
                    log.warn("[InputMonitor] 跳过无法解析的模板快捷键: {}", t.shortcut);
                    continue;
                }
                // The first entry for a key wins, and the recording hotkey was entered first. With
                // the hotkey on "RAlt" and a template on "AltGr", both mean AltRight and the
                // template gets no route.
                if (auto source = alt_source_of(*n)) routes.try_emplace(*source, RouteTarget{*n, t.id});
            }
        }
    }

    const bool left = routes.contains(HookSource::AltLeft), right = routes.contains(HookSource::AltRight);
    const bool option = left || right;
    // Taken now because the table is moved away below.
    const auto count = routes.size();
    {
        std::lock_guard lock(shared_->mu);
        shared_->refreshed = true;
        shared_->routes = std::move(routes);
        shared_->input = InputState::fresh(deps_.now());
        // This callback and the clock run with the mutex held, so neither may call back into
        // routes(), which would deadlock.
        shared_->hold_to_record = deps_.hold_to_record && deps_.hold_to_record();
    }

    using platform::input::TapCommand;
    if (option) {
        // The routes are already published here, so routes() reports them even when access is
        // refused.
        if (!deps_.input_access_granted || !deps_.input_access_granted())
            return std::unexpected(std::string(kInputAccessRequiredMessage));
        std::lock_guard lock(tap_mu_);
        // The tap is created on first need and then reused; later refreshes merely tell it which
        // sides to watch.
        if (!tap_) tap_ = deps_.start_tap([this](TapEvent e) { on_input(e); });
        if (auto r = tap_->send({TapCommand::Kind::Enable, left, right}); !r)
            return std::unexpected(fmt::format("更新 X11 输入监听状态失败: {}", r.error()));
        log.info("[InputMonitor] X11 输入监听已刷新: option={}, routes={}", option, count);
        return {};
    }
    std::lock_guard lock(tap_mu_);
    if (tap_) {
        if (auto r = tap_->send({TapCommand::Kind::Disable}); !r)
            return std::unexpected(fmt::format("更新 X11 输入监听状态失败: {}", r.error()));
    }
    log.info("[InputMonitor] 当前未配置 Alt 单键快捷键，X11 输入监听已停用");
    return {};
}

// Logs and spawns after the lock is released, so neither holds up a refresh. Until the first
// refresh each event is passed on undecided.
bool InputMonitor::on_input(TapEvent event) {
    EventDecision d;
    {
        std::lock_guard lock(shared_->mu);
        if (!shared_->refreshed) return false;
        d = process_input_event(shared_->input, shared_->routes, shared_->hold_to_record, event, deps_.now());
    }
    for (const auto & [level, text] : d.notes) log.write(level, text);
    if (d.action) spawn_action(*d.action);
    return d.swallow;
}

void InputMonitor::spawn_action(const MonitorAction & action) {
    // The detached tasks get this pointer rather than the monitor, so the press state must outlive
    // them.
    auto * press_state = &deps_.press_state;
    if (action.kind == MonitorAction::Kind::Release) {
        deps_.runtime.spawn_detached(run_release(deps_.actions, press_state, action.route));
        return;
    }
    // Set before the start is spawned, so a release handled first still waits for it.
    if (action.hold && !action.route.template_id) press_state->start_pending.store(true);
    // Template starts leave `start_pending` alone, because run_press returns from its template
    // branch without clearing it.
    deps_.runtime.spawn_detached(run_press(deps_.actions, press_state, action.route, action.hold));
}

}  // namespace quorvel::hotkey
