/*
 * Carries out presses and releases of the recording hotkey as coroutines over the recording
 * control. A press must first pass the shared press gate, which sets `in_flight`; each path then
 * either clears that flag or leaves it to the release or the session's end. A refused press and a
 * release with nothing to stop both count as success.
 */
#include "hotkey/hotkey_handlers.h"

#include <fmt/format.h>

#include "logging/log.h"
#include "runtime/runtime.h"

namespace quorvel::hotkey {

namespace {
const logging::Logger log{"quorvel_lib::hotkey"};
}  // namespace

std::string handler_error_text(const error::CommandError & e) {
    return fmt::format("[{}] {}: {}", e.code, e.error_key, e.message);
}

void HotkeyHandlers::announce(const std::string & shortcut) {
    if (d_.emit_to_widget) d_.emit_to_widget(GlobalShortcutPressed{shortcut});
}

asio::awaitable<std::expected<void, std::string>> HotkeyHandlers::handle_hotkey_start(std::string shortcut) {
    // A session that exists keeps `in_flight` set until the key's release clears it.
    if (!d_.press_state.try_trigger(kRecordingHotkeyIntervalMs) || d_.control.is_recording()) co_return std::expected<void, std::string>{};
    log.info("[Hold模式] 按下开始录音: {}", shortcut);
    auto start = d_.control.start_recording(recording::RecordingContext{std::nullopt, shortcut});
    auto started = co_await std::move(start);
    if (!started) {
        // No session came out of this press, so the gate is reopened here; otherwise later presses
        // would be refused until something else cleared the flag.
        d_.press_state.in_flight.store(false);
        co_return std::unexpected(handler_error_text(started.error()));
    }
    // Sent after the start succeeded, so the widget hears nothing of refused or failed presses.
    announce(shortcut);
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> HotkeyHandlers::handle_hotkey_stop() {
    const auto t0 = runtime::Clock::now();
    // Polls the flag that the input monitor sets before it spawns a start. With the defaults of 10
    // ms and 2000 ms that is at most about 200 waits, after which the stop goes ahead on whatever
    // state it finds.
    while (d_.press_state.start_pending.load()) {
        if (runtime::Clock::now() - t0 > d_.start_wait_limit) {
            log.warn("[Hold模式] 等待录音启动超时，强制继续");
            break;
        }
        co_await runtime::sleep_for(d_.start_wait_step);
    }
    const bool recording = d_.control.is_recording();
    log.info("[DEBUG] handle_hotkey_stop 检测 is_recording = {}", recording);
    // Normal when the press was refused or its start failed.
    if (!recording) co_return std::expected<void, std::string>{};
    log.info("[Hold模式] 松开停止录音");
    auto stop = d_.control.stop_recording(recording::RecordingContext{});
    co_await std::move(stop);
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> HotkeyHandlers::handle_hotkey_toggle(std::string shortcut) {
    if (!d_.press_state.try_trigger(kRecordingHotkeyIntervalMs)) co_return std::expected<void, std::string>{};
    // Read before the toggle, which changes the answer. It tells a start from a stop afterwards: a
    // start reopens the gate at once, since in toggle mode the next press has to get through to
    // stop the recording.
    const bool was_recording = d_.control.is_recording();
    log.info("[Toggle模式] 快捷键触发: {}", shortcut);
    auto toggle = d_.control.toggle_recording(recording::RecordingContext{std::nullopt, shortcut});
    auto toggled = co_await std::move(toggle);
    if (!toggled) {
        d_.press_state.in_flight.store(false);
        co_return std::unexpected(handler_error_text(toggled.error()));
    }
    // A stop has cleared the flag through the session's finish already.
    if (!was_recording) d_.press_state.in_flight.store(false);
    announce(shortcut);
    co_return std::expected<void, std::string>{};
}

}  // namespace quorvel::hotkey
