#pragma once
// The template shortcuts and the global-shortcut plug-in: which shortcuts this platform can serve,
// the clash with the recording hotkey, and the registration of each template's accelerator with a
// callback that starts that template's recording. Single Alt keys (and mouse buttons, which nothing
// detects here) are not registered: the input monitor routes the Alt keys.
#include <expected>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "settings/settings_store.h"
#include "platform/shell/shell_api.h"
#include "prompt_template/template_handlers.h"
#include "prompt_template/template_service.h"
#include "runtime/runtime.h"

namespace quorvel::prompt_template {

struct TemplateShortcutDeps {
    runtime::Runtime & runtime;
    platform::shell::GlobalShortcuts & shortcuts;
    // ui_settings.json: the hold-to-record mode, read at each use.
    settings::SettingsStore & settings;
    // The recording hotkey in force, which after a start-up that fell back to the default is not
    // the stored one.
    std::function<std::string()> recording_hotkey;
    PromptTemplateService & templates;
    TemplateShortcutHandlers & handlers;
    // XTEST and RECORD offered by the X server: what a single Alt key needs.
    std::function<bool()> input_access_granted;
};

class TemplateShortcuts {
public:
    explicit TemplateShortcuts(TemplateShortcutDeps deps) : d_(std::move(deps)) {}

    // Normalises (its errors unchanged); a single Ctrl, Alt or Win key is refused, a single left or
    // right Alt key needs input access; mouse buttons and accelerators pass.
    std::expected<void, std::string> ensure_shortcut_platform_supported(const std::string & shortcut) const;
    // Whether `shortcut` collides with the recording hotkey in force (an empty or legacy Fn hotkey
    // collides with nothing); the recording hotkey's normalisation error otherwise.
    std::expected<bool, std::string> conflicts_with_recording_hotkey(const std::string & shortcut) const;

    // "模板没有快捷键"; normalisation errors; "无法解析快捷键 …"; "注册快捷键失败: …".
    std::expected<void, std::string> register_single_template_shortcut(const PromptTemplate & t);
    // Drops the template accelerators registered before, then registers every template's shortcut
    // (failures logged per template); the template list's error text.
    std::expected<void, std::string> register_template_shortcuts();
    // Normalisation errors; "无法解析快捷键 …"; "注销快捷键失败: …". Alt keys and mouse buttons
    // need nothing.
    std::expected<void, std::string> unregister_shortcut(const std::string & shortcut);

    // The plug-in's callback for a template accelerator (main thread): the mode is read anew, the
    // handler runs as a task of its own.
    void on_shortcut_event(const std::string & template_id, const std::string & shortcut, platform::shell::ShortcutState state);

private:
    TemplateShortcutDeps d_;
    std::mutex mu_;
    std::set<std::string> registered_;  // canonical accelerator texts this class registered
};

}  // namespace quorvel::prompt_template
