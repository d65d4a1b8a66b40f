// What the read-only commands answer for a fresh install, written where the front end's tests read
// their fixtures (QUORVEL_NATIVE_ANSWERS): a page that reads a member the native side does not send,
// or a command that changes its shape, then fails a page test instead of shipping.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/app_setup.h"
#include "harness.h"

namespace quorvel::app::testing {
namespace {

using nlohmann::json;

// The commands the pages call to read state, with the arguments the pages send.
const std::pair<std::string, json> kReadOnly[] = {
    {"get_recording_hotkey", {}},           {"get_usage_stats", {}},
    {"get_asr_engine_status", {}},          {"selected_model_needs_download", {}},
    {"get_recording_session_snapshot", {}}, {"get_floating_ball_enabled", {}},
    {"get_system_settings_snapshot", {}},   {"get_hotkey_capabilities", {}},
    {"get_autostart_enabled", {}},          {"list_available_microphones", {}},
    {"get_model_store_dir", {}},            {"get_postprocess_config", {}},
    {"get_hotwords", {}},                   {"get_current_asr_model_type", {}},
    {"get_available_asr_models", {}},       {"get_asr_language", {{"modelType", "ParaformerChinese"}}},
    {"get_gguf_acceleration", {}},          {"get_gguf_gpu_devices", {}},
    {"list_providers", {}},                 {"list_prompt_templates", {}},
    {"get_ai_settings", {}},                {"get_mcp_config", {}},
    {"get_mcp_status", {}},                 {"get_microphone_preview_state", {}},
    {"get_supported_media_formats", {}},    {"take_pending_settings_tab", {}},
    {"get_cached_user_command", {}},        {"take_pending_advanced_request", {}},
    {"get_tray_available", {}},             {"get_model_files", {}},
};
// Nobody has signed in on a fresh install: this one answers its error.
constexpr std::string_view kFailsWhenFresh = "get_cached_user_command";

TEST(NativeAnswers, ReadOnlyCommandsOfAFreshInstallGoToThePageFixtures) {
    Harness h;
    // The state every page meets after start-up, the built-in templates included.
    SetupSteps steps;
    add_ai_rewriting_steps(*h.services, steps);
    ASSERT_TRUE(setup(*h.services, steps, "1.6.2"));
    // Members the built-ins leave out (a template's shortcut, provider and model) are in the
    // answers through one template the user made, as the page makes it.
    auto made = h.call("create_prompt_template", {{"req",
                                                   {{"name", "翻译"},
                                                    {"content", "翻译成英文"},
                                                    {"shortcut", "shift+control+KeyK"},
                                                    {"provider_id", "qwen"},
                                                    {"model_id", "m"},
                                                    {"timeout_ms", 5000}}}});
    ASSERT_TRUE(made.ok) << made.value.dump();
    Json answers = Json::object();
    for (const auto & [name, args] : kReadOnly) {
        auto a = h.call(name, args.is_null() ? json::object() : args);
        EXPECT_EQ(a.ok, name != kFailsWhenFresh) << name << ": " << a.value.dump();
        // A failure as the page's fake bridge spells one.
        answers[name] = a.ok ? a.value : Json{{"__error", a.value}};
    }
    // Each command answers its own kind of value; the pages depend on these.
    EXPECT_TRUE(answers["get_recording_hotkey"].is_string());
    EXPECT_TRUE(answers["get_postprocess_config"]["replace_rules"].is_array());

    const char * out = std::getenv("QUORVEL_NATIVE_ANSWERS");
    if (!out || !*out) GTEST_SKIP() << "QUORVEL_NATIVE_ANSWERS not set: nothing written";
    // Written whole and renamed, so a page test never reads half a file.
    const fs::path target = out, tmp = target.string() + ".tmp";
    fs::create_directories(target.parent_path());
    {
        std::ofstream f(tmp, std::ios::trunc);
        f << answers.dump(2) << '\n';
        ASSERT_TRUE(f.good()) << tmp;
    }
    fs::rename(tmp, target);
}

}  // namespace
}  // namespace quorvel::app::testing
