#pragma once
// AI rewriting, wired once: the stored-key cipher, the provider catalogue and its clients, the
// application database with the template store, the template shortcuts with their handlers and
// commands, and the optimizer that rewrites dictation results. The application core hands in what it
// owns (files, plug-ins, the dictation session) and takes the command rows, the setup steps and the
// result step from here.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai_optimizer/ai_optimizer.h"
#include "ai_providers/ai_http.h"
#include "ai_providers/catalog_store.h"
#include "ai_providers/providers.h"
#include "settings/settings_store.h"
#include "crypto_utils/sensitive_data.h"
#include "database/app_database.h"
#include "hotkey/hotkey_model.h"
#include "ipc/command.h"
#include "paths/path_resolver.h"
#include "platform/shell/shell_api.h"
#include "prompt_template/template_commands.h"
#include "prompt_template/template_handlers.h"
#include "prompt_template/template_service.h"
#include "prompt_template/template_shortcuts.h"
#include "recording/delivery.h"
#include "runtime/runtime.h"

namespace quorvel::ai_optimizer {

struct AiRewritingDeps {
    runtime::Runtime & runtime;
    // Files of the application data directory (ai_providers.json, quorvel.db, the key file).
    paths::PathResolver resolve;
    settings::SettingsStore & settings;
    platform::shell::GlobalShortcuts & shortcuts;
    // XTEST and RECORD offered by the X server: what a single Alt key needs.
    std::function<bool()> input_access_granted;
    // The recording hotkey in force, which template shortcuts must not take.
    std::function<std::string()> recording_hotkey;
    // The press gate shared with the recording hotkey.
    hotkey::HotkeyPressState & press_state;
    // Starting and stopping the dictation session for a template's shortcut.
    prompt_template::TemplateRecording recording;
    // The input monitor's refresh; empty: there is no monitor.
    std::function<std::expected<void, std::string>()> refresh_internal_hooks;
    // Where the four built-in clients send their requests.
    ai_providers::BuiltinEndpoints endpoints = {};
};

class AiRewriting {
public:
    explicit AiRewriting(AiRewritingDeps deps);

    // Opens quorvel.db in the data directory and migrates it.
    std::expected<void, std::string> init_database();

    // The catalogue, template, shortcut and AI commands.
    std::vector<ipc::CommandSpec> command_rows();
    // The transcription task's result step.
    std::unique_ptr<recording::ResultProcessor> result_processor();

    crypto_utils::SensitiveDataCipher cipher;
    ai_providers::ProviderCatalog catalogue;
    ai_providers::AiHttp http;
    ai_providers::ProviderFactory factory;
    database::AppDatabase database;
    prompt_template::PromptTemplateService templates;
    prompt_template::TemplateShortcutHandlers handlers;
    prompt_template::TemplateShortcuts shortcuts;
    prompt_template::TemplateCommands template_commands;
    AiOptimizer optimizer;

private:
    paths::PathResolver resolve_;
};

}  // namespace quorvel::ai_optimizer
