#pragma once
// The setup hook: brings the subsystems up in a fixed order once the event loop is ready, on the
// main thread. Each failing step is logged and start-up goes on, except the application menu and
// the tray, whose failure ends the hook (and the process).
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/ai_settings.h"
#include "app/services.h"
#include "settings/ui_settings.h"

namespace quorvel::app {

using StepResult = std::expected<void, std::string>;

// The steps that belong to other modules. A step left empty is not part of this build and is
// skipped without a log line.
struct SetupSteps {
    std::function<StepResult()> hide_widget_maximize_button;
    std::function<StepResult()> configure_widget_activation;
    std::function<StepResult()> init_ai_providers_if_needed;
    std::function<StepResult()> init_database;
    std::function<StepResult(const std::vector<settings::PromptTemplate> &)> migrate_from_json;
    std::function<StepResult()> init_builtin_templates;
    std::function<void()> init_recording_hotkey;  // reports its own failures
    std::function<StepResult()> register_template_shortcuts;
    std::function<void()> auto_start_mcp_if_enabled;       // spawns; the hook does not wait
    std::function<void()> spawn_startup_initialization;    // spawns; the hook does not wait
    std::function<StepResult()> setup_app_menu;
    std::function<StepResult()> setup_tray;
};

// Fills the AI rewriting steps (providers, database, template migration and built-ins, template
// shortcuts) over the services' AI layer.
void add_ai_rewriting_steps(AppServices & services, SetupSteps & steps);

// Runs the hook. `version` is the application version of the shell context.
StepResult setup(AppServices & services, const SetupSteps & steps, std::string_view version);

}  // namespace quorvel::app
