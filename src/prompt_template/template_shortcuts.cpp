/*
 * Connects prompt templates' shortcuts to the global-shortcut plug-in and turns their key events
 * into recording tasks. Registration normalises the text, skips bindings that are not
 * accelerators, and hands the plug-in a callback that leads to on_shortcut_event, which picks the
 * hold or toggle coroutine and spawns it detached. The canonical texts of successful registrations
 * are kept in registered_ under mu_, so a full re-registration knows what to drop first. The lock
 * covers only the set, not the plug-in calls. The platform and conflict checks change no state and
 * are not invoked by registration, so callers run them separately.
 */
#include "prompt_template/template_shortcuts.h"

#include <fmt/format.h>

#include "hotkey/hotkey_binding.h"
#include "logging/log.h"
#include "logging/peer_text.h"
#include "text/utf8.h"

namespace quorvel::prompt_template {

namespace {

const logging::Logger template_shortcuts_log{"quorvel_lib::prompt_template::shortcuts"};
const logging::Logger command_log{"quorvel_lib::prompt_template::commands"};
const logging::Logger hotkey_log{"quorvel_lib::hotkey"};

// Registering and unregistering both branch on this test, so a binding skipped by one is also
// skipped by the other.
bool served_by_monitor(const hotkey::BindingKind & kind) { return kind.type != hotkey::BindingType::Accelerator; }

// The strings are taken by value because the task runs detached and can outlive the callback's
// arguments; the handlers object, held by pointer, must outlive the task. A failure has no caller
// to return to, so it ends in the log.
asio::awaitable<void> run_hold_press(TemplateShortcutHandlers * handlers, std::string id, std::string shortcut) {
    auto r = co_await handlers->handle_template_shortcut_start(std::move(id), std::move(shortcut));
    if (!r) template_shortcuts_log.error("[模板快捷键] Hold模式开始录音失败: {}", r.error());
}

asio::awaitable<void> run_hold_release(TemplateShortcutHandlers * handlers, std::string id, std::string shortcut) {
    auto r = co_await handlers->handle_template_shortcut_stop(std::move(id), std::move(shortcut));
    if (!r) template_shortcuts_log.error("[模板快捷键] Hold模式停止录音失败: {}", r.error());
}

asio::awaitable<void> run_toggle(TemplateShortcutHandlers * handlers, std::string id, std::string shortcut) {
    auto r = co_await handlers->handle_template_shortcut_toggle(std::move(id), std::move(shortcut));
    if (!r) template_shortcuts_log.error("[模板快捷键] Toggle模式切换录音失败: {}", r.error());
}

}  // namespace

std::expected<void, std::string> TemplateShortcuts::ensure_shortcut_platform_supported(const std::string & shortcut) const {
    auto n = hotkey::normalize_hotkey_string(shortcut);
    if (!n) return std::unexpected(n.error());
    const auto kind = hotkey::classify_binding(*n);
    // Only single-modifier bindings are restricted here; the dereference below relies on
    // classify_binding filling in the modifier for this type.
    if (kind.type != hotkey::BindingType::SingleModifier) return {};
    const auto m = *kind.modifier;
    if (m != hotkey::SingleModifier::AltLeft && m != hotkey::SingleModifier::AltRight)
        return std::unexpected(hotkey::single_modifier_unsupported_message(m));
    // A missing probe counts as access not granted, so the Alt key is refused rather than accepted
    // without a check.
    if (!d_.input_access_granted || !d_.input_access_granted())
        return std::unexpected(std::string(hotkey::kInputAccessRequiredMessage));
    return {};
}

std::expected<bool, std::string> TemplateShortcuts::conflicts_with_recording_hotkey(const std::string & shortcut) const {
    const std::string recording = d_.recording_hotkey ? d_.recording_hotkey() : std::string();
    if (text::trim(recording).empty()) return false;
    // Tested before normalisation, so a legacy Fn setting yields "no conflict" even if it would
    // not normalise.
    if (hotkey::is_legacy_fn_single(recording)) {
        command_log.warn("[模板命令] 跳过旧版 Fn 录音快捷键冲突检测: {}", logging::peer_text(recording));
        return false;
    }
    // Normalised only to report a bad recording hotkey as an error; the comparison below receives
    // both original texts.
    if (auto n = hotkey::normalize_hotkey_string(recording); !n) return std::unexpected(n.error());
    return hotkey::hotkey_bindings_conflict(recording, shortcut);
}

std::expected<void, std::string> TemplateShortcuts::register_single_template_shortcut(const PromptTemplate & t) {
    if (!t.shortcut) return std::unexpected(std::string("模板没有快捷键"));
    auto n = hotkey::normalize_hotkey_string(*t.shortcut);
    if (!n) return std::unexpected(n.error());
    if (served_by_monitor(hotkey::classify_binding(*n))) {
        template_shortcuts_log.info("[模板快捷键] {} 由内部监听处理，模板: {}", logging::peer_text(*n), logging::peer_text(t.id));
        return {};
    }
    auto accel = hotkey::parse_hotkey(*n);
    if (!accel) return std::unexpected(accel.error());
    // The id and canonical text are copied into the callback, but `this` is a raw pointer, so this
    // object must outlive the registration.
    auto callback = [this, id = t.id, shortcut = *n](platform::shell::ShortcutState state) { on_shortcut_event(id, shortcut, state); };
    if (auto r = d_.shortcuts.register_shortcut(*accel, std::move(callback)); !r)
        return std::unexpected("注册快捷键失败: " + r.error());
    {
        // Recorded only after the plug-in accepted the accelerator, so a failed registration
        // leaves no entry to unregister later.
        std::lock_guard lock(mu_);
        registered_.insert(*n);
    }
    template_shortcuts_log.info("[模板快捷键] 已注册快捷键: {} -> 模板 {}", logging::peer_text(*n), logging::peer_text(t.id));
    return {};
}

std::expected<void, std::string> TemplateShortcuts::register_template_shortcuts() {
    std::set<std::string> previous;
    {
        std::lock_guard lock(mu_);
        // The swap empties the set in one step under the lock, leaving the plug-in calls below to
        // work on a private copy.
        previous.swap(registered_);
    }
    // Old accelerators go before the new list is read, so a shortcut moved between templates is
    // free again. If list_all then fails, no template accelerator from the earlier set is
    // restored.
    for (const auto & text : previous)
        if (auto accel = hotkey::parse_hotkey(text)) (void)d_.shortcuts.unregister(*accel);

    auto templates = d_.templates.list_all();
    if (!templates) return std::unexpected(templates.error());
    std::size_t count = 0;
    for (const auto & t : *templates) {
        if (!t.shortcut) continue;
        if (auto r = register_single_template_shortcut(t); !r) {
            template_shortcuts_log.warn("[模板快捷键] 注册模板 {} 的快捷键 {} 失败: {}", logging::peer_text(t.name), logging::peer_text(*t.shortcut),
                                               logging::peer_text(r.error()));
            continue;
        }
        // Counts successes, including bindings left to the monitor: one accelerator, one right Alt
        // and one template without a shortcut give 2.
        ++count;
    }
    template_shortcuts_log.info("[模板快捷键] 已注册 {} 个模板快捷键", count);
    return {};
}

std::expected<void, std::string> TemplateShortcuts::unregister_shortcut(const std::string & shortcut) {
    auto n = hotkey::normalize_hotkey_string(shortcut);
    if (!n) return std::unexpected(n.error());
    if (served_by_monitor(hotkey::classify_binding(*n))) return {};
    auto accel = hotkey::parse_hotkey(*n);
    if (!accel) return std::unexpected(accel.error());
    // On failure the text stays in registered_, so the next register_template_shortcuts tries to
    // unregister it again.
    if (auto r = d_.shortcuts.unregister(*accel); !r) return std::unexpected("注销快捷键失败: " + r.error());
    {
        std::lock_guard lock(mu_);
        registered_.erase(*n);
    }
    hotkey_log.info("[快捷键] 已注销快捷键: {}", logging::peer_text(shortcut));
    return {};
}

void TemplateShortcuts::on_shortcut_event(const std::string & template_id, const std::string & shortcut,
                                          platform::shell::ShortcutState state) {
    const bool hold = d_.settings.load_ui_settings().hold_to_record;
    auto * handlers = &d_.handlers;
    if (hold) {
        // In hold mode a press starts recording and any other state stops it; in toggle mode only
        // the press acts, so one keystroke does not toggle twice.
        if (state == platform::shell::ShortcutState::Pressed) d_.runtime.spawn_detached(run_hold_press(handlers, template_id, shortcut));
        else d_.runtime.spawn_detached(run_hold_release(handlers, template_id, shortcut));
    } else if (state == platform::shell::ShortcutState::Pressed) {
        d_.runtime.spawn_detached(run_toggle(handlers, template_id, shortcut));
    }
}

}  // namespace quorvel::prompt_template
