/*
 * Binds the recording hotkey and routes its presses to the handlers. A new text is normalised,
 * classified and registered, then the input monitor is refreshed; a change by command also checks
 * template conflicts first, and saves and announces the result afterwards. Accelerator events
 * arrive through `on_shortcut_event`, which spawns detached tasks, while single-key events arrive
 * from the monitor through `MonitorActions`; both end in the same `HotkeyHandlers`. `current_`
 * holds the binding's text, and `registered_` holds the accelerator to remove or put back at the
 * next change, so the two are updated together around each registration.
 */
#include "hotkey/recording_hotkey.h"

#include <filesystem>

#include <fmt/format.h>

#include "hotkey/hotkey_binding.h"
#include "logging/log.h"
#include "text/utf8.h"
#include "window/labels.h"

namespace quorvel::hotkey {

namespace {

const logging::Logger recording_hotkey_log{"quorvel_lib::hotkey"};

// `text` is taken by value because the task is detached and outlives the shell callback that
// spawned it. The handler gets its own copy, since the text is still needed for the log line after
// the await. `handlers` is a plain pointer and must outlive the task.
asio::awaitable<void> hold_press_task(HotkeyHandlers * handlers, std::string text) {
    auto start = handlers->handle_hotkey_start(text);
    auto r = co_await std::move(start);
    // Cleared before the result is looked at, so a failed start does not leave the flag up.
    handlers->press_state().start_pending.store(false);  // set before this task was spawned
    if (!r) recording_hotkey_log.error("[快捷键] Hold模式开始录音失败: {}, 错误: {}", text, r.error());
}

asio::awaitable<void> hold_release_task(HotkeyHandlers * handlers) {
    auto r = co_await handlers->handle_hotkey_stop();
    if (!r) recording_hotkey_log.error("[快捷键] Hold模式停止录音失败: {}", r.error());
}

asio::awaitable<void> toggle_press_task(HotkeyHandlers * handlers, std::string text) {
    auto toggle = handlers->handle_hotkey_toggle(text);
    auto r = co_await std::move(toggle);
    if (!r) recording_hotkey_log.error("[快捷键] Toggle模式切换录音失败: {}, 错误: {}", text, r.error());
}

// These three name no side of the keyboard. A sided key such as "AltLeft" passes here and goes on
// to the input-access check in `register_canonical`.
bool unsupported_single(SingleModifier m) {
    return m == SingleModifier::Ctrl || m == SingleModifier::Alt || m == SingleModifier::Win;
}

// The stored or current text in its canonical form, or the text itself when it does not normalise.
std::string canonical_or_same(const std::string & text) {
    auto n = normalize_hotkey_string(text);
    return n ? *n : text;
}

// Adapter between the monitor's routes and the two sets of handlers. It refers to `handlers_`
// without owning it, so the handlers must outlive the monitor's use of this object; `templates_`
// is shared and may be null, which each template method checks before forwarding.
class MonitorActions final : public HotkeyActions {
public:
    MonitorActions(HotkeyHandlers & handlers, std::shared_ptr<TemplateShortcutActions> templates)
        : handlers_(handlers), templates_(std::move(templates)) {}
    Outcome hotkey_start(std::string shortcut) override { return handlers_.handle_hotkey_start(std::move(shortcut)); }
    Outcome hotkey_stop() override { return handlers_.handle_hotkey_stop(); }
    Outcome hotkey_toggle(std::string shortcut) override { return handlers_.handle_hotkey_toggle(std::move(shortcut)); }
    Outcome template_start(std::string id, std::string shortcut) override {
        if (!templates_) return no_templates();
        return templates_->template_start(std::move(id), std::move(shortcut));
    }
    Outcome template_stop(std::string id, std::string shortcut) override {
        if (!templates_) return no_templates();
        return templates_->template_stop(std::move(id), std::move(shortcut));
    }
    Outcome template_toggle(std::string id, std::string shortcut) override {
        if (!templates_) return no_templates();
        return templates_->template_toggle(std::move(id), std::move(shortcut));
    }

private:
    // Unreachable in practice: without the template layer no template route is built.
    static Outcome no_templates() { co_return std::unexpected(std::string("模板快捷键未启用")); }

    HotkeyHandlers & handlers_;
    std::shared_ptr<TemplateShortcutActions> templates_;
};

}  // namespace

std::function<std::expected<std::optional<std::vector<TemplateShortcut>>, std::string>()> monitor_template_source(
    std::shared_ptr<TemplateShortcutCatalog> catalog) {
    // An empty function, not one that returns an empty list: the caller must test it before
    // calling.
    if (!catalog) return {};
    // The lambda holds its own share of the catalogue, so it stays usable after the caller lets
    // go. Its three outcomes stay distinct: an error for a failed read, an empty optional while
    // the database is not open, and a list, possibly empty, otherwise. For example, templates A
    // with "AltLeft", B without a shortcut and C with "AltRight" give A and C, in that order,
    // which matters because the monitor lets the first template win a key.
    return [catalog]() -> std::expected<std::optional<std::vector<TemplateShortcut>>, std::string> {
        auto all = catalog->list_all();
        if (!all) return std::unexpected(all.error());
        if (!*all) return std::optional<std::vector<TemplateShortcut>>{};
        std::vector<TemplateShortcut> out;
        for (const auto & t : **all)
            if (t.shortcut) out.push_back({t.id, *t.shortcut});
        return std::optional(std::move(out));
    };
}

std::shared_ptr<HotkeyActions> monitor_actions(HotkeyHandlers & handlers, std::shared_ptr<TemplateShortcutActions> templates) {
    return std::make_shared<MonitorActions>(handlers, std::move(templates));
}

void RecordingHotkey::on_shortcut_event(const std::string & text, platform::shell::ShortcutState state) {
    // Read at every event: a changed mode applies to the next press.
    const bool hold = d_.settings.load_ui_settings().hold_to_record;
    auto * handlers = &d_.handlers;
    if (state == platform::shell::ShortcutState::Released) {
        // A release ends the press in both modes, so the flag is cleared before the mode is
        // considered. In toggle mode nothing else happens here, as the work was started at the
        // press.
        handlers->press_state().in_flight.store(false);
        if (hold) d_.runtime.spawn_detached(hold_release_task(handlers));
        return;
    }
    if (hold) {
        // Raised before the spawn, so code that runs between the spawn and the task's first step
        // already sees a start under way. `hold_press_task` lowers it again.
        handlers->press_state().start_pending.store(true);
        d_.runtime.spawn_detached(hold_press_task(handlers, text));
        return;
    }
    d_.runtime.spawn_detached(toggle_press_task(handlers, text));
}

std::expected<void, std::string> RecordingHotkey::register_accelerator(const Registered & r) {
    // The handler captures `this` and a copy of the text, so this object must outlive the
    // registration, while `r` need not.
    auto handler = [this, text = r.text](platform::shell::ShortcutState state) { on_shortcut_event(text, state); };
    if (auto done = d_.shell.global_shortcuts().register_shortcut(r.accelerator, std::move(handler)); !done)
        return std::unexpected("注册快捷键失败: " + done.error());
    // Recorded only once the shell has accepted it; on refusal `registered_` keeps what the caller
    // left there.
    registered_.set(r);
    return {};
}

std::expected<void, std::string> RecordingHotkey::register_recording_hotkey(const std::string & hotkey) {
    auto n = normalize_hotkey_string(hotkey);
    if (!n) return std::unexpected(n.error());
    return register_canonical(*n, classify_binding(*n));
}

// Works in two phases. Everything that can be rejected by looking at the text alone, or at the
// input access, is rejected first, with the old binding untouched; only then is the old
// accelerator released and the new binding put in force.
std::expected<void, std::string> RecordingHotkey::register_canonical(const std::string & canonical, const BindingKind & kind) {
    if (kind.type == BindingType::SingleModifier) {
        if (unsupported_single(*kind.modifier)) return std::unexpected(single_modifier_unsupported_message(*kind.modifier));
        // A missing access function counts as access refused.
        if (!d_.input_access_granted || !d_.input_access_granted())
            return std::unexpected(std::string(kInputAccessRequiredMessage));
    }
    // Stays empty for a single key, which has no accelerator to register. Parsing happens here,
    // ahead of the unregister below, so a text that does not parse costs the user nothing.
    std::optional<Registered> next;
    if (kind.type == BindingType::Accelerator) {
        auto accel = parse_hotkey(canonical);
        if (!accel) return std::unexpected(accel.error());
        next = Registered{*accel, canonical};
    }

    // The accelerator registered now, if any, makes room for the new binding.
    const auto previous = registered_.get();
    // The result of the unregister is ignored because the recorded accelerator may never have
    // reached the shell: `init_recording_hotkey` also records one that was refused.
    if (previous) {
        (void)d_.shell.global_shortcuts().unregister(previous->accelerator);
        // Emptied so that a change to a single key leaves no accelerator on record;
        // `register_accelerator` fills it again for an accelerator.
        registered_.set(std::nullopt);
    }

    if (!next) {
        recording_hotkey_log.info("设置内部监听快捷键: {}", canonical);
    } else if (auto r = register_accelerator(*next); !r) {
        // Refused: the previous accelerator goes back, so the user keeps a working hotkey.
        if (previous)
            if (auto back = register_accelerator(*previous); !back) {
                recording_hotkey_log.warn("[快捷键] 恢复原快捷键 {} 失败: {}", previous->text, back.error());
                registered_.set(previous);  // still the binding in force
            }
        // `current_` has not been changed and the monitor is not refreshed on this path, so a
        // single Alt key that was in force keeps its route when a new accelerator is refused.
        return std::unexpected(r.error());
    }
    // Set before the refresh, so that a refresh which reads the current hotkey builds its routes
    // from the new text and not from the old one.
    current_.set(canonical);
    if (!d_.refresh_internal_hooks) return {};
    return d_.refresh_internal_hooks();
}

// Tries the stored text first and the default second, and ends with `current_` set even when both
// fail. The file is rewritten only to store a canonical form or to replace a legacy text. Any
// other stored hotkey that fails stays in the file, so the next start tries it again.
void RecordingHotkey::init_recording_hotkey() {
    const auto stored = d_.settings.load_ui_settings().recording_hotkey;
    const std::string s = text::trim(stored).empty() ? std::string(settings::kDefaultRecordingHotkey) : stored;
    const bool legacy = is_legacy_fn_single(s);
    const std::string e = canonical_or_same(s);
    // Only into a file that exists: its absence is what shows onboarding once the engine is ready,
    // and the default's canonical form comes back the same at every start anyway.
    auto write_back = [this](const std::string & value) {
        const auto file = d_.settings.data_dir().resolve("ui_settings.json");
        std::error_code ec;
        if (!file || !std::filesystem::exists(*file, ec)) return;
        auto saved = d_.settings.update_ui_settings([&](settings::UiSettings & ui) { ui.recording_hotkey = value; });
        if (!saved) recording_hotkey_log.warn("[快捷键初始化] 写回录音快捷键配置失败: {}", saved.error());
    };

    std::string final_text = e;
    if (auto r = register_recording_hotkey(e)) {
        // Compared with the raw stored value, not with `s`, so a blank setting is also replaced by
        // the default's text.
        if (e != stored) write_back(e);
    } else {
        recording_hotkey_log.warn("[快捷键初始化] 注册快捷键 {} 失败: {}, 回退到默认值", e, r.error());
        if (auto d = register_recording_hotkey(std::string(settings::kDefaultRecordingHotkey))) {
            final_text = std::string(settings::kDefaultRecordingHotkey);
            if (legacy) write_back(final_text);
        } else {
            recording_hotkey_log.error("[快捷键初始化] 注册默认快捷键失败: {}", d.error());
            if (legacy) write_back(e);
        }
    }
    current_.set(final_text);
    // Reached with nothing registered in two cases: a single key is in force, which the type check
    // leaves alone, or both attempts failed. In the second case the accelerator is recorded as if
    // registered, so that a later refused change tries to put it back.
    if (!registered_.get())
        if (auto n = normalize_hotkey_string(final_text); n && classify_binding(*n).type == BindingType::Accelerator)
            if (auto accel = parse_hotkey(*n)) registered_.set(Registered{*accel, *n});
}

std::string RecordingHotkey::get_recording_hotkey() const {
    auto c = current_.get();
    // Empty only until a binding is first set; the settings are then read with the same
    // blank-means-default rule as at start-up.
    if (c.empty()) {
        const auto stored = d_.settings.load_ui_settings().recording_hotkey;
        c = text::trim(stored).empty() ? std::string(settings::kDefaultRecordingHotkey) : stored;
    }
    return canonical_or_same(c);
}

// The order matters: conflicts are checked before registering, and registering comes before
// saving, so a hotkey the shell refuses is never written to the settings.
std::expected<bool, std::string> RecordingHotkey::set_recording_hotkey(const std::string & hotkey) {
    const auto t = std::string(text::trim(hotkey));
    if (t.empty()) return std::unexpected(std::string(kEmptyHotkeyMessage));
    auto n = normalize_hotkey_string(t);
    if (!n) return std::unexpected(n.error());
    const auto kind = classify_binding(*n);
    if (kind.type == BindingType::SingleModifier && unsupported_single(*kind.modifier))
        return std::unexpected(single_modifier_unsupported_message(*kind.modifier));

    if (d_.templates) {
        auto all = d_.templates->list_all();
        if (!all) return std::unexpected(all.error());
        // While the template database is not open there is nothing to compare with, and the
        // conflict check is skipped.
        if (*all) {
            for (const auto & tpl : **all) {
                if (!tpl.shortcut) continue;
                // One unusable template shortcut must not block every change of the recording
                // hotkey, so it is logged and passed over.
                if (auto tn = normalize_hotkey_string(*tpl.shortcut); !tn) {
                    recording_hotkey_log.warn("[快捷键] 跳过无法规范化的模板快捷键: template_id={}, shortcut={}, error={}", tpl.id,
                             *tpl.shortcut, tn.error());
                    continue;
                }
                auto conflict = hotkey_bindings_conflict(*tpl.shortcut, *n);
                if (!conflict) return std::unexpected(conflict.error());
                if (*conflict) return std::unexpected(fmt::format("快捷键 {} 已被模板「{}」占用", *n, tpl.name));
            }
        }
    }

    recording_hotkey_log.info("设置录音快捷键: {}", *n);
    if (auto r = register_canonical(*n, kind); !r) return std::unexpected(r.error());
    auto saved = d_.settings.update_ui_settings([&](settings::UiSettings & ui) { ui.recording_hotkey = *n; });
    if (!saved) return std::unexpected(saved.error());
    current_.set(*n);
    recording_hotkey_log.info("录音快捷键已更新并保存: {}", *n);
    const RecordingHotkeyUpdated updated{*n};
    if (d_.shell.windows().exists(window::kWidget)) events_.emit_to(window::kWidget, updated);
    else events_.emit(updated);
    return true;
}

// The handlers capture `hotkey` by reference, so it must outlive the returned rows.
std::vector<ipc::CommandSpec> recording_hotkey_commands(RecordingHotkey & hotkey) {
    std::vector<ipc::CommandSpec> rows;
    rows.push_back(ipc::sync_command("get_recording_hotkey", [&hotkey](const nlohmann::json &) -> ipc::Result {
        return nlohmann::json(hotkey.get_recording_hotkey());
    }));
    rows.push_back(ipc::sync_command("get_hotkey_capabilities", [](const nlohmann::json &) -> ipc::Result {
        return nlohmann::json{{"single_modifiers", hotkey_capabilities()}};
    }));
    rows.push_back(ipc::sync_command("set_recording_hotkey", [&hotkey](const nlohmann::json & args) -> ipc::Result {
        // The text sits one level down, as in {"payload": {"hotkey": "AltLeft"}}. Both levels are
        // read as required fields, and a failure at either is returned before the hotkey is
        // touched.
        auto payload = ipc::Args("set_recording_hotkey", args).required<nlohmann::json>("payload");
        if (!payload) return std::unexpected(ipc::Failure(payload.error()));
        auto text = ipc::Args("set_recording_hotkey", *payload).required<std::string>("hotkey");
        if (!text) return std::unexpected(ipc::Failure(text.error()));
        auto r = hotkey.set_recording_hotkey(*text);
        if (!r) return std::unexpected(ipc::Failure(r.error()));
        return nlohmann::json(*r);
    }));
    return rows;
}

}  // namespace quorvel::hotkey
