// The template commands with a fake shortcut registry: checks before the database changes,
// registrations after it, the input monitor's refresh last; and the plug-in callback that starts the
// template's recording in either mode.
#include <gtest/gtest.h>

#include <thread>

#include "ai_support.h"
#include "settings/settings_store.h"
#include "prompt_template/template_commands.h"
#include "runtime/runtime.h"
#include "template_fakes.h"

namespace ai_test {
namespace {

using namespace quorvel::prompt_template;
using nlohmann::json;
using quorvel::platform::shell::ShortcutState;
using Events = std::vector<std::string>;

// Real commands, service, database and settings run here, while fakes stand in for the shortcut
// registry and the recording session. The fakes and the refresh hook write to one journal, so a
// test can compare side effects together with their order. Each test builds its own Rig, sends
// JSON through `call`, then compares the answer with what `journal.take()` drains. Since draining
// empties the journal, a test has to discard its setup events before the step it measures.
struct Rig {
    // The database is opened in the body, after the member initialisers have run, so `templates`
    // is built on a `db` that is not open yet. A failed open is recorded without ending the test.
    explicit Rig(fs::path d) : dir(std::move(d)), logs(dir) { EXPECT_TRUE(db.init_database(dir / "data" / "quorvel.db")); }
    fs::path dir;
    Logs logs;
    // Declared ahead of `registry` and `session`, which take it when they are built. Members are
    // destroyed in reverse order, so it also outlives them.
    Journal journal;
    FakeShortcutRegistry registry{journal};
    FakeRecording session{journal};
    // Read through a lambda at check time, so a test can flip it between two calls on the same
    // Rig.
    bool input_access = true;
    std::string hotkey_in_force = "Alt+ArrowLeft";
    quorvel::runtime::Runtime rt{{.io_threads = 2, .blocking_threads = 2}};
    quorvel::settings::SettingsStore settings{quorvel::paths::DataDir(dir / "data")};
    quorvel::database::AppDatabase db;
    PromptTemplateService templates{db};
    quorvel::hotkey::HotkeyPressState press;
    TemplateShortcutHandlers handlers{TemplateHandlerDeps{.press_state = press, .recording = session.control()}};
    // The lambdas here and in `commands` capture `this`, so a Rig has to stay where it was built;
    // a copy or move would leave them pointing at the old object.
    TemplateShortcuts shortcuts{TemplateShortcutDeps{.runtime = rt,
                                                     .shortcuts = registry,
                                                     .settings = settings,
                                                     .recording_hotkey = [this] { return hotkey_in_force; },
                                                     .templates = templates,
                                                     .handlers = handlers,
                                                     .input_access_granted = [this] { return input_access; }}};
    TemplateCommands commands{TemplateCommandDeps{.runtime = rt,
                                                  .templates = templates,
                                                  .shortcuts = shortcuts,
                                                  .refresh_internal_hooks = [this]() -> std::expected<void, std::string> {
                                                      journal.add("refresh");
                                                      return {};
                                                  }}};
    // Must stay below `commands`, because its initialiser calls `commands.specs()`.
    std::map<std::string, quorvel::ipc::CommandSpec> rows = [this] {
        std::map<std::string, quorvel::ipc::CommandSpec> m;
        // `emplace` receives references and the pair builds its key first, so the name is read
        // before the spec is moved from. On a duplicate name the first spec is kept.
        for (auto & r : commands.specs()) m.emplace(r.name, std::move(r));
        return m;
    }();

    // The answer, or the failure text as "!text".
    json call(const std::string & name, json args) {
        // `at` throws on an unknown command name, so a misspelt one fails the test.
        const auto & row = rows.at(name);
        // An async command is spawned on the runtime and waited for with `get()`, so its handler
        // has finished when `call` returns and tests can read the journal at once. Other commands
        // run on the test's own thread.
        auto r = row.mode == quorvel::ipc::Mode::Async ? rt.spawn(row.async_handler(std::move(args))).get() : row.handler(args);
        // `std::get` throws if the error holds something other than text, so a failure of another
        // kind cannot pass for a message.
        if (!r) return "!" + std::get<std::string>(r.error());
        return *r;
    }
    json create(json req) { return call("create_prompt_template", {{"req", std::move(req)}}); }
    json update(json req) { return call("update_prompt_template", {{"req", std::move(req)}}); }
    // Waits for the journal to reach `n` events (tasks run on the io pool).
    Events wait_for(std::size_t n) {
        Events all;
        // Up to 200 polls of 5 ms, about a second in total. On timeout the events found so far are
        // returned, so the caller's comparison shows what is missing instead of hanging.
        for (int i = 0; i < 200 && all.size() < n; ++i) {
            auto more = journal.take();
            all.insert(all.end(), more.begin(), more.end());
            if (all.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // May hold more than `n` events, since each `take` drains whatever is there; a surplus
        // then fails the caller's equality check.
        return all;
    }
};

json req(std::string name, std::optional<std::string> shortcut) {
    json j = {{"name", std::move(name)}, {"content", "内容"}};
    // Without a value the key is left out, which is not the same as an empty string: an absent
    // shortcut is accepted, an empty one is refused.
    if (shortcut) j["shortcut"] = *shortcut;
    return j;
}

TEST(TemplateCommands, CreateChecksFirstThenStoresRegistersAndRefreshes) {
    Rig r(test_dir());
    struct Case {
        std::string what;
        json request;
        std::string answer_or_error;  // stored shortcut, "-" for none, or "!error"
        Events events;
        bool access = true;
    };
    // The rows share one Rig, so their order matters. The first stores shift+control+KeyK, and the
    // later "control+shift+k" is refused because both spellings normalise to that text.
    const Case cases[] = {
        {"accepted form normalised", req("甲", "Ctrl+Shift+K"), "shift+control+KeyK", {"register shift+control+KeyK", "refresh"}},
        {"empty shortcut", req("乙", ""), "!快捷键不能为空", {}},
        {"the recording hotkey", req("乙", "alt+left"), "!快捷键 alt+ArrowLeft 已被录音快捷键占用", {}},
        {"single Ctrl", req("乙", "Ctrl"), "!" + quorvel::hotkey::single_modifier_unsupported_message(quorvel::hotkey::SingleModifier::Ctrl), {}},
        {"right Alt without input access", req("乙", "RightAlt"), "!" + std::string(quorvel::hotkey::kInputAccessRequiredMessage), {}, false},
        {"right Alt: the monitor's", req("乙", "RightAlt"), "AltRight", {"refresh"}},
        {"taken by a template", req("丙", "control+shift+k"), "!快捷键 shift+control+KeyK 已被占用", {}},
        {"no shortcut", req("丁", std::nullopt), "-", {"refresh"}},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        r.input_access = c.access;
        const auto count_before = r.templates.list_all().value().size();
        auto answer = r.create(c.request);
        if (c.answer_or_error.starts_with("!")) {
            EXPECT_EQ(answer, c.answer_or_error);
            // A refused request must leave the number of stored templates as it was; the empty
            // event list in its row shows that no registration or refresh ran either.
            EXPECT_EQ(r.templates.list_all().value().size(), count_before);
        } else {
            ASSERT_TRUE(answer.is_object()) << answer;
            // `value` falls back to "-" when the key is absent, which is how the row without a
            // shortcut is matched.
            EXPECT_EQ(answer.value("shortcut", "-"), c.answer_or_error);
            // The request carries no timeout, so 5000 is the default filled in on the way to the
            // store.
            EXPECT_EQ(answer["timeout_ms"], 5000);
            EXPECT_EQ(answer["is_builtin"], false);
        }
        EXPECT_EQ(r.journal.take(), c.events);
    }
    // A registration the plug-in refuses is only a warning: the template is stored all the same.
    r.registry.refused.push_back(quorvel::hotkey::parse_hotkey("alt+KeyQ").value());
    auto refused = r.create(req("戊", "Alt+Q"));
    EXPECT_EQ(refused["shortcut"], "alt+KeyQ");
    // The refused registration leaves no "register" entry, yet the refresh still runs after it.
    EXPECT_EQ(r.journal.take(), Events{"refresh"});
    // The prefix appears twice because the command's warning wraps an error text that begins with
    // the same words.
    EXPECT_NE(r.logs.all().find("WARN [模板命令] 注册快捷键失败: 注册快捷键失败: 被其他程序占用"), std::string::npos);
}

// The stored recording hotkey could not be registered at start-up, which fell back to the default:
// the default is the one a template cannot take, and the stored one is free.
TEST(TemplateCommands, TheClashCheckUsesTheRecordingHotkeyInForce) {
    Rig r(test_dir());
    // Makes the stored hotkey differ from the one in force, so the checks below can tell which of
    // the two is consulted.
    ASSERT_TRUE(r.settings.update_ui_settings([](quorvel::settings::UiSettings & s) { s.recording_hotkey = "ctrl+shift+KeyJ"; }));
    r.hotkey_in_force = "alt+ArrowLeft";
    EXPECT_EQ(r.call("validate_prompt_shortcut", {{"shortcut", "Alt+Left"}}), false);
    EXPECT_EQ(r.call("validate_prompt_shortcut", {{"shortcut", "Ctrl+Shift+J"}}), true);
    EXPECT_EQ(r.create(req("甲", "alt+left")), "!快捷键 alt+ArrowLeft 已被录音快捷键占用");
    EXPECT_EQ(r.create(req("乙", "ctrl+shift+j"))["shortcut"], "shift+control+KeyJ");
}

TEST(TemplateCommands, UpdateAndDeleteMoveRegistrationsOnlyAfterTheDatabase) {
    Rig r(test_dir());
    // If the create failed, the answer would be a string, and indexing it by key throws, so the
    // test cannot go on with a bad id.
    const std::string k = r.create(req("甲", "ctrl+shift+k"))["id"];
    const std::string alt = r.create(req("乙", "LeftAlt"))["id"];
    r.journal.take();
    auto with_id = [](json j, const std::string & id) {
        j["id"] = id;
        return j;
    };

    // Same shortcut: nothing moves, the monitor refreshes.
    EXPECT_EQ(r.update(with_id(req("甲二", "Control+Shift+KeyK"), k))["name"], "甲二");
    // The request spelt the keys as "Control+Shift+KeyK", yet nothing moved: old and new shortcuts
    // are compared in normalised form.
    EXPECT_EQ(r.journal.take(), Events{"refresh"});
    // A new shortcut: the old one goes first.
    EXPECT_EQ(r.update(with_id(req("甲", "alt+b"), k))["shortcut"], "alt+KeyB");
    EXPECT_EQ(r.journal.take(), (Events{"unregister shift+control+KeyK", "register alt+KeyB", "refresh"}));
    // Removed: the answer has no "shortcut" key.
    auto removed = r.update(with_id(req("甲", std::nullopt), k));
    EXPECT_FALSE(removed.contains("shortcut"));
    EXPECT_EQ(r.journal.take(), (Events{"unregister alt+KeyB", "refresh"}));
    // Unknown id, or a refused check: nothing changes.
    EXPECT_EQ(r.update(with_id(req("x", "alt+t"), "nope")), "!模板 nope 不存在");
    EXPECT_EQ(r.update(with_id(req("x", "ctrl"), k)).get<std::string>().front(), '!');
    // Covers both refused updates above: neither may touch the registry or trigger a refresh.
    EXPECT_TRUE(r.journal.take().empty());
    // Gives the template a shortcut again, so that deleting it below has something to unregister.
    EXPECT_EQ(r.update(with_id(req("x", "alt+t"), k))["shortcut"], "alt+KeyT");
    r.journal.take();

    // Deleting the Alt-key template needs no plug-in call; the accelerator one unregisters first.
    EXPECT_EQ(r.call("delete_prompt_template", {{"id", alt}}), nullptr);
    EXPECT_EQ(r.journal.take(), Events{"refresh"});
    EXPECT_EQ(r.call("delete_prompt_template", {{"id", k}}), nullptr);
    EXPECT_EQ(r.journal.take(), (Events{"unregister alt+KeyT", "refresh"}));
    EXPECT_EQ(r.call("delete_prompt_template", {{"id", k}}), "!模板 " + k + " 不存在");
    EXPECT_TRUE(r.journal.take().empty());
    EXPECT_TRUE(r.templates.list_all().value().empty());

    // Requests that cannot be read never reach the store.
    EXPECT_EQ(r.call("create_prompt_template", json::object()), "!command create_prompt_template missing required key req");
    EXPECT_TRUE(r.create({{"name", "x"}}).get<std::string>().starts_with("!invalid args `req` for command `create_prompt_template`"));
    // An explicit null timeout is refused, although leaving the key out yields the default.
    EXPECT_TRUE(r.create({{"name", "x"}, {"content", "y"}, {"timeout_ms", nullptr}}).get<std::string>().starts_with("!invalid args"));
}

TEST(TemplateCommands, ValidateShortcut) {
    Rig r(test_dir());
    const std::string a = r.create(req("甲", "alt+t"))["id"];
    struct Case {
        std::string shortcut;
        json exclude;
        // Holds either a boolean or failure text: an unusable shortcut answers false, while an
        // empty one makes the command itself fail.
        json expect;
        bool access = true;
    };
    const Case cases[] = {
        {"Alt+T", nullptr, false},           // another template's
        {"Alt+T", a, true},                  // the template's own
        {"alt+KeyU", nullptr, true},
        {"Alt+ArrowLeft", nullptr, false},   // the recording hotkey
        {"Ctrl", nullptr, false},            // unsupported
        {"LeftAlt", nullptr, false, false},  // no input access
        {"LeftAlt", nullptr, true},
        {"", nullptr, "!快捷键不能为空"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.shortcut + " " + c.exclude.dump());
        r.input_access = c.access;
        json args = {{"shortcut", c.shortcut}};
        if (!c.exclude.is_null()) args["excludeId"] = c.exclude;
        EXPECT_EQ(r.call("validate_prompt_shortcut", args), c.expect);
        // Rows with a null exclude are thus sent twice, once without the key and once with null,
        // and must answer the same.
        args["excludeId"] = c.exclude;  // null behaves as absent
        EXPECT_EQ(r.call("validate_prompt_shortcut", args), c.expect);
    }
}

TEST(TemplateCommands, StartupRegistrationReplacesTheEarlierSet) {
    Rig r(test_dir());
    // Stored through the service rather than the commands, so no shortcut is registered before the
    // start-up call.
    ASSERT_TRUE(r.templates.create(CreateTemplateRequest{"甲", "c", "alt+KeyT", {}, {}, 5000}));
    ASSERT_TRUE(r.templates.create(CreateTemplateRequest{"乙", "c", "AltRight", {}, {}, 5000}));
    ASSERT_TRUE(r.templates.create(CreateTemplateRequest{"丙", "c", "alt+KeyQ", {}, {}, 5000}));
    r.registry.refused.push_back(quorvel::hotkey::parse_hotkey("alt+KeyQ").value());
    ASSERT_TRUE(r.shortcuts.register_template_shortcuts());
    EXPECT_EQ(r.journal.take(), Events{"register alt+KeyT"});
    // AltRight counts as registered although it makes no plug-in call, and the refused alt+KeyQ
    // does not: of three templates, two count.
    EXPECT_TRUE(r.logs.has("INFO [模板快捷键] 已注册 2 个模板快捷键"));
    EXPECT_NE(r.logs.all().find("WARN [模板快捷键] 注册模板 丙 的快捷键 alt+KeyQ 失败: 注册快捷键失败: 被其他程序占用"), std::string::npos);
    // Again: what was registered before goes first, and nothing else of the plug-in's is touched.
    ASSERT_TRUE(r.registry.register_shortcut(quorvel::hotkey::parse_hotkey("super+KeyJ").value(), [](ShortcutState) {}));
    // Drops the entry for super+KeyJ, which was registered directly and belongs to no template.
    r.journal.take();
    ASSERT_TRUE(r.shortcuts.register_template_shortcuts());
    // alt+KeyQ is not unregistered, since its registration never succeeded.
    EXPECT_EQ(r.journal.take(), (Events{"unregister alt+KeyT", "register alt+KeyT"}));
    EXPECT_TRUE(r.registry.is_registered("super+KeyJ"));
}

TEST(TemplateCommands, PluginCallbackRunsTheTemplateRecordingInTheStoredMode) {
    Rig r(test_dir());
    const std::string id = r.create(req("甲", "alt+t"))["id"];
    // Creating the template registered its callback; those events are dropped so that the waits
    // below see recording events alone.
    r.journal.take();

    // Hold mode (the default): press starts, release stops, both bound to the template.
    ASSERT_TRUE(r.registry.press("alt+KeyT", ShortcutState::Pressed));
    // The event pairs the template's id with the shortcut. It has to be waited for, because the
    // callback's work runs on the runtime and may finish after `press` returns.
    EXPECT_EQ(r.wait_for(1), Events{"start " + id + "/alt+KeyT"});
    ASSERT_TRUE(r.registry.press("alt+KeyT", ShortcutState::Released));
    EXPECT_EQ(r.wait_for(1), Events{"stop " + id + "/alt+KeyT"});

    // Toggle mode is read at the next event: a release does nothing, each press toggles.
    ASSERT_TRUE(r.settings.update_ui_settings([](auto & s) { s.hold_to_record = false; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(120));  // past the press interval
    ASSERT_TRUE(r.registry.press("alt+KeyT", ShortcutState::Pressed));
    EXPECT_EQ(r.wait_for(1), Events{"start " + id + "/alt+KeyT"});
    ASSERT_TRUE(r.registry.press("alt+KeyT", ShortcutState::Released));
    // Also leaves time for an unwanted reaction to the release to reach the journal, where it
    // would break the next comparison.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    ASSERT_TRUE(r.registry.press("alt+KeyT", ShortcutState::Pressed));
    // The same kind of press now gives "stop" because the previous one left a recording running.
    EXPECT_EQ(r.wait_for(1), Events{"stop " + id + "/alt+KeyT"});
    EXPECT_TRUE(r.journal.take().empty());
}

}  // namespace
}  // namespace ai_test
