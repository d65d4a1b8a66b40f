/*
 * Wires the AI parts into one object: the members are built on references to each other, and the
 * commands and the result step are handed out from it. The object therefore has to outlive the
 * rows and processors it returns.
 */
#include "ai_optimizer/ai_rewriting.h"

#include "ai_providers/provider_commands.h"

namespace quorvel::ai_optimizer {

// Members are initialised in the order of their declaration, not of this list. `resolve` is copied
// for the cipher and the catalogue and moved only into `resolve_`, which therefore has to be
// declared after them.
AiRewriting::AiRewriting(AiRewritingDeps d)
    : cipher(crypto_utils::SensitiveDataOptions{.key_file = [resolve = d.resolve] { return resolve(crypto_utils::kKeyFileName); }}),
      catalogue(ai_providers::CatalogDeps{.resolve = d.resolve, .cipher = cipher}),
      factory(http, catalogue, std::move(d.endpoints)),
      templates(database),
      handlers(prompt_template::TemplateHandlerDeps{.press_state = d.press_state, .recording = std::move(d.recording)}),
      shortcuts(prompt_template::TemplateShortcutDeps{.runtime = d.runtime,
                                                      .shortcuts = d.shortcuts,
                                                      .settings = d.settings,
                                                      .recording_hotkey = std::move(d.recording_hotkey),
                                                      .templates = templates,
                                                      .handlers = handlers,
                                                      .input_access_granted = std::move(d.input_access_granted)}),
      template_commands(prompt_template::TemplateCommandDeps{.runtime = d.runtime,
                                                             .templates = templates,
                                                             .shortcuts = shortcuts,
                                                             .refresh_internal_hooks = std::move(d.refresh_internal_hooks)}),
      optimizer(AiOptimizerDeps{.runtime = d.runtime,
                                .templates = templates,
                                .catalogue = catalogue,
                                .factory = factory,
                                .settings = d.settings}),
      resolve_(std::move(d.resolve)) {}

// The template service already holds the database from construction, but the file's path is
// resolved and passed on only here. A path that cannot be resolved is returned before the database
// is touched.
std::expected<void, std::string> AiRewriting::init_database() {
    auto path = resolve_(database::kDatabaseFileName);
    if (!path) return std::unexpected(path.error());
    return database.init_database(*path);
}

std::vector<ipc::CommandSpec> AiRewriting::command_rows() {
    std::vector<ipc::CommandSpec> rows = ai_providers::provider_commands(catalogue);
    // The temporary vector lives until the loop ends, so its rows can be moved out.
    for (auto & r : template_commands.specs()) rows.push_back(std::move(r));
    for (auto & r : optimizer.command_specs()) rows.push_back(std::move(r));
    return rows;
}

// Each call makes a new processor holding only a reference to the shared optimizer.
std::unique_ptr<recording::ResultProcessor> AiRewriting::result_processor() {
    return std::make_unique<TemplateResultProcessor>(optimizer);
}

}  // namespace quorvel::ai_optimizer
