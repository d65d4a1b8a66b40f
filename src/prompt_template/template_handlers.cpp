/*
 * Turns shortcut events into calls on the recording callbacks, with the shared press state
 * deciding which presses count. In hold mode the press starts and the release stops; in toggle
 * mode an accepted press does whichever the current state calls for. Presses that are ignored or
 * refused end as success, and only a failed start comes back as an error text.
 */
#include "prompt_template/template_handlers.h"

#include <fmt/format.h>

#include "logging/log.h"
#include "logging/peer_text.h"
#include "runtime/runtime.h"

namespace quorvel::prompt_template {

namespace {

const logging::Logger template_handlers_log{"quorvel_lib::prompt_template::shortcut_handlers"};

recording::RecordingContext context_of(const std::string & template_id, const std::string & shortcut) {
    return recording::RecordingContext{template_id, shortcut};
}

}  // namespace

std::string start_failure_text(const error::CommandError & e) {
    return fmt::format("[{}] {}: {}", e.code, e.error_key, e.message);
}

// Looks for a running recording before asking the gate, so a press ignored for that reason never
// reaches it. The parameters are taken by value because a coroutine keeps them in its frame, valid
// after each suspension.
TemplateShortcutHandlers::Outcome TemplateShortcutHandlers::handle_template_shortcut_start(std::string template_id,
                                                                                           std::string shortcut) {
    auto & press = d_.press_state;
    if (d_.recording.is_recording()) {
        template_handlers_log.debug("[模板快捷键] 已在录音中，忽略 {}", logging::peer_text(shortcut));
        co_return std::expected<void, std::string>{};
    }
    if (!press.try_trigger(kTemplateShortcutIntervalMs)) co_return std::expected<void, std::string>{};
    template_handlers_log.info("[模板快捷键] Hold: {} 开始录音，模板 ID: {}", logging::peer_text(shortcut), logging::peer_text(template_id));
    // Set before the first suspension: a release that runs during the await would otherwise see no
    // recording, return, and leave the one being started running.
    press.start_pending.exchange(true);
    auto started = co_await d_.recording.start_recording(context_of(template_id, shortcut));
    press.start_pending.exchange(false);
    if (!started) {
        // No session came of this press, and its release returns early without clearing the flag,
        // so it is cleared here.
        press.in_flight.exchange(false);
        co_return std::unexpected(start_failure_text(started.error()));
    }
    // in_flight stays set while the key is held; the release or the session's end clears it.
    co_return std::expected<void, std::string>{};
}

TemplateShortcutHandlers::Outcome TemplateShortcutHandlers::handle_template_shortcut_stop(std::string template_id,
                                                                                          std::string shortcut) {
    auto & press = d_.press_state;
    const auto t0 = runtime::Clock::now();
    // With the default step of 10 ms and limit of 2000 ms this polls about 200 times at most.
    // After the limit it goes on to the check below instead of failing.
    while (press.start_pending.load()) {
        if (runtime::Clock::now() - t0 > d_.start_wait_limit) {
            template_handlers_log.warn("[模板快捷键] 等待录音启动超时");
            break;
        }
        co_await runtime::sleep_for(d_.start_wait_step);
    }
    if (!d_.recording.is_recording()) co_return std::expected<void, std::string>{};
    template_handlers_log.info("[模板快捷键] Hold: {} 停止录音，结束模板: {}", logging::peer_text(shortcut), logging::peer_text(template_id));
    // Cleared before the await, so the flag is not held while the stop runs.
    press.in_flight.exchange(false);
    co_await d_.recording.stop_recording(context_of(template_id, shortcut));
    co_return std::expected<void, std::string>{};
}

TemplateShortcutHandlers::Outcome TemplateShortcutHandlers::handle_template_shortcut_toggle(std::string template_id,
                                                                                            std::string shortcut) {
    auto & press = d_.press_state;
    if (!press.try_trigger(kTemplateShortcutIntervalMs)) co_return std::expected<void, std::string>{};
    if (!d_.recording.is_recording()) {
        template_handlers_log.info("[模板快捷键] Toggle: {} 开始录音，模板: {}", logging::peer_text(shortcut), logging::peer_text(template_id));
        auto started = co_await d_.recording.start_recording(context_of(template_id, shortcut));
        // Cleared whatever the outcome, since toggle mode has no release handler to do it.
        press.in_flight.exchange(false);
        if (!started) co_return std::unexpected(start_failure_text(started.error()));
        co_return std::expected<void, std::string>{};
    }
    template_handlers_log.info("[模板快捷键] Toggle: {} 停止录音，结束模板: {}", logging::peer_text(shortcut), logging::peer_text(template_id));
    press.in_flight.exchange(false);
    co_await d_.recording.stop_recording(context_of(template_id, shortcut));
    co_return std::expected<void, std::string>{};
}

}  // namespace quorvel::prompt_template
