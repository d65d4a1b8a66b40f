#pragma once
// The recording hotkey: read at start-up and registered, answered and changed by the front end's
// commands. An accelerator is registered with the global-shortcut plug-in, whose press and release
// go to the handlers; a single Alt key lives as a route of the input monitor. At most one
// accelerator is registered for it: each registration first unregisters the one named by the
// current text, and puts it back when the new one is refused.
//
// Only the paths that change the binding register: start-up (which falls back to the default) and
// every registration (set, the hold-mode switch), whose put-back also retries a current binding
// that was never served. Reading the hotkey registers nothing and writes nothing.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/guarded.h"
#include "settings/settings_store.h"
#include "hotkey/hotkey_binding.h"
#include "hotkey/hotkey_handlers.h"
#include "hotkey/hotkey_model.h"
#include "hotkey/input_monitor.h"
#include "hotkey/template_shortcuts.h"
#include "ipc/command.h"
#include "platform/shell/shell_api.h"
#include "runtime/runtime.h"

namespace quorvel::hotkey {

// A new recording hotkey was set: its canonical text, to the widget when it exists, otherwise to
// every window.
struct RecordingHotkeyUpdated {
    static constexpr const char * kName = events::names::kRecordingHotkeyUpdated;
    std::string hotkey;
    Json to_json() const { return Json(hotkey); }
};

struct RecordingHotkeyDeps {
    runtime::Runtime & runtime;
    platform::shell::Shell & shell;  // global shortcuts; events to the widget or to every window
    settings::SettingsStore & settings;
    HotkeyHandlers & handlers;
    // XTEST and RECORD offered by the X server: needed for a single Alt key.
    std::function<bool()> input_access_granted;
    // The input monitor's refresh, after every registration.
    std::function<std::expected<void, std::string>()> refresh_internal_hooks;
    // None: no templates.
    std::shared_ptr<TemplateShortcutCatalog> templates;
};

class RecordingHotkey {
public:
    explicit RecordingHotkey(RecordingHotkeyDeps deps) : d_(std::move(deps)), events_(events::Events::borrowing(d_.shell)) {}

    // Registers `hotkey` as the recording hotkey in place of the current one.
    std::expected<void, std::string> register_recording_hotkey(const std::string & hotkey);
    // Start-up: the stored hotkey, or the default when it cannot be registered. Logs its failures.
    void init_recording_hotkey();
    // The hotkey text in force, canonical where it normalises: the binding registered last, or
    // before start-up registered one the stored hotkey (the default when none is stored).
    std::string get_recording_hotkey() const;
    // The canonical text of the binding registered now; empty before the first registration.
    std::string binding() const { return current_.get(); }
    // Checks, registers, saves and announces a new hotkey.
    std::expected<bool, std::string> set_recording_hotkey(const std::string & hotkey);

    // The global-shortcut callback of the accelerator `text` (runs on the shell's main thread).
    void on_shortcut_event(const std::string & text, platform::shell::ShortcutState state);

private:
    // The accelerator of the binding in force and the canonical text it stands for: registered with
    // the shell, or, after a start-up that could register nothing, the one a refused change puts back.
    struct Registered {
        platform::shell::Accelerator accelerator;
        std::string text;
    };
    // `canonical` is normalised already and `kind` is its classification: a set reads the text once.
    std::expected<void, std::string> register_canonical(const std::string & canonical, const BindingKind & kind);
    std::expected<void, std::string> register_accelerator(const Registered & r);

    RecordingHotkeyDeps d_;
    events::Events events_;
    runtime::Guarded<std::string> current_;
    runtime::Guarded<std::optional<Registered>> registered_;
};

// get_recording_hotkey, set_recording_hotkey and get_hotkey_capabilities (the single keys it may be).
std::vector<ipc::CommandSpec> recording_hotkey_commands(RecordingHotkey & hotkey);

// The input monitor's actions: recording routes go to the handlers, template routes to `templates`
// (none: no template routes can exist).
std::shared_ptr<HotkeyActions> monitor_actions(HotkeyHandlers & handlers, std::shared_ptr<TemplateShortcutActions> templates);

}  // namespace quorvel::hotkey
