#pragma once
// What a template's shortcut does: start a recording bound to the template, stop the running one and
// bind it to the template, or toggle. The recording hotkey and the template shortcuts share one press
// gate, so neither can start a second recording while the other's press is handled. Each event runs
// in a task of its own; in hold mode a release may run while its press's start is still awaited, and
// `start_pending` orders them.
#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "error/command_error.h"
#include "hotkey/hotkey_model.h"
#include "recording/recording_types.h"

namespace quorvel::prompt_template {

// Minimum interval between accepted presses of a template shortcut.
inline constexpr std::uint64_t kTemplateShortcutIntervalMs = 100;

// What the handlers need of the dictation session.
struct TemplateRecording {
    // A session is in flight, whatever its phase.
    std::function<bool()> is_recording;
    // Starts a session bound to the context.
    std::function<asio::awaitable<std::expected<void, error::CommandError>>(recording::RecordingContext)> start_recording;
    // Binds the session in flight to the context, then stops it.
    std::function<asio::awaitable<void>(recording::RecordingContext)> stop_recording;
};

struct TemplateHandlerDeps {
    hotkey::HotkeyPressState & press_state;
    TemplateRecording recording;
    // How a release waits for a start still in progress.
    std::chrono::milliseconds start_wait_step{10};
    std::chrono::milliseconds start_wait_limit{2000};
};

// "[{code}] {error_key}: {message}"
std::string start_failure_text(const error::CommandError & e);

class TemplateShortcutHandlers {
public:
    using Outcome = asio::awaitable<std::expected<void, std::string>>;
    explicit TemplateShortcutHandlers(TemplateHandlerDeps deps) : d_(std::move(deps)) {}

    // Hold mode, pressed: a recording bound to the template, unless one exists or the gate refuses.
    Outcome handle_template_shortcut_start(std::string template_id, std::string shortcut);
    // Hold mode, released: waits for a start in progress (up to the limit), then stops and binds.
    Outcome handle_template_shortcut_stop(std::string template_id, std::string shortcut);
    // Toggle mode, pressed.
    Outcome handle_template_shortcut_toggle(std::string template_id, std::string shortcut);

private:
    TemplateHandlerDeps d_;
};

}  // namespace quorvel::prompt_template
