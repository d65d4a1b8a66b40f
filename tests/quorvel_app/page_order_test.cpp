// Member order all the way to a real page: the dictionary commands behind the dispatcher, the GTK
// shell's bridge and a WebKit page on a private X server. The page lists the rules in the file's
// order (旧 before 新, which byte order would swap) and sees event members as they were built.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/dispatch.h"
#include "logging/log.h"
#include "platform/shell/gtk/gtk_shell.h"
#include "replace_dict/dict_command.h"
#include "../platform_shell/x_session.h"
#include "main_loop_wait.h"
#include "test_scratch.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quorvel;

using quorvel::test::pump_until;

namespace {

// Serves a small page from memory to a real GTK shell and checks the order in which object members
// arrive there. The page's script calls the dictionary commands through the bridge and writes the
// keys it sees into two paragraphs, which both start as "waiting". The test reads them back with
// `eval`, polling until the text changes. Commands travel from the page through the shell's
// handler to the Dispatcher and its command table; the event goes straight from the shell to the
// page.
constexpr std::string_view kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><script type="module" src="/main.js"></script></head>
<body><p id="rules">waiting</p><p id="event">waiting</p></body></html>)";

// `ready` is set only once the listener is registered, so an event sent after that has a receiver.
// `showRules` fills the `rules` paragraph last: when that text has changed, `importedText` is
// already there.
constexpr std::string_view kMain = R"(
const q = window.__QUORVEL__;
q.listen('order-probe', (e) => {
  document.getElementById('event').textContent = Object.keys(e.payload).join(',');
}).then(() => { window.ready = true; });
window.showRules = async (path) => {
  const imported = await q.invoke('import_replace_dict', { filePath: path });
  const config = await q.invoke('get_postprocess_config');
  window.importedText = JSON.stringify(imported);
  document.getElementById('rules').textContent =
    Object.keys(imported.config.replace_map).join(',') + '|' + Object.keys(config.replace_map).join(',');
};
)";

// Only a view of the literal's bytes, which live as long as the program; nothing is copied.
const unsigned char * bytes(std::string_view s) { return reinterpret_cast<const unsigned char *>(s.data()); }

const platform::shell::EmbeddedAsset kAssets[] = {
    {"/index.html", bytes(kIndex), kIndex.size(), false},
    {"/main.js", bytes(kMain), kMain.size(), false},
};

// Runs the expression in the page and pumps the main loop until the callback has filled `out`. A
// timeout or a script error gives null. The answer arrives as JSON text, so parsing takes off one
// layer of encoding: a page string comes back as a plain string.
json eval(platform::shell::GtkShell & s, const std::string & label, const std::string & expr) {
    std::optional<platform::shell::Result<std::string>> out;
    s.eval_js(label, expr, [&](platform::shell::Result<std::string> r) { out = std::move(r); });
    if (!pump_until([&] { return out.has_value(); }) || !*out) return nullptr;
    return json::parse(**out, nullptr, false);
}

TEST(PageOrder, DictionaryRulesAndEventMembersReachThePageInTheirOrder) {
    // The X server has to be up before the shell is created, since GTK needs a display to open.
    test::XSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    const auto dir = quorvel::test::scratch_dir("page-order");
    fs::create_directories(dir / "data");
    logging::init({.dir = dir, .to_stdout = false});
    // The store starts with 旧 and the import brings 新. In UTF-8 they are E6 97 A7 and E6 96 B0, so
    // sorting by bytes would put 新 first and the two orders can be told apart.
    std::ofstream(dir / "data" / "postprocess.json") << R"({"replace_map":{"旧":"old"}})";
    std::ofstream(dir / "in.json") << R"({"replace_map":{"新":"x"}})";

    platform::shell::GtkShellConfig config;
    config.app_id = "QuorvelPageOrderTest";
    config.assets = std::make_shared<platform::shell::EmbeddedAssets>(kAssets);
    auto made = platform::shell::GtkShell::create(config);
    ASSERT_TRUE(made) << made.error();
    auto & gtk = **made;

    runtime::Runtime rt{{.io_threads = 1, .blocking_threads = 1}};
    replace_dict::ReplaceDictRuntimeStore store;
    // The lambda keeps its own copy of the folder path and resolves each name inside it.
    auto resolve = [d = dir / "data"](std::string_view name) -> std::expected<fs::path, std::string> { return d / name; };
    auto table = app::CommandTable::build(replace_dict::replace_dict_command_specs(store, resolve, rt));
    ASSERT_TRUE(table) << table.error();
    app::Dispatcher dispatcher(std::move(*table), gtk.main_thread(), rt);
    gtk.set_command_handler([&dispatcher](platform::shell::IpcCall call) { return dispatcher.dispatch_command(std::move(call)); });

    platform::shell::WindowOptions o;
    o.label = "settings";
    o.title = "settings";
    ASSERT_TRUE(gtk.windows().create(o));
    // The page loads while the loop is pumped; before `ready` is true, `showRules` may not exist
    // yet.
    ASSERT_TRUE(pump_until([&] { return eval(gtk, "settings", "window.ready === true") == json(true); }));

    // `dump()` turns the path into a quoted and escaped script string. The closing `true` makes
    // the expression's value a plain boolean instead of the promise `showRules` returns.
    eval(gtk, "settings", "window.showRules(" + json((dir / "in.json").string()).dump() + "); true");
    ASSERT_TRUE(pump_until([&] { return eval(gtk, "settings", "document.getElementById('rules').textContent") != "waiting"; }));
    // Left of the bar are the keys in the import's answer, right of it those a separate
    // `get_postprocess_config` returns.
    EXPECT_EQ(eval(gtk, "settings", "document.getElementById('rules').textContent"), "旧,新|旧,新");
    // One rule from the seeded file and one imported make `totalCount` 2.
    EXPECT_EQ(eval(gtk, "settings", "window.importedText"),
              R"({"config":{"replace_map":{"旧":"old","新":"x"},"replace_rules":[["旧","old"],["新","x"]]},"importedCount":1,"skippedDuplicateCount":0,"totalCount":2})");

    // Sorted by bytes, `deviceName` would come first; the page must list it last, as built here.
    gtk.emit("order-probe", Json{{"source", "settings"}, {"status", "active"}, {"deviceName", nullptr}});
    ASSERT_TRUE(pump_until([&] { return eval(gtk, "settings", "document.getElementById('event').textContent") != "waiting"; }));
    EXPECT_EQ(eval(gtk, "settings", "document.getElementById('event').textContent"), "source,status,deviceName");

    // The handler refers to `dispatcher`, which is destroyed before the shell, so it is taken out
    // first.
    gtk.set_command_handler({});
    logging::shutdown();
}

}  // namespace
