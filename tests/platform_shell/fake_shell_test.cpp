// The fake shell behaves like the real one where core tests rely on it.
#include <gtest/gtest.h>

#include "platform/shell/fake_shell.h"

using namespace quorvel::platform::shell;
using nlohmann::json;

namespace {

// A fresh fake has no handler, so the call fails and the not-found text comes back in `value`, the
// same field that carries a result. A handler that returns false ends in a failed answer too:
// names compare exactly, so "Add" is not "add".
TEST(FakeShell, InvokeGoesThroughTheCommandHandler) {
    FakeShell shell;
    EXPECT_EQ(shell.invoke("anything").get().value, "Command anything not found");
    shell.set_command_handler([](IpcCall call) {
        if (call.name != "add") return false;
        call.reply->resolve(call.args.value("a", 0) + call.args.value("b", 0));
        return true;
    });
    auto ok = shell.invoke("add", {{"a", 2}, {"b", 3}}).get();
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.value, 5);
    EXPECT_FALSE(shell.invoke("Add").get().ok);
}

TEST(FakeShell, WindowsFocusRulesAndCloseAsHide) {
    FakeShell shell;
    WindowOptions o;
    o.label = "widget";
    o.focusable = false;
    ASSERT_TRUE(shell.windows().create(o));
    EXPECT_FALSE(shell.windows().create(o));
    // The comparison also needs a value: an error for an unknown label would not equal false.
    EXPECT_EQ(shell.windows().is_focused("widget"), false);
    EXPECT_FALSE(shell.windows().focus("widget"));
    EXPECT_FALSE(shell.windows().show("settings"));
    // Returning true tells the shell that the close was dealt with, so the window ends up hidden
    // but still exists.
    ASSERT_TRUE(shell.windows().on_close_requested("widget", [&] { return shell.windows().hide("widget").has_value(); }));
    EXPECT_TRUE(shell.fake_windows.request_close("widget"));
    EXPECT_EQ(shell.windows().is_visible("widget"), false);
    EXPECT_TRUE(shell.windows().exists("widget"));
}

TEST(FakeShell, EventsShortcutsAndMainThread) {
    FakeShell shell;
    // The shell lives on the stack, so the shared pointer gets a deleter that does nothing.
    quorvel::events::Events events(std::shared_ptr<quorvel::events::EventSink>(&shell, [](auto *) {}));
    shell.emit_to("widget", "global-shortcut-pressed", json::object());
    shell.emit("stats-updated", 1);
    ASSERT_EQ(shell.emitted().size(), 2u);
    EXPECT_EQ(shell.emitted("global-shortcut-pressed")[0].target, "widget");

    auto accel = *read_accelerator("Alt+ArrowLeft", AcceleratorUse::StoredHotkey);
    std::vector<ShortcutState> seen;
    ASSERT_TRUE(shell.global_shortcuts().register_shortcut(accel, [&](ShortcutState s) { seen.push_back(s); }));
    // The refused second registration must not replace the first callback, which still records
    // both triggers below.
    EXPECT_FALSE(shell.global_shortcuts().register_shortcut(accel, [](ShortcutState) {}));
    shell.fake_shortcuts.trigger(accel, ShortcutState::Pressed);
    shell.fake_shortcuts.trigger(accel, ShortcutState::Released);
    EXPECT_EQ(seen, (std::vector{ShortcutState::Pressed, ShortcutState::Released}));

    int ran = 0;
    shell.main_thread().post([&] { ++ran; });
    EXPECT_EQ(ran, 0);  // never inline
    // The return value is the number of tasks run.
    EXPECT_EQ(shell.fake_main.run_pending(), 1u);
    EXPECT_EQ(ran, 1);
}

}  // namespace
