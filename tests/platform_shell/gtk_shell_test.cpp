// The GTK shell on a private X server: pages, IPC, events, channels, the origin check, external
// links, global shortcuts, clipboard and a window that must not take the focus.
#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "logging/log.h"
#include "platform/shell/fake_shell.h"
#include "platform/shell/gtk/gtk_shell.h"
#include "platform/system/descriptors.h"
#include "x_session.h"
#include "main_loop_wait.h"
#include "test_scratch.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quorvel::platform::shell;
using quorvel::test::run_program;

using quorvel::test::pump_for;
using quorvel::test::pump_until;

namespace {

// The page is built for the tests. The inline script is a probe: it must stay inline so that a
// missing `inlineRan` shows that the policy refused it. The link's `&amp;` and `%20` check that
// the opener receives the decoded `&` with the escape left as it was.
constexpr std::string_view kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><link rel="stylesheet" href="/style.css">
<script type="module" src="/main.js"></script><script>window.inlineRan = true;</script></head>
<body><h1>Quorvel 外壳</h1><p id="out">waiting</p><p id="events">[]</p>
<a id="ext" href="https://example.com/path?q=1&amp;r=two%20words">external link</a></body></html>)";

// The background colour #e8f0ff is what the first test reads back as rgb(232, 240, 255), so change
// both together.
constexpr std::string_view kStyle = "body{font:20px sans-serif;background:#e8f0ff;color:#123}#out{color:#070;font-size:28px}";

// `window.listening` turns true once the 'ping' subscription has settled, and `open_window` waits
// for it, so an event emitted after that call cannot be missed. Each page also calls 'echo' as it
// starts, which adds to `echo_calls_`. `window.results` is an empty object the tests fill under
// keys of their own.
constexpr std::string_view kMain = R"(
const q = window.__QUORVEL__;
window.events = [];
window.results = {};
q.listen('ping', (e) => {
  window.events.push(e.payload);
  document.getElementById('events').textContent = JSON.stringify(window.events);
}).then(() => { window.listening = true; });
q.invoke('echo', { text: '你好', n: 41 }).then(
  (r) => { document.getElementById('out').textContent = 'result: ' + r.text + ' ' + r.n; },
  (e) => { document.getElementById('out').textContent = 'error: ' + JSON.stringify(e); });
)";

// The cast copies nothing: the pointer refers to the string literal, which lives as long as the
// program.
const unsigned char * bytes(std::string_view s) { return reinterpret_cast<const unsigned char *>(s.data()); }

const EmbeddedAsset kAssets[] = {
    {"/index.html", bytes(kIndex), kIndex.size(), false},
    {"/style.css", bytes(kStyle), kStyle.size(), false},
    {"/main.js", bytes(kMain), kMain.size(), false},
};

// The directory is made on the first call and kept in a static, so the log, the opener stub and
// the files the tests write share one place.
fs::path tmp_dir() {
    static const fs::path dir = [] {
        return quorvel::test::scratch_dir("shell");
    }();
    return dir;
}

// A file that does not exist reads as an empty string. The link test depends on this: it removes
// the opener's log and then polls until a newline appears.
std::string read_file(const fs::path & p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The whole suite shares one X session and one shell, built before the first test and torn down
// after the last. Windows a test leaves open stay open for the next ones, so each test uses labels
// of its own, and anything set on the shell, such as the plug-in authority, has to be put back by
// the test that set it.
class GtkShellTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        session_ = new quorvel::test::XSession();
        // Returning early leaves `shell_` null; `SetUp` then fails every test with the session's
        // own error text.
        if (!session_->ok()) return;
        quorvel::logging::Config log_config;
        log_config.dir = tmp_dir();
        log_config.file_name = "shell.log";
        quorvel::logging::init(log_config);
        // The recording stand-in for xdg-open: one line with the argument count, then each argument.
        opener_log_ = tmp_dir() / "opened.txt";
        const auto stub = tmp_dir() / "fake-xdg-open";
        // The temporary stream is closed at the end of this statement, before the file is made
        // executable. The shell's printf repeats its format for every argument, so a single link
        // is logged as "1", a newline, the link and another newline, while a link split in two
        // would start with "2".
        std::ofstream(stub) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" << opener_log_.string() << "'\n";
        fs::permissions(stub, fs::perms::owner_all);
        GtkShellConfig config;
        config.app_id = "QuorvelShellTest";
        config.version = "1.6.2";
        config.assets = std::make_shared<EmbeddedAssets>(kAssets);
        config.opener_program = stub.string();
        // The dialogs are shared between the shell and the suite, so a test can queue answers and
        // read the recorded requests.
        dialogs_ = std::make_shared<FakeDialogs>();
        config.dialogs = dialogs_;
        // A failed assertion here leaves `shell_` null, which `SetUp` checks. On success the
        // pointer is released from its owner and `TearDownTestSuite` must delete it.
        auto shell = GtkShell::create(config);
        ASSERT_TRUE(shell) << shell.error();
        shell_ = shell->release();
        // Returning true means the command was recognised, even when its answer is a rejection or
        // comes later. Returning false makes the shell answer that the command was not found.
        shell_->set_command_handler([](IpcCall call) {
            if (call.name == "echo") {
                ++echo_calls_;
                // Adding one shows that the value really went through the handler: the page sends
                // 41 and must display 42.
                call.reply->resolve({{"text", call.args.value("text", "")}, {"n", call.args.value("n", 0) + 1}});
                return true;
            }
            if (call.name == "fail") {
                call.reply->reject({{"code", 3001}, {"errorKey", "error.validation.failed"}, {"message", "参数无效"}});
                return true;
            }
            if (call.name == "later") {  // answered from another thread, after the dispatch returned
                // The thread holds its own shared reference to the reply, so the reply outlives
                // the call it came from.
                std::thread([reply = call.reply] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    reply->resolve("late");
                    reply->resolve("twice");  // ignored
                }).detach();
                return true;
            }
            if (call.name == "slow") {  // answered by the test itself
                slow_replies_.push_back(call.reply);
                return true;
            }
            if (call.name == "stream") {
                // An argument that is not a channel is rejected but still returns true, because
                // the command itself exists.
                auto channel = call.channel("onEvent");
                if (!channel) {
                    call.reply->reject("onEvent is not a channel");
                    return true;
                }
                // The sending thread runs on after the command is answered, so the null reply does
                // not mark the end of the stream. Closing the channel does, which is why the page
                // collects its result in `onclose`.
                std::thread([channel] {
                    for (int i = 0; i < 1000; ++i) channel->send(i);
                    channel->close();
                }).detach();
                call.reply->resolve(nullptr);
                return true;
            }
            return false;
        });
    }
    // The shell goes before the X session because its windows live on that display.
    static void TearDownTestSuite() {
        delete shell_;
        shell_ = nullptr;
        dialogs_.reset();
        slow_replies_.clear();
        delete session_;
        session_ = nullptr;
    }
    // These are fatal assertions, so a test body is not run without a session and a shell.
    void SetUp() override {
        ASSERT_TRUE(session_ && session_->ok()) << (session_ ? session_->error() : "no session");
        ASSERT_NE(shell_, nullptr);
    }


    // Evaluates an expression in a page and returns its value as JSON (null on failure).
    static json eval(const std::string & label, const std::string & expr) {
        // The script's result arrives through the main loop, so the loop is pumped until the
        // callback has filled `out`. Text that is not valid JSON gives a discarded value instead
        // of an exception, and that compares unequal to whatever a test expects.
        std::optional<Result<std::string>> out;
        shell_->eval_js(label, expr, [&](Result<std::string> r) { out = std::move(r); });
        if (!pump_until([&] { return out.has_value(); }) || !*out) return nullptr;
        return json::parse(**out, nullptr, false);
    }
    // The expression must give exactly `true`; a merely truthy value such as a number never
    // matches. A failed evaluation reads as null and simply leads to another try, so this can be
    // used while a page is still loading.
    static bool wait_js(const std::string & label, const std::string & expr, int timeout_ms = quorvel::test::kHangMs) {
        return pump_until([&] { return eval(label, expr) == json(true); }, timeout_ms);
    }

    // Runs a program while the loop keeps serving (xclip reads the clipboard we own).
    static quorvel::test::RunResult run_pumping(std::vector<std::string> argv, std::string input = {}, bool capture = true) {
        // The program runs on a worker thread because it may need this process to answer, for
        // instance when xclip asks for a clipboard owned here; waiting without pumping would leave
        // both sides stuck. The lambda borrows the arguments by reference, which holds because
        // `get` returns after the worker has finished.
        auto fut = std::async(std::launch::async, [&] { return run_program(argv, input, capture); });
        pump_until([&] { return fut.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; });
        return fut.get();
    }

    // Goes on once the page has subscribed to 'ping', not merely once the window exists. An empty
    // title is replaced by the label.
    static void open_window(const std::string & label, WindowOptions o = {}) {
        o.label = label;
        if (o.title.empty()) o.title = label;
        ASSERT_TRUE(shell_->windows().create(o));
        ASSERT_TRUE(wait_js(label, "window.listening === true")) << "page of " << label << " did not start";
    }

    static quorvel::test::XSession * session_;
    static GtkShell * shell_;
    static fs::path opener_log_;
    // Counts over the whole suite, including the call each app page makes on start, so a test
    // compares it with an earlier reading and not with a fixed number.
    static std::atomic<int> echo_calls_;
    static std::shared_ptr<FakeDialogs> dialogs_;
    // Replies to 'slow' wait here until a test resolves them. A test that uses them clears the
    // list first, because it indexes from zero.
    static std::vector<std::shared_ptr<Reply>> slow_replies_;
};

quorvel::test::XSession * GtkShellTest::session_ = nullptr;
GtkShell * GtkShellTest::shell_ = nullptr;
fs::path GtkShellTest::opener_log_;
std::atomic<int> GtkShellTest::echo_calls_{0};
std::shared_ptr<FakeDialogs> GtkShellTest::dialogs_;
std::vector<std::shared_ptr<Reply>> GtkShellTest::slow_replies_;

TEST_F(GtkShellTest, PageInvokesCommandAndShowsResult) {
    WindowOptions o;
    o.size = {520, 300};
    o.position = Position{40, 40};
    open_window("main", o);
    // The text proves the whole round trip: the non-ASCII string comes back intact and 41 became
    // 42.
    ASSERT_TRUE(wait_js("main", "document.getElementById('out').textContent === 'result: 你好 42'"))
        << eval("main", "document.getElementById('out').textContent");
    // The stylesheet and the module script came from the embedded table with their types; the
    // page's inline script was refused by its content-security policy.
    EXPECT_EQ(eval("main", "getComputedStyle(document.body).backgroundColor"), "rgb(232, 240, 255)");
    EXPECT_EQ(eval("main", "window.inlineRan === undefined"), json(true));
    // Gives the window time to be painted before the screen is captured.
    pump_for(300);
    const auto shot = fs::path(QUORVEL_TEST_TMP) / "shell-invoke.png";
    // An earlier run's picture must go, or the size check could pass on it.
    fs::remove(shot);
    ASSERT_EQ(run_pumping({"import", "-window", "root", shot.string()}).code, 0);
    EXPECT_GT(fs::file_size(shot), 1000u);
}

TEST_F(GtkShellTest, InvokeAnswersOnceWithValueOrError) {
    open_window("calls");
    // `eval` returns as soon as the expression gives `true`, long before the promises settle, so
    // each outcome is stored in `window.results` under its own key, as `ok` or `err`, and
    // collected afterwards.
    eval("calls", R"((() => {
        const q = window.__QUORVEL__;
        const keep = (k, p) => p.then((v) => { window.results[k] = { ok: v }; }, (e) => { window.results[k] = { err: e }; });
        keep('later', q.invoke('later'));
        keep('fail', q.invoke('fail', {}));
        keep('unknown', q.invoke('Echo', {}));
        keep('trailing', q.invoke('echo ', {}));
        keep('badArgs', q.invoke('echo', [1, 2]));
        keep('acl', q.invoke('plugin:window|minimize', {}));
        keep('version', q.invoke('plugin:app|version', {}));
        return true; })())");
    // Seven calls were made and each stores a key whether it resolves or rejects, so seven keys
    // mean that every call was answered.
    ASSERT_TRUE(wait_js("calls", "Object.keys(window.results).length === 7"));
    const auto r = eval("calls", "window.results");
    // The handler resolves this reply twice; "late" must win and "twice" must leave no trace.
    EXPECT_EQ(r["later"], json({{"ok", "late"}}));
    EXPECT_EQ(r["fail"]["err"]["code"], 3001);
    EXPECT_EQ(r["fail"]["err"]["errorKey"], "error.validation.failed");
    EXPECT_EQ(r["unknown"], json({{"err", "Command Echo not found"}}));
    // The name is neither trimmed nor case-folded: "echo " keeps its trailing space, hence the two
    // spaces in the message.
    EXPECT_EQ(r["trailing"], json({{"err", "Command echo  not found"}}));
    EXPECT_TRUE(r["badArgs"]["err"].is_string());
    EXPECT_EQ(r["version"], json({{"ok", "1.6.2"}}));
    EXPECT_TRUE(r["acl"].contains("ok"));  // no authority set: every plug-in call passes

    // The authority is asked with the full plug-in call name, and false refuses the call. The same
    // minimize call that passed above must now fail.
    shell_->set_plugin_authority([](std::string_view call, std::string_view) { return call != "plugin:window|minimize"; });
    eval("calls", "window.__QUORVEL__.invoke('plugin:window|minimize', {}).catch((e) => { window.results.acl2 = e; }); true");
    ASSERT_TRUE(wait_js("calls", "window.results.acl2 !== undefined"));
    EXPECT_EQ(eval("calls", "window.results.acl2"), "Command plugin:window|minimize not allowed by ACL");
    // The shell is shared, so the refusal must not carry over into later tests.
    shell_->set_plugin_authority(nullptr);
}

TEST_F(GtkShellTest, EventsReachEveryWindowAndEmitToOnlyTheNamedOne) {
    open_window("a");
    open_window("b");
    shell_->emit("ping", 1);
    ASSERT_TRUE(wait_js("a", "window.events.length === 1"));
    ASSERT_TRUE(wait_js("b", "window.events.length === 1"));
    // Waiting for each event to arrive in "b" before sending the next keeps the expected order
    // fixed at 1, 2 and then the page's object.
    shell_->emit_to("b", "ping", 2);
    ASSERT_TRUE(wait_js("b", "window.events.length === 2"));
    // From a page: to one label only.
    eval("a", "window.__QUORVEL__.emitTo('b', 'ping', {from: 'a'}); true");
    ASSERT_TRUE(wait_js("b", "window.events.length === 3"));
    // An event wrongly sent to "a" would need time to show up, so the loop runs a little longer
    // before its list is checked.
    pump_for(200);
    EXPECT_EQ(eval("a", "window.events"), json::array({1}));
    EXPECT_EQ(eval("b", "window.events"), json::parse(R"([1, 2, {"from": "a"}])"));
    // Unlistened handlers hear nothing more.
    eval("a", "window.__QUORVEL__.listen('other', () => {}).then((off) => off()).then(() => { window.off = true; }); true");
    ASSERT_TRUE(wait_js("a", "window.off === true"));
}

TEST_F(GtkShellTest, ChannelDeliversThousandMessagesInOrder) {
    open_window("chan");
    eval("chan", R"((() => {
        const got = [];
        const ch = new window.__QUORVEL__.Channel((m) => got.push(m));
        ch.onclose = () => { window.streamed = got; };
        window.__QUORVEL__.invoke('stream', { onEvent: ch });
        return true; })())");
    // `streamed` is set in `onclose`, so once it is an array the page has seen the close, and a
    // message still missing then is truly lost or out of order.
    ASSERT_TRUE(wait_js("chan", "Array.isArray(window.streamed)"));
    const auto got = eval("chan", "window.streamed");
    ASSERT_EQ(got.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[i], i) << "at " << i;
}

TEST_F(GtkShellTest, PageOfAnotherOriginCannotInvoke) {
    open_window("foreign");
    // The window first shows the app's own page, which calls 'echo' itself, so the baseline is
    // read after that page has started.
    const int before = echo_calls_;
    const auto refused_before = shell_->refused_calls();
    // The address given with the HTML becomes the page's origin. The bridge object exists in this
    // page too, since the script can call `invoke` and get an answer; the refusal therefore has to
    // come from the shell, and the unchanged echo count shows that the command handler was not
    // reached.
    ASSERT_TRUE(shell_->load_html("foreign", R"(<!doctype html><p id="o">x</p><script>
        window.__QUORVEL__.invoke('echo', { text: 'from outside', n: 1 }).then(
          (r) => { window.outcome = { ok: r }; }, (e) => { window.outcome = { err: e }; });
        </script>)", "http://127.0.0.1:9/page.html"));
    ASSERT_TRUE(wait_js("foreign", "window.outcome !== undefined"));
    const auto outcome = eval("foreign", "window.outcome");
    ASSERT_TRUE(outcome.contains("err")) << outcome.dump();
    EXPECT_EQ(echo_calls_, before);
    EXPECT_GT(shell_->refused_calls(), refused_before);
    // The refusal must also leave a line in the log set up for the suite, naming the command, the
    // window and the page's address.
    const auto log = read_file(tmp_dir() / "shell.log");
    EXPECT_NE(log.find("拒绝来自非应用页面的调用 cmd=echo window=foreign url=http://127.0.0.1:9/page.html"), std::string::npos)
        << log;
}

TEST_F(GtkShellTest, ExternalLinksGoToTheOpenerAsOneArgument) {
    open_window("links");
    // The number of windows is kept to show later that `window.open` made no new one.
    const auto windows_before = shell_->windows().labels().size();
    fs::remove(opener_log_);
    eval("links", "document.getElementById('ext').click(); true");
    // The stub appends to its log from another process, so the first newline says that it has
    // begun. The extra pumping then lets the rest arrive, and would also reveal a second, unwanted
    // launch.
    ASSERT_TRUE(pump_until([&] { return read_file(opener_log_).find('\n') != std::string::npos; }));
    pump_for(200);
    EXPECT_EQ(read_file(opener_log_), "1\nhttps://example.com/path?q=1&r=two%20words\n");
    // The app window still shows the app's page.
    EXPECT_EQ(eval("links", "location.href"), "app://localhost/index.html");

    // The log is appended to, so it is removed again; otherwise the first link would satisfy the
    // wait for the second.
    fs::remove(opener_log_);
    eval("links", "window.open('https://example.org/x'); true");
    ASSERT_TRUE(pump_until([&] { return read_file(opener_log_).find('\n') != std::string::npos; }));
    pump_for(200);
    EXPECT_EQ(read_file(opener_log_), "1\nhttps://example.org/x\n");
    EXPECT_EQ(shell_->windows().labels().size(), windows_before);
}

// Any key name other than "Num_Lock" is treated as Caps Lock.
bool lock_on(std::string_view key) {
    auto * keymap = gdk_keymap_get_for_display(gdk_display_get_default());
    return key == "Num_Lock" ? gdk_keymap_get_num_lock_state(keymap) : gdk_keymap_get_caps_lock_state(keymap);
}

// An X key grab matches the exact modifier state, and Num Lock and Caps Lock count as modifiers. A
// grab for Alt+Left alone would therefore fall silent while a lock is on, so the same press and
// release are repeated with no lock, with Num Lock and with Caps Lock.
TEST_F(GtkShellTest, GlobalShortcutReportsPressAndReleaseWhateverTheLockKeys) {
    auto accel = read_accelerator("Alt+ArrowLeft", AcceleratorUse::StoredHotkey);
    ASSERT_TRUE(accel);
    std::vector<ShortcutState> seen;
    ASSERT_TRUE(shell_->global_shortcuts().register_shortcut(*accel, [&](ShortcutState s) { seen.push_back(s); }));
    EXPECT_FALSE(shell_->global_shortcuts().register_shortcut(*accel, [](ShortcutState) {}));
    for (const char * lock : {"", "Num_Lock", "Caps_Lock"}) {
        SCOPED_TRACE(lock);
        seen.clear();
        if (*lock) {
            ASSERT_EQ(run_pumping({"xdotool", "key", lock}).code, 0);
            // The keys that follow must be sent with the lock already in effect, so the test waits
            // until GDK reports it.
            ASSERT_TRUE(pump_until([&] { return lock_on(lock); })) << "lock key did not latch";
        }
        // Key down and key up are sent separately, with a wait after each, so that exactly one
        // event is seen per step and a release reported early would be noticed.
        ASSERT_EQ(run_pumping({"xdotool", "keydown", "alt+Left"}).code, 0);
        ASSERT_TRUE(pump_until([&] { return seen.size() == 1; }));
        ASSERT_EQ(run_pumping({"xdotool", "keyup", "alt+Left"}).code, 0);
        ASSERT_TRUE(pump_until([&] { return seen.size() == 2; }));
        EXPECT_EQ(seen, (std::vector{ShortcutState::Pressed, ShortcutState::Released}));
        if (*lock) {
            // The lock state belongs to the X server and would otherwise change the next pass and
            // later tests that send keys.
            ASSERT_EQ(run_pumping({"xdotool", "key", lock}).code, 0);  // back off
        }
    }
    // Without the modifier the grab does not fire; after unregistering nothing fires.
    seen.clear();
    run_pumping({"xdotool", "key", "Left"});
    // The callback refers to the local `seen`, so the shortcut must be gone before the test
    // returns.
    ASSERT_TRUE(shell_->global_shortcuts().unregister(*accel));
    run_pumping({"xdotool", "key", "alt+Left"});
    pump_for(300);
    EXPECT_TRUE(seen.empty());
}

TEST_F(GtkShellTest, ClipboardTextRoundTripsWithXclip) {
    const std::string text = "剪贴板 round trip ✓";
    ASSERT_TRUE(shell_->clipboard().write_text(text));
    // xclip asks this process for the text, so the loop has to keep running while it waits.
    auto out = run_pumping({"xclip", "-o", "-selection", "clipboard"});
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(out.out, text);

    const std::string other = "from xclip 第二";
    // xclip stays in the background to serve the selection and would keep a captured output pipe
    // open, so its output is not captured.
    ASSERT_EQ(run_pumping({"xclip", "-i", "-selection", "clipboard"}, other, false).code, 0);
    std::optional<Result<std::string>> got;
    // The selection may change hands a moment after xclip's command has returned, so reading is
    // repeated until the new text shows up.
    pump_until([&] {
        got = shell_->clipboard().read_text();
        return *got && **got == other;
    }, 5000);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, other);
}

// What another program copied comes back target by target after the clipboard held something
// else; content past the size limit cannot be kept whole, so it is not saved at all.
TEST_F(GtkShellTest, ClipboardSavesAndRestoresEachTargetTheOwnerOffers) {
    const std::string html = "<p>only <b>HTML</b></p>";
    // xclip serves the selection from the background until another owner takes it.
    ASSERT_EQ(run_pumping({"xclip", "-i", "-selection", "clipboard", "-t", "text/html"}, html, false).code, 0);
    auto & cb = shell_->clipboard();
    ASSERT_TRUE(cb.keeps_targets());
    // A result needs some initial state; this error is what gets printed if no save was ever
    // tried.
    Result<SelectionSnapshot> snap = std::unexpected(std::string("not read"));
    ASSERT_TRUE(pump_until([&] {
        snap = cb.save(Selection::Clipboard, 1 << 20);
        // A save made before xclip owns the selection can succeed with nothing in it, so an empty
        // list means try again.
        return snap && !snap->targets.empty();
    }, 5000)) << (snap ? "no targets" : snap.error());
    ASSERT_EQ(snap->targets.size(), 1u);  // TARGETS itself is not content
    EXPECT_EQ(snap->targets[0].target, "text/html");
    EXPECT_EQ(std::string(snap->targets[0].data.begin(), snap->targets[0].data.end()), html);
    // The markup is 23 bytes long, so a limit of 22 is one byte short and the whole save must fail
    // instead of returning a cut copy.
    EXPECT_FALSE(cb.save(Selection::Clipboard, html.size() - 1));

    // Writing text takes the selection away from xclip, so the HTML read back afterwards can have
    // come from the snapshot alone.
    ASSERT_TRUE(cb.write_text("the dictated text"));
    ASSERT_TRUE(cb.restore(Selection::Clipboard, *snap));
    auto back = run_pumping({"xclip", "-o", "-selection", "clipboard", "-t", "text/html"});
    EXPECT_EQ(back.code, 0);
    EXPECT_EQ(back.out, html);

    // An empty snapshot: the selection is left without an owner, not with the dictated text.
    ASSERT_TRUE(cb.write_primary_text("selected"));
    ASSERT_TRUE(cb.restore(Selection::Primary, SelectionSnapshot{}));
    // A save of a selection without an owner succeeds with no targets, which keeps "nothing there"
    // apart from a failed read.
    auto primary = cb.save(Selection::Primary, 1 << 20);
    ASSERT_TRUE(primary) << primary.error();
    EXPECT_TRUE(primary->targets.empty());
}

// A paste shows as a request for the content from the pasting client, whichever of its windows
// asks; the TARGETS a program asks for whenever the owner changes is no paste. This process's own
// windows take the text without asking the server, so for them the count cannot tell.
TEST_F(GtkShellTest, ClipboardCountsContentRequestsByTheClientThatAsked) {
    auto & cb = shell_->clipboard();
    ASSERT_TRUE(cb.write_text("to be pasted"));
    // A second connection to the server is a separate X client, although it belongs to this same
    // process.
    Display * other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    const Window asker = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0);
    const Window sibling = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0);
    // The request is sent from `asker`, while the counts below are mostly read through `sibling`.
    // Both windows belong to the same client, so they must give the same number. The flush is
    // needed because Xlib only queues the request.
    auto ask = [&](const char * target) {
        XConvertSelection(other, XInternAtom(other, "CLIPBOARD", False), XInternAtom(other, target, False),
                          XInternAtom(other, "QUORVEL_TEST", False), asker, CurrentTime);
        XFlush(other);
    };
    const auto before = cb.requests_from(sibling);
    ASSERT_TRUE(before.has_value());
    ask("TARGETS");
    ask("TIMESTAMP");
    // Gives the two requests time to be served, so that an unchanged count means they were ignored
    // and not merely still on their way.
    pump_for(300);
    EXPECT_EQ(cb.requests_from(sibling), before);
    ask("UTF8_STRING");
    // One request for actual content raises the count by exactly one over the baseline.
    EXPECT_TRUE(pump_until([&] { return cb.requests_from(sibling) == *before + 1; }, 5000)) << *cb.requests_from(sibling);
    EXPECT_EQ(cb.requests_from(asker), cb.requests_from(sibling));
    XCloseDisplay(other);

    GtkWidget * own = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Realizing creates the X window, and so its id, without showing it.
    gtk_widget_realize(own);
    EXPECT_FALSE(cb.requests_from(gdk_x11_window_get_xid(gtk_widget_get_window(own))).has_value());
    gtk_widget_destroy(own);
}

TEST_F(GtkShellTest, NonFocusableWindowLeavesFocusOnTheEntry) {
    GtkWidget * win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget * entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(win), entry);
    gtk_window_set_default_size(GTK_WINDOW(win), 400, 120);
    gtk_window_move(GTK_WINDOW(win), 300, 300);
    gtk_widget_show_all(win);
    gtk_window_present(GTK_WINDOW(win));
    gtk_widget_grab_focus(entry);
    // xdotool prints window ids in decimal, so the id is turned into a decimal string for the
    // comparison.
    const auto entry_xid = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(win)));
    auto focused_xid = [&] {
        auto r = run_pumping({"xdotool", "getwindowfocus"});
        return r.out.substr(0, r.out.find('\n'));
    };
    // The entry must really hold the focus first, or the later checks would say nothing about the
    // panel.
    ASSERT_TRUE(pump_until([&] { return focused_xid() == entry_xid; }));

    WindowOptions o;
    o.label = "panel";
    o.size = {260, 60};
    o.position = Position{320, 320};
    o.decorations = false;
    o.always_on_top = true;
    o.skip_taskbar = true;
    o.focusable = false;
    ASSERT_TRUE(shell_->windows().create(o));
    ASSERT_TRUE(wait_js("panel", "window.listening === true"));
    ASSERT_TRUE(pump_until([&] { return *shell_->windows().is_visible("panel"); }));
    // Leaves the window manager time to hand the focus to the new window, if it were going to.
    pump_for(500);
    EXPECT_EQ(focused_xid(), entry_xid);
    // An explicit request is refused as well, as an error to the caller.
    EXPECT_FALSE(shell_->windows().focus("panel"));

    // Hidden and shown again, and clicked: still the entry keeps the keyboard.
    ASSERT_TRUE(shell_->windows().hide("panel"));
    pump_for(200);
    ASSERT_TRUE(shell_->windows().show("panel"));
    pump_for(300);
    // The panel covers x from 320 to 580 and y from 320 to 380, so the point 400, 340 lies on it
    // and the click really lands there.
    run_pumping({"xdotool", "mousemove", "400", "340", "click", "1"});
    pump_for(400);
    EXPECT_EQ(focused_xid(), entry_xid);
    // The X focus belongs to the toplevel window; this also checks that GTK still has the entry as
    // the focused widget inside it.
    EXPECT_TRUE(gtk_widget_has_focus(entry));
    gtk_widget_destroy(win);
}

TEST_F(GtkShellTest, WindowHintsReachTheWindowManagerAndCloseCanHide) {
    WindowOptions o;
    o.label = "widget";
    o.size = {175, 235};
    o.position = Position{100, 100};
    o.min_size = Size{150, 150};
    o.max_size = Size{300, 400};
    o.maximizable = false;
    o.transparent = true;
    o.always_on_top = true;
    o.visible_on_all_workspaces = true;
    o.skip_taskbar = true;
    o.focusable = false;
    open_window("widget", o);
    const auto xid = shell_->x11_window("widget");
    ASSERT_NE(xid, 0u);
    pump_for(300);
    // The properties are read with outside tools, so the test sees what the window manager sees
    // and not what the shell believes it has set.
    const auto state = run_pumping({"xprop", "-id", std::to_string(xid), "_NET_WM_STATE"}).out;
    EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
    EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
    const auto desktop = run_pumping({"xprop", "-id", std::to_string(xid), "_NET_WM_DESKTOP"}).out;
    // 4294967295 is 0xFFFFFFFF, the value the window manager convention uses for a window on all
    // desktops.
    EXPECT_NE(desktop.find("= 4294967295"), std::string::npos) << "on every workspace: " << desktop;
    const auto hints = run_pumping({"xprop", "-id", std::to_string(xid), "WM_NORMAL_HINTS", "WM_HINTS"}).out;
    EXPECT_NE(hints.find("minimum size: 150 by 150"), std::string::npos) << hints;
    EXPECT_NE(hints.find("maximum size: 300 by 400"), std::string::npos) << hints;
    EXPECT_NE(hints.find("Client accepts input or input focus: False"), std::string::npos) << hints;
    const auto depth = run_pumping({"xwininfo", "-id", std::to_string(xid)}).out;
    EXPECT_NE(depth.find("Depth: 32"), std::string::npos) << "transparent windows need an RGBA visual";

    // A close request the handler turns into a hide keeps the window and its page.
    int asked = 0;
    // Returning true keeps the window. The handler refers to the local `asked`, and it is taken
    // off again further down.
    ASSERT_TRUE(shell_->windows().on_close_requested("widget", [&] {
        ++asked;
        return shell_->windows().hide("widget").has_value();
    }));
    // `window.kept` marks this very page: finding it again after the window is shown proves that
    // the page was hidden and not loaded anew.
    eval("widget", "window.__QUORVEL__.invoke('plugin:window|close', {}); window.kept = 1; true");
    ASSERT_TRUE(pump_until([&] { return asked == 1; }));
    EXPECT_TRUE(shell_->windows().exists("widget"));
    EXPECT_EQ(shell_->windows().is_visible("widget"), false);
    ASSERT_TRUE(shell_->windows().show("widget"));
    EXPECT_EQ(eval("widget", "window.kept"), 1);
    // Without a handler a close destroys the window; the label is free again.
    ASSERT_TRUE(shell_->windows().on_close_requested("widget", nullptr));
    eval("widget", "window.__QUORVEL__.invoke('plugin:window|close', {}); true");
    // The close is asked for by the page and carried out through the loop, so the window's
    // disappearance has to be waited for.
    ASSERT_TRUE(pump_until([&] { return !shell_->windows().exists("widget"); }));
    EXPECT_FALSE(shell_->windows().show("widget"));
}

// With too few descriptors left for a web view, making a window is an error the caller hears (a web
// view that ran out would abort the process); with room again, windows are made as before.
TEST_F(GtkShellTest, AWindowWithoutDescriptorsToSpareIsAnErrorNotAnAbort) {
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit tight = saved;
    // Taking the free count off the limit gives the descriptors in use, and 16 are added as room.
    // With a limit of 1024 and 900 free, the new limit is 1024 - 900 + 16 = 140, of which 124 are
    // taken. The hard limit stays as it is, so the soft one can be raised again.
    tight.rlim_cur = saved.rlim_cur - quorvel::platform::system::free_descriptors().value() + 16;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    WindowOptions o;
    o.label = "starved";
    o.title = "starved";
    // The result is kept and the limit restored before anything is checked, so a failed assertion
    // cannot leave the rest of the suite short of descriptors.
    const auto r = shell_->windows().create(o);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("文件描述符不足"), std::string::npos) << r.error();
    EXPECT_FALSE(shell_->windows().exists("starved"));
    open_window("fed");
    ASSERT_TRUE(shell_->windows().destroy("fed"));
}

TEST_F(GtkShellTest, WindowReportsLeavingFullScreenAndItsDestruction) {
    open_window("full");
    std::vector<WindowEvent> seen;
    ASSERT_TRUE(shell_->windows().on_event("full", [&](WindowEvent e) { seen.push_back(e); }));
    ASSERT_TRUE(shell_->windows().set_fullscreen("full", true));
    ASSERT_TRUE(pump_until([&] { return shell_->windows().is_fullscreen("full") == true; }));
    // Entering full screen is not reported; the first event must be the one for leaving it.
    EXPECT_TRUE(seen.empty());
    ASSERT_TRUE(shell_->windows().set_fullscreen("full", false));
    ASSERT_TRUE(pump_until([&] { return seen.size() == 1; }));
    EXPECT_EQ(seen[0], WindowEvent::FullscreenExited);
    EXPECT_EQ(shell_->windows().is_fullscreen("full"), false);
    ASSERT_TRUE(shell_->windows().destroy("full"));
    // Nothing is pumped between the destroy call and this check, so the event has to be delivered
    // before `destroy` returns.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], WindowEvent::Destroyed);
}

TEST_F(GtkShellTest, AppMenuAcceleratorsWorkInAppWindows) {
    std::vector<std::string> clicked;
    shell_->menus().on_menu_event([&](const std::string & id) { clicked.push_back(id); });
    ASSERT_TRUE(shell_->menus().set_app_menu({MenuItem::sub("Quorvel", {MenuItem::item("open_settings", "设置...", "CmdOrCtrl+,"),
                                                                         MenuItem::predefined_item(PredefinedItem::Quit)}),
                                              MenuItem::sub("悬浮窗", {MenuItem::item("show", "显示悬浮窗", "CmdOrCtrl+Shift+L")})}));
    // An accelerator that cannot be read refuses the whole menu. The menu set before must stay in
    // force, as the key presses below still depend on it.
    EXPECT_FALSE(shell_->menus().set_app_menu({MenuItem::item("bad", "bad", "Ctrl+Nope")}));
    open_window("settings");
    ASSERT_TRUE(shell_->windows().focus("settings"));
    // The keys go to whichever window has the focus, so they must not be sent before the window
    // has it.
    ASSERT_TRUE(pump_until([&] { return *shell_->windows().is_focused("settings"); }));
    run_pumping({"xdotool", "key", "ctrl+comma"});
    run_pumping({"xdotool", "key", "ctrl+shift+l"});
    // No item uses this key; it shows that an unbound combination reports nothing, as the final
    // list holds just two ids.
    run_pumping({"xdotool", "key", "ctrl+period"});
    ASSERT_TRUE(pump_until([&] { return clicked.size() >= 2; }));
    pump_for(200);
    EXPECT_EQ(clicked, (std::vector<std::string>{"open_settings", "show"}));
}

TEST_F(GtkShellTest, TextFileWritesOnlyToThePathPickedInTheSaveDialog) {
    open_window("files");
    const auto picked = tmp_dir() / "转写.txt";
    const auto other = tmp_dir() / "other.txt";
    // One answer is queued for two save dialogs, so the second comes back as cancelled, which the
    // page sees as null.
    dialogs_->save_answers.push_back(picked);
    // The steps are chained so that their order is fixed: a write before any dialog, whose refusal
    // is caught and stored; a save dialog; a write to the picked path; and a second dialog without
    // an answer. The log directory's path is pasted into the script as a plain string literal.
    eval("files", R"((() => {
        const q = window.__QUORVEL__;
        window.results = {};
        q.invoke('plugin:fs|write_text_file', { path: ')" + other.string() + R"(', contents: 'x' })
          .catch((e) => { window.results.before = e; })
          .then(() => q.invoke('plugin:dialog|save', { options: { defaultPath: 'a.txt', filters: [{ name: 'Text', extensions: ['txt'] }] } }))
          .then((p) => { window.results.path = p;
                         return q.invoke('plugin:fs|write_text_file', { path: p, contents: '第一行\n' }); })
          .then(() => q.invoke('plugin:dialog|save', {}))
          .then((p) => { window.results.cancelled = p; window.results.done = true; },
                (e) => { window.results.error = e; });
        return true; })())");
    // The wait also ends when the chain fails, so the checks below can run without sitting out the
    // whole timeout.
    ASSERT_TRUE(wait_js("files", "window.results.done === true || window.results.error !== undefined"));
    const auto r = eval("files", "window.results");
    EXPECT_TRUE(r["before"].get<std::string>().starts_with("forbidden path")) << r.dump();
    EXPECT_EQ(r["path"], picked.string());
    EXPECT_TRUE(r["cancelled"].is_null());
    EXPECT_EQ(read_file(picked), "第一行\n");
    // The refused write must not have created the file either.
    EXPECT_FALSE(fs::exists(other));
    ASSERT_EQ(dialogs_->save_requests.size(), 2u);
    EXPECT_EQ(dialogs_->save_requests[0].default_path, "a.txt");
    ASSERT_EQ(dialogs_->save_requests[0].filters.size(), 1u);
    EXPECT_EQ(dialogs_->save_requests[0].filters[0].extensions, std::vector<std::string>{"txt"});
}

TEST_F(GtkShellTest, MainThreadPostingWithAReply) {
    auto & main = shell_->main_thread();
    EXPECT_TRUE(main.is_main_thread());
    bool ran = false;
    main.post([&] { ran = true; });
    EXPECT_FALSE(ran);  // queued, never inline
    // The queued work runs when the loop does, so the loop has to be pumped.
    pump_until([&] { return ran; });
    // From another thread: the answer comes back once the loop has run the work.
    auto worker = std::async(std::launch::async, [&] {
        EXPECT_FALSE(main.is_main_thread());
        // `get` blocks the worker until the main thread has run the work, so the main thread must
        // pump meanwhile and not wait for the worker. The answer is 42 if the work ran on the main
        // thread, and -1 otherwise.
        return quorvel::runtime::call_on_main(main, [&] { return main.is_main_thread() ? 42 : -1; }).get();
    });
    ASSERT_TRUE(pump_until([&] { return worker.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(worker.get(), 42);
    // Window operations from a worker thread wait for the main thread the same way.
    auto exists = std::async(std::launch::async, [&] { return shell_->windows().show("no-such-window"); });
    ASSERT_TRUE(pump_until([&] { return exists.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
    // The error itself travels back to the worker, with the label in its text.
    EXPECT_EQ(exists.get().error(), "窗口不存在: no-such-window");
}

TEST_F(GtkShellTest, RunEndsOnExitAfterTheExitHandlers) {
    // The handler stays registered on the shared shell after this test, so the counter is shared
    // with it and not a local it would refer to.
    auto calls = std::make_shared<int>(0);
    shell_->process().on_exit([calls] { ++*calls; });
    // Joining makes sure the request was made before `run` starts. `run` must remember it and
    // return code 3 instead of waiting for another.
    std::thread([] { shell_->process().exit(3); }).join();  // asked before the loop even runs
    EXPECT_EQ(shell_->run(), 3);
    EXPECT_EQ(*calls, 1);
    EXPECT_FALSE(shell_->restart_requested());
}

TEST_F(GtkShellTest, ClipboardImageAndTray) {
    RgbaImage img;
    img.width = 4;
    img.height = 2;
    // Eight pixels of four bytes each fill the 4 by 2 image. The green value grows by 30 per pixel
    // up to 210, so swapped pixels or channels would be noticed.
    for (int i = 0; i < 8; ++i) img.rgba.insert(img.rgba.end(), {255, static_cast<std::uint8_t>(i * 30), 0, 255});
    ASSERT_TRUE(shell_->clipboard().write_image(img));
    auto png = run_pumping({"xclip", "-o", "-selection", "clipboard", "-t", "image/png"});
    ASSERT_EQ(png.code, 0);
    ASSERT_GT(png.out.size(), 8u);
    // A PNG file starts with one marker byte followed by the letters "PNG".
    EXPECT_EQ(png.out.substr(1, 3), "PNG");
    auto back = shell_->clipboard().read_image();
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->width, 4u);
    EXPECT_EQ(back->rgba, img.rgba);
    // A 3 by 3 image needs 36 bytes; with three it must be refused.
    EXPECT_FALSE(shell_->clipboard().write_image(RgbaImage{3, 3, {1, 2, 3}}));

    TraySpec tray;
    tray.icon = img;
    tray.menu = {MenuItem::item("tray_show", "主窗口"), MenuItem::item("tray_quit", "退出")};
    EXPECT_TRUE(shell_->menus().set_tray(tray));
    // An empty image cannot serve as the tray icon, so setting the tray is an error.
    tray.icon = RgbaImage{};
    EXPECT_FALSE(shell_->menus().set_tray(tray));
}

TEST_F(GtkShellTest, DragRegionMovesTheWindow) {
    WindowOptions o;
    o.size = {300, 200};
    o.position = Position{600, 100};
    o.decorations = false;
    open_window("drag", o);
    // The region covers the whole page, so a press anywhere inside the window starts a drag.
    eval("drag", "document.body.innerHTML = '<div data-quorvel-drag-region style=\"position:fixed;inset:0\"></div>'; true");
    pump_for(300);
    auto origin = [&] {
        auto info = run_pumping({"xwininfo", "-id", std::to_string(shell_->x11_window("drag"))}).out;
        auto x = info.find("Absolute upper-left X:");
        auto y = info.find("Absolute upper-left Y:");
        // The label searched for is 22 characters long, so the number begins after it; `stoi`
        // skips the spaces in between.
        return std::pair{std::stoi(info.substr(x + 22)), std::stoi(info.substr(y + 22))};
    };
    const auto before = origin();
    // Half of 300 by 200, so the press lands in the middle of the window.
    const std::pair press{before.first + 150, before.second + 100};
    auto move_to = [&](int x, int y) { run_pumping({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}); };
    move_to(press.first, press.second);
    run_pumping({"xdotool", "mousedown", "1"});
    // The window manager takes the pointer only once the page has asked for the drag, which on a
    // loaded machine may be long after the press: until the window follows, the pointer rocks
    // between the press point and one pixel beside it.
    bool beside = false;
    const bool following = pump_until([&] {
        beside = !beside;
        move_to(press.first + (beside ? 1 : 0), press.second);
        pump_for(50);
        return origin() != before;
    });
    ASSERT_TRUE(following) << "the window never followed the pointer";
    // Back at the press point, the window's offset tells where the window manager's drag began.
    move_to(press.first, press.second);
    // The drag may have begun while the pointer was at either of the two points, so horizontally
    // the window can end up one pixel off. `start` is therefore measured anew here, and the
    // distances below count from it and not from `before`.
    ASSERT_TRUE(pump_until([&] { return std::abs(origin().first - before.first) <= 1 && origin().second == before.second; }));
    const auto start = origin();
    // The move is made in two steps, so the window has to follow the pointer along and not just
    // jump once.
    move_to(press.first + 40, press.second + 30);
    pump_for(100);
    move_to(press.first + 80, press.second + 60);
    pump_for(100);
    run_pumping({"xdotool", "mouseup", "1"});
    // The window manager may apply the moves one at a time: wait for the whole drag.
    const std::pair target{start.first + 80, start.second + 60};
    EXPECT_TRUE(pump_until([&] { return origin() == target; }));
    const auto after = origin();
    EXPECT_EQ(after.first - start.first, 80);
    EXPECT_EQ(after.second - start.second, 60);
}

// A stand-in notification server on the test's session bus records what the shell sends. It runs
// on a thread of its own: the shell's call waits on the main thread for the answer.
struct NotificationServer {
    // Guards `received`, which the server's thread fills and the test reads.
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> received;
    GMainContext * context = nullptr;
    GMainLoop * loop = nullptr;
    std::thread thread;
    // Carries the outcome of the setup from the server's thread back to `start`.
    std::promise<bool> ready;

    // GDBus calls this on the server's thread with the object as user data. Every branch returns a
    // reply, because a caller would otherwise wait until its timeout.
    static void call(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar * method,
                     GVariant * params, GDBusMethodInvocation * inv, gpointer data) {
        auto * self = static_cast<NotificationServer *>(data);
        const std::string m = method;
        if (m == "Notify") {
            const gchar *summary, *body;
            // Children 3 and 4 of the Notify arguments are the summary and the body. "&s" lends
            // pointers into `params`, so the text is copied into `received` while the arguments
            // are still alive.
            g_variant_get_child(params, 3, "&s", &summary);
            g_variant_get_child(params, 4, "&s", &body);
            {
                std::lock_guard lock(self->mu);
                self->received.emplace_back(summary, body);
            }
            g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 1u));
        } else if (m == "GetCapabilities") {
            const gchar * caps[] = {"body", nullptr};
            g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
        } else if (m == "GetServerInformation") {
            g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "test", "quorvel", "1", "1.2"));
        } else {
            g_dbus_method_invocation_return_value(inv, nullptr);
        }
    }

    void serve() {
        static const char * xml =
            "<node><interface name='org.freedesktop.Notifications'>"
            "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
            "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
            "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
            "<arg type='u' direction='out'/></method>"
            "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
            "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
            "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
            "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
            "</interface></node>";
        // Must come before the connection and the object are made: GDBus delivers their calls to
        // the context that is the thread's default at that time, and these calls have to be
        // handled here while the main thread is blocked.
        g_main_context_push_thread_default(context);
        GDBusNodeInfo * info = g_dbus_node_info_new_for_xml(xml, nullptr);
        gchar * address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        // A connection of its own, not the one that GIO shares within a process, keeps the server
        // apart from the shell's client side. Without a bus address it stays null, and the steps
        // after it are skipped.
        GDBusConnection * bus = address ? g_dbus_connection_new_for_address_sync(
            address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr) : nullptr;
        g_free(address);
        static const GDBusInterfaceVTable vtable{call, nullptr, nullptr, {}};
        // The object is registered before the name is requested, so a client that finds the name
        // finds the object too.
        guint object = bus ? g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                                               info->interfaces[0], &vtable, this, nullptr, nullptr) : 0;
        GVariant * owned = bus ? g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                             "org.freedesktop.DBus", "RequestName",
                                                             g_variant_new("(su)", "org.freedesktop.Notifications", 0u),
                                                             nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr) : nullptr;
        // Set on every path, including the one without a bus, because `start` blocks on it. Calls
        // that arrive before the loop runs wait in the context.
        ready.set_value(object != 0 && owned != nullptr);
        if (owned) g_variant_unref(owned);
        // The loop runs even when the setup failed, so the destructor can end the thread in the
        // same way in both cases.
        g_main_loop_run(loop);
        if (object) g_dbus_connection_unregister_object(bus, object);
        if (bus) g_object_unref(bus);
        g_dbus_node_info_unref(info);
        g_main_context_pop_thread_default(context);
    }

    // The context and loop are made here, before the thread that uses them exists. The call
    // returns once the name and object are set up, or false if that failed.
    bool start() {
        context = g_main_context_new();
        loop = g_main_loop_new(context, FALSE);
        thread = std::thread([this] { serve(); });
        return ready.get_future().get();
    }
    ~NotificationServer() {
        // Without a `start` there is neither a loop nor a thread to end.
        if (!loop) return;
        // Quitting from inside the context means the request is not lost if the thread has
        // reported ready but not yet entered the loop: it waits as a source and runs as soon as
        // the loop does. The thread must be joined before the loop and context are released, since
        // it uses both until it ends.
        g_main_context_invoke(context, [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop *>(l));
            return G_SOURCE_REMOVE;
        }, loop);
        thread.join();
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }
};

TEST_F(GtkShellTest, NotificationsReachTheSessionsNotificationServer) {
    NotificationServer server;
    ASSERT_TRUE(server.start());
    // This blocks the main thread until the server has answered, which works because the server
    // has its own thread and context.
    auto r = shell_->notifier().notify("录音设备异常", "请检查麦克风");
    EXPECT_TRUE(r) << r.error();
    std::lock_guard lock(server.mu);
    ASSERT_EQ(server.received.size(), 1u);
    EXPECT_EQ(server.received[0], (std::pair<std::string, std::string>{"录音设备异常", "请检查麦克风"}));
}

TEST_F(GtkShellTest, AnswerForAPageBeforeItsReloadDoesNotSettleTheNewPagesCall) {
    open_window("reload");
    slow_replies_.clear();
    eval("reload", "window.__QUORVEL__.invoke('slow'); true");
    ASSERT_TRUE(pump_until([&] { return slow_replies_.size() == 1; }));
    eval("reload", "location.reload(); true");
    // The old page answers true until it is gone, and an evaluation that fails gives null. That
    // moment can slip between two polls, so the wait is capped at two seconds and its result is
    // not asserted.
    pump_until([&] { return eval("reload", "window.listening === true") == json(nullptr); }, 2000);
    ASSERT_TRUE(wait_js("reload", "window.listening === true"));
    // The new page's call gets the same number the old one had.
    eval("reload", "window.__QUORVEL__.invoke('slow').then((v) => { window.got = v; }); true");
    ASSERT_TRUE(pump_until([&] { return slow_replies_.size() == 2; }));
    // The old reply is answered while the new call is still open, which is the moment when a match
    // by number alone would settle the wrong promise.
    slow_replies_[0]->resolve("stale");
    pump_for(200);
    EXPECT_EQ(eval("reload", "window.got === undefined"), true);
    slow_replies_[1]->resolve("fresh");
    ASSERT_TRUE(wait_js("reload", "window.got === 'fresh'"));
}

TEST_F(GtkShellTest, PageHearsItsWindowGainAndLoseTheFocus) {
    WindowOptions o;
    o.size = {300, 160};
    o.position = Position{40, 500};
    open_window("focusing", o);
    eval("focusing",
         "window.focusEvents = []; window.__QUORVEL__.listen('quorvel://focus', (e) => window.focusEvents.push(e.payload))"
         ".then(() => { window.focusListening = true; }); true");
    ASSERT_TRUE(wait_js("focusing", "window.focusListening === true"));

    GtkWidget * other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_move(GTK_WINDOW(other), 400, 500);
    gtk_widget_show_all(other);
    gtk_window_present(GTK_WINDOW(other));
    // The last event is compared and not the whole list, since gaining and losing the focus may be
    // reported more than once on the way.
    EXPECT_TRUE(wait_js("focusing", "window.focusEvents[window.focusEvents.length - 1] === false"));
    ASSERT_TRUE(shell_->windows().focus("focusing"));
    EXPECT_TRUE(wait_js("focusing", "window.focusEvents[window.focusEvents.length - 1] === true"));
    gtk_widget_destroy(other);
    ASSERT_TRUE(shell_->windows().destroy("focusing"));
}

}  // namespace
