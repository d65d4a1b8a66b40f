#pragma once
// What the recording hotkey and the input monitor need of the prompt templates: their shortcuts,
// and the handlers of a template shortcut's press and release. The AI rewriting layer provides both;
// without it there are no templates.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hotkey/input_monitor.h"

namespace quorvel::hotkey {

struct TemplateShortcutEntry {
    std::string id;
    std::string name;
    std::optional<std::string> shortcut;  // as stored
};

class TemplateShortcutCatalog {
public:
    virtual ~TemplateShortcutCatalog() = default;
    // Every template in list order; none while the template database is not open; the error text
    // of a failed read.
    virtual std::expected<std::optional<std::vector<TemplateShortcutEntry>>, std::string> list_all() = 0;
};

// The input monitor's view of the catalogue: the templates that have a shortcut.
std::function<std::expected<std::optional<std::vector<TemplateShortcut>>, std::string>()> monitor_template_source(
    std::shared_ptr<TemplateShortcutCatalog> catalog);

// Template-shortcut press and release, for routes of the input monitor.
class TemplateShortcutActions {
public:
    virtual ~TemplateShortcutActions() = default;
    virtual HotkeyActions::Outcome template_start(std::string template_id, std::string shortcut) = 0;
    virtual HotkeyActions::Outcome template_stop(std::string template_id, std::string shortcut) = 0;
    virtual HotkeyActions::Outcome template_toggle(std::string template_id, std::string shortcut) = 0;
};

}  // namespace quorvel::hotkey
