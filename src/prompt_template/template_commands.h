#pragma once
// The template commands of the front end. Around each change of the database they keep the template
// shortcuts live, in a fixed order: the new shortcut is checked before anything is stored, the
// global-shortcut registration follows the stored shortcut only after the database changed (a delete
// unregisters first), and the input monitor rebuilds its routes last.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ipc/command.h"
#include "prompt_template/template_service.h"
#include "prompt_template/template_shortcuts.h"
#include "runtime/runtime.h"

namespace quorvel::prompt_template {

struct TemplateCommandDeps {
    runtime::Runtime & runtime;
    PromptTemplateService & templates;
    TemplateShortcuts & shortcuts;
    // The input monitor's refresh; empty: there is no monitor.
    std::function<std::expected<void, std::string>()> refresh_internal_hooks;
};

class TemplateCommands {
public:
    explicit TemplateCommands(TemplateCommandDeps deps) : d_(std::move(deps)) {}

    // Blocking forms (database and plug-in calls); the rows run them on the blocking pool.
    std::expected<PromptTemplate, std::string> create_prompt_template(CreateTemplateRequest req);
    std::expected<PromptTemplate, std::string> update_prompt_template(UpdateTemplateRequest req);
    std::expected<void, std::string> delete_prompt_template(const std::string & id);
    // True when the shortcut may be used by the template `exclude_id` (none: a new one).
    std::expected<bool, std::string> validate_prompt_shortcut(const std::string & shortcut,
                                                              const std::optional<std::string> & exclude_id);

    // list_prompt_templates, create_prompt_template, update_prompt_template, delete_prompt_template,
    // validate_prompt_shortcut.
    std::vector<ipc::CommandSpec> specs();

private:
    // Normalises and checks a requested shortcut; the text to store.
    std::expected<std::optional<std::string>, std::string> check_shortcut(const std::optional<std::string> & shortcut);
    void refresh();

    TemplateCommandDeps d_;
};

}  // namespace quorvel::prompt_template
