/*
 * Runs the start-up steps one after another on the calling thread, mixing optional callbacks from
 * SetupSteps with direct calls on the services. The AI rewriting callbacks are filled in
 * beforehand by a separate function and reach setup through the same struct. Early results steer
 * later steps: whether the widget window exists gates the window tweaks and the close handler, and
 * whether the database opened gates the template work. Several callbacks keep references into the
 * services, so the services must outlive them.
 */
#include "app/app_setup.h"

#include "logging/log.h"
#include "replace_dict/replace_dict.h"
#include "window/labels.h"

namespace quorvel::app {

namespace {
const logging::Logger app_setup_log{"quorvel_lib::app_setup"};
}  // namespace

// Each lambda refers to services.ai itself, not to the local name, so the steps stay usable after
// this returns for as long as `services` lives. Only these five members are assigned; the rest of
// `steps` is left as it was.
void add_ai_rewriting_steps(AppServices & services, SetupSteps & steps) {
    auto & ai = services.ai;
    steps.init_ai_providers_if_needed = [&ai] { return ai.catalogue.init_ai_providers_if_needed(); };
    steps.init_database = [&ai] { return ai.init_database(); };
    steps.migrate_from_json = [&ai](const std::vector<settings::PromptTemplate> & legacy) { return ai.templates.migrate_from_json(legacy); };
    steps.init_builtin_templates = [&ai] { return ai.templates.init_builtin_templates(); };
    steps.register_template_shortcuts = [&ai] { return ai.shortcuts.register_template_shortcuts(); };
}

StepResult setup(AppServices & services, const SetupSteps & steps, std::string_view version) {
    auto & windows = services.shell.windows();
    const bool widget = windows.exists(window::kWidget);

    if (widget && steps.hide_widget_maximize_button) {
        if (auto r = steps.hide_widget_maximize_button()) app_setup_log.info("[窗口] widget 最大化按钮已隐藏");
        else app_setup_log.error("[窗口] widget 最大化按钮隐藏失败: {}", r.error());
    }
    if (widget && steps.configure_widget_activation) {
        if (auto r = steps.configure_widget_activation()) app_setup_log.info("[窗口] widget 已配置为不激活应用");
        else app_setup_log.error("[窗口] widget 防激活配置失败: {}", r.error());
    }

    app_setup_log.info("==================== 应用启动 ====================");
    app_setup_log.info("应用版本: {}", version);

    if (steps.init_ai_providers_if_needed)
        if (auto r = steps.init_ai_providers_if_needed(); !r) app_setup_log.error("[AI Providers] 初始化失败: {}", r.error());

    // Stays false both when the step is empty and when it fails, so either case skips the template
    // work below.
    bool database_ready = false;
    if (steps.init_database) {
        if (auto r = steps.init_database()) database_ready = true;
        else app_setup_log.error("[数据库] 初始化失败: {}", r.error());
    }
    // The templates live in the database: without it there is nothing to migrate into.
    if (database_ready && steps.migrate_from_json && steps.init_builtin_templates) {
        // Exactly one of the two steps runs: with two stored prompts only the migration is called,
        // with none only the built-in templates. A failed migration is logged and does not fall
        // back to the built-ins.
        const auto ai = services.settings_store.load_ai_settings();
        if (!ai.prompts.empty()) {
            if (auto r = steps.migrate_from_json(ai.prompts); !r) app_setup_log.error("[数据迁移] JSON → SQLite 失败: {}", r.error());
        } else if (auto r = steps.init_builtin_templates(); !r) {
            app_setup_log.error("[模板] 内置模板初始化失败: {}", r.error());
        }
    }

    if (steps.init_recording_hotkey) steps.init_recording_hotkey();
    if (steps.register_template_shortcuts)
        if (auto r = steps.register_template_shortcuts(); !r) app_setup_log.warn("[模板快捷键] 注册失败: {}", r.error());

    services.system_settings.bootstrap_system_settings();

    // The refresh is handed a way to queue jobs through spawn_blocking. That callable holds
    // `services` by reference, so it must not be called once they are gone.
    replace_dict::schedule_runtime_refresh(
        services.replace_dict, services.resolver,
        [&services](std::function<void()> job) { services.spawn_blocking(std::move(job)); }, "startup_bootstrap");

    // An output an earlier run muted and could not unmute (killed, or its X server gone).
    if (auto r = services.volume.submit_recover_job(); !r) app_setup_log.warn("恢复系统音量失败: {}", r.error());

    // One read of the UI settings serves both the model store and the microphone check, so the two
    // see the same values.
    const auto ui = services.settings_store.load_ui_settings();
    services.init_model_store(ui);

    if (ui.keep_microphone_alive) {
        app_setup_log.info("常驻麦克风已开启，开始初始化...");
        // Queued: the stream waits on the sound server, and setup runs on the main thread.
        services.init_persistent_stream_later(
            [](const std::string & e) { app_setup_log.warn("常驻麦克风初始化失败，回退到传统模式: {}", e); });
    }

    if (steps.auto_start_mcp_if_enabled) steps.auto_start_mcp_if_enabled();
    if (steps.spawn_startup_initialization) steps.spawn_startup_initialization();

    if (widget) {
        // Closing the widget only hides it: the app keeps running in the tray. Without a tray host
        // nothing could bring a hidden widget back: it goes to the taskbar instead.
        (void)windows.on_close_requested(window::kWidget, [&services] {
            // Tray reachability is asked at each close, not once at start-up, so a tray host that
            // comes or goes later is taken into account.
            if (services.windows.tray_reachable()) (void)services.shell.windows().hide(window::kWidget);
            else (void)services.windows.minimize(window::kWidget);
            return true;
        });
    }

    // An error here returns before the tray step runs. Nothing started above is undone.
    if (steps.setup_app_menu)
        if (auto r = steps.setup_app_menu(); !r) return r;
    if (steps.setup_tray)
        if (auto r = steps.setup_tray(); !r) return r;
    return {};
}

}  // namespace quorvel::app
