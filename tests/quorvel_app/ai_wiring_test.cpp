// AI rewriting inside the application's services on the fake shell, with the stand-in dictation
// models and a scripted microphone: set up as at start-up, a template made through the commands
// takes its shortcut from the recording hotkey and the input monitor, and a dictation recorded with
// its key is rewritten by the template's provider, a loopback stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <random>
#include <span>
#include <thread>

#include "../ai/chat_server.h"
#include "app/app_setup.h"
#include "harness.h"
#include "hotkey/hotkey_binding.h"
#include "stand_in_models.h"
#include "transcribe/engine/startup.h"
#include "eventually.h"

namespace quorvel::app::testing {
using quorvel::test::eventually;

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json provider(const std::string & base_url) {
    return {{"id", "local"},
            {"display_name", "本机模型"},
            {"base_url", base_url},
            {"api_key", ""},
            {"is_enabled", true},
            {"models", {{{"id", "m1"}, {"display_name", "M1"}, {"api_model_name", "local-model"}, {"is_enabled", true}}}},
            {"created_at", 1}};
}

json template_req(const std::string & name, const std::string & shortcut) {
    return {{"req",
             {{"name", name}, {"content", "改写得更正式"}, {"shortcut", shortcut}, {"provider_id", "local"}, {"model_id", "m1"}}}};
}

TEST(AiWiring, TemplateShortcutsJoinTheHotkeysAndTheProviderRewritesTheDictation) {
    ai_test::ChatServer server;
    server.answer({.body = ai_test::chat_answer(R"("改写后的句子")")});
    Harness h;
    auto & s = *h.services;
    test::lay_dictation_models(DICTATION_MODELS_DIR, h.data_dir() / "models");
    h.audio->add({.id = "mic", .name = std::string("测试麦克风")});
    h.audio->set_default("mic");
    SetupSteps steps;
    add_ai_rewriting_steps(s, steps);
    steps.init_recording_hotkey = [&s] { s.recording_hotkey.init_recording_hotkey(); };
    steps.spawn_startup_initialization = [&s] { transcribe::spawn_startup_initialization(s.asr); };
    ASSERT_TRUE(setup(s, steps, "0.0.0"));
    ASSERT_TRUE(eventually([&] { return s.asr.get_current_asr_model_type().has_value(); }, quorvel::test::kModelLoadLimit)) << h.log();

    // Setup opened the database and laid in the built-in templates.
    auto listed = h.call("list_prompt_templates");
    ASSERT_TRUE(listed.ok) << listed.value;
    const auto builtins = listed.value.size();
    EXPECT_GT(builtins, 0u);
    EXPECT_TRUE(std::filesystem::exists(h.data_dir() / "quorvel.db"));

    ASSERT_TRUE(h.call("add_provider", {{"provider", provider(server.url())}}).ok);
    auto made = h.call("create_prompt_template", template_req("正式", "Ctrl+Shift+K"));
    ASSERT_TRUE(made.ok) << made.value;
    const auto id = made.value.at("id").get<std::string>();
    auto alt = h.call("create_prompt_template", template_req("右Alt", "AltRight"));
    ASSERT_TRUE(alt.ok) << alt.value;
    EXPECT_EQ(h.call("list_prompt_templates").value.size(), builtins + 2);

    // The accelerator is the shell's; the single Alt key a route of the input monitor.
    const auto accel = hotkey::parse_hotkey("Ctrl+Shift+K").value();
    EXPECT_TRUE(h.shell.fake_shortcuts.is_registered(accel));
    const auto routes = s.input_monitor.routes();
    ASSERT_TRUE(routes.contains(hotkey::HookSource::AltRight));
    EXPECT_EQ(routes.at(hotkey::HookSource::AltRight).template_id, alt.value.at("id").get<std::string>());

    // The recording hotkey may not take a template's key; the one in force stays.
    const auto before = h.call("get_recording_hotkey").value;
    auto clash = h.call("set_recording_hotkey", {{"payload", {{"hotkey", "ctrl+shift+k"}}}});
    EXPECT_FALSE(clash.ok);
    EXPECT_EQ(clash.value, json("快捷键 shift+control+KeyK 已被模板「正式」占用"));
    EXPECT_EQ(h.call("get_recording_hotkey").value, before);

    // Holding the template's key records a dictation; its text goes to the template's provider and
    // the answer into the focused application.
    std::mutex pasted_mu;
    std::optional<std::string> pasted;  // the clipboard when the paste chord went out
    h.keys->on_paste = [&] {
        std::lock_guard lock(pasted_mu);
        pasted = h.shell.fake_clipboard.text;
    };
    auto pasted_text = [&] {
        std::lock_guard lock(pasted_mu);
        return pasted;
    };
    ASSERT_TRUE(h.shell.fake_shortcuts.trigger(accel, platform::shell::ShortcutState::Pressed));
    ASSERT_TRUE(eventually([&] { return s.recording_control.is_recording() && h.audio->last_stream(); })) << h.log();
    auto stream = h.audio->last_stream();
    ASSERT_TRUE(eventually([&] { return stream->playing; }));
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> loud(-0.6f, 0.6f);
    for (int chunk = 0; chunk < 75; ++chunk) {  // 1.5 s at 48 kHz: quiet, loud, quiet
        std::vector<float> buf(960, 0.0f);
        if (chunk >= 15 && chunk < 60)
            for (auto & x : buf) x = loud(rng);
        platform::audio::FakeAudioHost::deliver(*stream, std::span<const float>(buf));
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(h.shell.fake_shortcuts.trigger(accel, platform::shell::ShortcutState::Released));
    ASSERT_TRUE(eventually([&] { return pasted_text().has_value(); }, quorvel::test::kModelLoadLimit)) << h.log();
    EXPECT_EQ(h.keys->events(), (std::vector<std::string>{"paste"}));
    EXPECT_EQ(pasted_text(), "改写后的句子");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].request_line, "POST /v1/chat/completions HTTP/1.1");
    // The text before the punctuation mode, with the template's prompt and the provider's model.
    const auto body = json::parse(server.requests()[0].body);
    EXPECT_EQ(body.at("model"), "local-model");
    ASSERT_EQ(body.at("messages").size(), 2u) << body.dump();
    EXPECT_EQ(body.at("messages")[0].at("content"), "改写得更正式");
    // The stand-in recogniser hears 你/好/世/界 in loud sound; the punctuation mode (remove the
    // trailing mark) applies only to the plain transcript. It goes as data, in the wrapper.
    const auto said = body.at("messages")[1].at("content").get<std::string>();
    EXPECT_NE(said.find("世界"), std::string::npos) << said;
    EXPECT_TRUE(said.ends_with("。\n</dictation>")) << said;
}

}  // namespace
}  // namespace quorvel::app::testing
