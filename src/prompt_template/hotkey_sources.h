#pragma once
// The template store and the template shortcut handlers as the recording hotkey and the input
// monitor see them: the list of shortcuts for the conflict check and the monitor's routes, and the
// press and release of a routed template key.
#include <memory>

#include "hotkey/template_shortcuts.h"
#include "prompt_template/template_handlers.h"
#include "prompt_template/template_service.h"

namespace quorvel::prompt_template {

// Every template's id, name and stored shortcut in list order; none while the database is closed.
std::shared_ptr<hotkey::TemplateShortcutCatalog> shortcut_catalog(PromptTemplateService & templates);

// Routed template keys go to the handlers.
std::shared_ptr<hotkey::TemplateShortcutActions> shortcut_actions(TemplateShortcutHandlers & handlers);

}  // namespace quorvel::prompt_template
