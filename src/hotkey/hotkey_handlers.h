#pragma once
// The recording hotkey's press and release, as a start, a stop or a toggle of the recording
// session. Hold mode: the press starts and the release stops; toggle mode: each press starts or
// stops. Called from the global-shortcut callback's tasks and from the input monitor, each event
// in a task of its own, so a release can run while its press's start is still awaited: the
// `start_pending` flag of the shared press state orders them.
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "events/events.h"
#include "hotkey/hotkey_model.h"
#include "recording/session_control.h"

namespace quorvel::hotkey {

// Minimum interval between accepted presses of the recording hotkey.
inline constexpr std::uint64_t kRecordingHotkeyIntervalMs = 200;

// A press of the recording hotkey that the handlers took, for the widget: the binding's text.
struct GlobalShortcutPressed {
    static constexpr const char * kName = events::names::kGlobalShortcutPressed;
    std::string shortcut;
    Json to_json() const { return Json(shortcut); }
};

struct HotkeyHandlerDeps {
    recording::RecordingControl & control;
    HotkeyPressState & press_state;
    // Goes to the `widget` window only; nothing when it does not exist.
    std::function<void(const GlobalShortcutPressed & event)> emit_to_widget;
    // How the release waits for a start still in progress.
    std::chrono::milliseconds start_wait_step{10};
    std::chrono::milliseconds start_wait_limit{2000};
};

// "[{code}] {error_key}: {message}"
std::string handler_error_text(const error::CommandError & e);

class HotkeyHandlers {
public:
    explicit HotkeyHandlers(HotkeyHandlerDeps deps) : d_(std::move(deps)) {}

    // Hold-mode press: starts unless refused by the press gate or a session already exists.
    asio::awaitable<std::expected<void, std::string>> handle_hotkey_start(std::string shortcut);
    // Hold-mode release: waits (in steps, up to the limit) for a start in progress, then stops.
    asio::awaitable<std::expected<void, std::string>> handle_hotkey_stop();
    // Toggle-mode press.
    asio::awaitable<std::expected<void, std::string>> handle_hotkey_toggle(std::string shortcut);

    HotkeyPressState & press_state() { return d_.press_state; }

private:
    void announce(const std::string & shortcut);

    HotkeyHandlerDeps d_;
};

}  // namespace quorvel::hotkey
