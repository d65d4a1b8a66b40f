// Typing, pasting and watching keys on a private X server (Xvfb + openbox + D-Bus): the text lands
// in another program's text view, the clipboard comes back after a paste, and single Alt keys
// reach the input monitor without reaching the focused window.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "hotkey/input_monitor.h"
#include "platform/input/input_tap.h"
#include "platform/input/spare_keycodes.h"
#include "platform/input/x_keymap.h"
#include "platform/input/synthetic_keyboard.h"
#include "platform/shell/gtk/gtk_shell.h"
#include "text/utf8.h"
#include "text_output/text_output.h"
#include "desktop_rig.h"
#include "x_session.h"
#include "main_loop_wait.h"
#include "test_scratch.h"

extern char ** environ;

namespace fs = std::filesystem;
using namespace quorvel;
using namespace std::chrono_literals;
using test::run_program;

using quorvel::test::pump_for;
using quorvel::test::pump_until;

namespace {

std::string slurp(const fs::path & p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The focused application: a text view in a program of its own.
class Target {
public:
    // close_after: the window closes itself once it holds that many characters.
    Target(const std::string & name, const std::string & program_name, std::optional<long> close_after = {}) {
        dir_ = quorvel::test::scratch_dir("target-" + name);
        std::vector<std::string> argv = {QUORVEL_TYPE_TARGET, dir_.string()};
        if (!program_name.empty() || close_after) argv.push_back(program_name.empty() ? "-" : program_name);
        if (close_after) argv.push_back(std::to_string(*close_after));
        std::vector<char *> args;
        for (auto & a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    }
    ~Target() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return fs::exists(dir_ / "ready"); }
    std::string text() const { return slurp(dir_ / "text"); }
    std::string keys() const { return slurp(dir_ / "keys"); }

private:
    fs::path dir_;
    pid_t pid_ = -1;
};

// One key event through XTest, by keysym, with nothing added (xdotool presses the modifiers it
// thinks a keysym needs).
void fake_key(KeySym keysym, bool press) {
    Display * dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, keysym), press ? True : False, CurrentTime);
    XSync(dpy, False);
    XCloseDisplay(dpy);
}

// Records what the input monitor started.
class RecordingActions final : public hotkey::HotkeyActions {
public:
    explicit RecordingActions(hotkey::HotkeyPressState & ps) : ps_(ps) {}
    Outcome hotkey_start(std::string s) override { co_return add("start " + s + (ps_.start_pending ? " pending" : "")); }
    Outcome hotkey_stop() override { co_return add("stop"); }
    Outcome hotkey_toggle(std::string s) override { co_return add("toggle " + s); }
    Outcome template_start(std::string id, std::string s) override { co_return add("tpl_start " + id + " " + s); }
    Outcome template_stop(std::string id, std::string s) override { co_return add("tpl_stop " + id + " " + s); }
    Outcome template_toggle(std::string id, std::string s) override { co_return add("tpl_toggle " + id + " " + s); }
    std::vector<std::string> calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }

private:
    std::expected<void, std::string> add(std::string c) {
        std::lock_guard lock(mu_);
        calls_.push_back(std::move(c));
        return {};
    }
    hotkey::HotkeyPressState & ps_;
    std::mutex mu_;
    std::vector<std::string> calls_;
};

class Desktop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        session_ = new test::XSession();
        if (!session_->ok()) return;
        platform::shell::GtkShellConfig config;
        config.app_id = "QuorvelDesktopInputTest";
        auto shell = platform::shell::GtkShell::create(config);
        ASSERT_TRUE(shell) << shell.error();
        shell_ = shell->release();
        rt_ = new runtime::Runtime({.io_threads = 2, .blocking_threads = 2});
    }
    static void TearDownTestSuite() {
        if (rt_) rt_->shutdown();
        delete rt_;
        rt_ = nullptr;
        delete shell_;
        shell_ = nullptr;
        delete session_;
        session_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(session_ && session_->ok()) << (session_ ? session_->error() : "no session");
        ASSERT_NE(shell_, nullptr);
    }

    // Runs a program while our event loop keeps serving the clipboard we may own.
    static test::RunResult run_pumping(std::vector<std::string> argv, std::string input = {}, bool capture = true) {
        auto fut = std::async(std::launch::async, [&] { return run_program(argv, input, capture); });
        pump_until([&] { return fut.wait_for(0ms) == std::future_status::ready; });
        return fut.get();
    }
    static std::string clipboard_text() { return run_pumping({"xclip", "-o", "-selection", "clipboard"}).out; }

    std::unique_ptr<Target> focused_target(const std::string & program_name = {}, std::optional<long> close_after = {}) {
        const auto * info = ::testing::UnitTest::GetInstance()->current_test_info();
        auto t = std::make_unique<Target>(info->name(), program_name, close_after);
        EXPECT_TRUE(pump_until([&] { return t->ready(); })) << "the target window never got the focus";
        pump_for(200);
        return t;
    }

    std::unique_ptr<text_output::TextOutput> make_output(text_output::OutputTimings timings = {}) {
        return std::make_unique<text_output::TextOutput>(text_output::TextOutputDeps{
            .runtime = *rt_,
            .clipboard = shell_->clipboard(),
            .keyboard = platform::input::open_xtest_keyboard,
            .force_clipboard_input = [] { return false; },
            .keep_output_in_clipboard = [] { return false; },
            .timings = timings,
        });
    }
    static std::expected<void, std::string> out(text_output::TextOutput & o, std::string text) {
        auto fut = rt_->spawn(o.output_text_to_cursor(std::move(text)));
        pump_until([&] { return fut.wait_for(0ms) == std::future_status::ready; });
        return fut.get();
    }

    static test::XSession * session_;
    static platform::shell::GtkShell * shell_;
    static runtime::Runtime * rt_;
};

test::XSession * Desktop::session_ = nullptr;
platform::shell::GtkShell * Desktop::shell_ = nullptr;
runtime::Runtime * Desktop::rt_ = nullptr;

TEST_F(Desktop, InputAccessNeedsTheXServersExtensions) {
    EXPECT_TRUE(platform::input::x_input_access_available());
    const std::string display = getenv("DISPLAY");
    setenv("DISPLAY", ":65000", 1);  // no server there
    EXPECT_FALSE(platform::input::x_input_access_available());
    setenv("DISPLAY", display.c_str(), 1);
}

TEST_F(Desktop, TypedTextLandsInTheFocusedWindow) {
    auto target = focused_target();
    auto output = make_output();
    const std::string typed = "Hello, World! 1+1=2 ~`\"' 你好，世界。Grüße ✓\tend";
    ASSERT_TRUE(out(*output, typed));
    EXPECT_TRUE(pump_until([&] { return target->text() == typed; })) << target->text();
    EXPECT_EQ(target->keys().find("press v ctrl"), std::string::npos);  // typed, not pasted

    // Many distinct characters: more than the spare keycodes hold at once.
    std::string many;
    for (char32_t c = 0x4e00; c < 0x4e00 + 120; ++c) text::append_utf8(many, c);
    ASSERT_TRUE(out(*output, many));
    EXPECT_TRUE(pump_until([&] { return target->text() == typed + many; })) << target->text();
}

// A toggle hotkey that stops the recording is still held when the text is ready: its key grab would
// take the typed keys away from the focused window, and Alt would change them. Typing waits for the
// user to let go.
TEST_F(Desktop, TextWaitsUntilTheHotkeyThatStoppedTheRecordingIsReleased) {
    auto target = focused_target();
    Display * grabber = XOpenDisplay(nullptr);
    ASSERT_NE(grabber, nullptr);
    XGrabKey(grabber, XKeysymToKeycode(grabber, XK_Left), Mod1Mask, DefaultRootWindow(grabber), False, GrabModeAsync,
             GrabModeAsync);
    XSync(grabber, False);
    fake_key(XK_Alt_L, true);
    fake_key(XK_Left, true);  // the grab is active from here until Left goes up
    std::thread user([] {
        std::this_thread::sleep_for(600ms);
        fake_key(XK_Left, false);
        fake_key(XK_Alt_L, false);
    });
    auto output = make_output();
    const auto typed = out(*output, "你好 ok");
    user.join();
    XCloseDisplay(grabber);
    ASSERT_TRUE(typed) << typed.error();
    EXPECT_TRUE(pump_until([&] { return target->text() == "你好 ok"; })) << target->text() << "\n" << target->keys();
    // The window saw the user's own Alt go down and up, and every typed key without a modifier.
    std::istringstream seen(target->keys());
    for (std::string line; std::getline(seen, line);) {
        if (line.find("Alt_L") != std::string::npos) continue;
        EXPECT_TRUE(line.ends_with(" -")) << target->keys();
    }
}

TEST_F(Desktop, MultiLineTextIsPastedAndTheUsersClipboardComesBack) {
    ASSERT_EQ(run_pumping({"xclip", "-i", "-selection", "clipboard"}, "the user's earlier text", false).code, 0);
    ASSERT_TRUE(pump_until([] { return clipboard_text() == "the user's earlier text"; }));
    auto target = focused_target();
    // The target fetches the paste through this process's main loop, which a loaded machine can hold
    // up past the shipped pauses: the Enter would land first, or the restore come before the fetch.
    auto output = make_output({.confirm_limit = 10s, .restore_delay = 6s, .enter_after_paste = 3s});
    ASSERT_TRUE(out(*output, "第一行\nsecond line\n"));
    EXPECT_TRUE(pump_until([&] { return target->text() == "第一行\nsecond line\n"; })) << target->text();
    EXPECT_NE(target->keys().find("press v ctrl\n"), std::string::npos);
    EXPECT_EQ(clipboard_text(), "第一行\nsecond line");  // the restore waits
    EXPECT_TRUE(pump_until([] { return clipboard_text() == "the user's earlier text"; })) << clipboard_text();
}

// Sets the keyboard's locked modifiers and layout group as a user's lock keys and layout switch do.
void lock_keyboard(unsigned mods, unsigned group) {
    Display * dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    XkbLockModifiers(dpy, XkbUseCoreKbd, LockMask | Mod2Mask, mods);
    XkbLockGroup(dpy, XkbUseCoreKbd, group);
    XSync(dpy, False);
    XCloseDisplay(dpy);
}

// The text arrives as written whatever Caps Lock, Num Lock and the active layout group are (the
// second group a Russian layout, which gives no Latin letters at all).
TEST_F(Desktop, TypedTextIgnoresLockKeysAndTheActiveLayout) {
    ASSERT_EQ(run_program({"setxkbmap", "-layout", "us,ru"}).code, 0);
    struct Case {
        const char * name;
        unsigned mods, group;
    };
    const Case cases[] = {
        {"caps lock", LockMask, 0}, {"num lock", Mod2Mask, 0}, {"second layout", 0, 1}, {"caps lock, second layout", LockMask, 1}};
    const std::string typed = "Hello，World! aBc 123+4=127 Привет ü";
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        auto target = focused_target();
        ASSERT_NO_FATAL_FAILURE(lock_keyboard(c.mods, c.group));
        auto output = make_output();
        auto r = out(*output, typed);
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(pump_until([&] { return target->text() == typed; })) << target->text() << "\n" << target->keys();
        lock_keyboard(0, 0);
    }
    ASSERT_EQ(run_program({"setxkbmap", "-layout", "us"}).code, 0);
}

// The focused window closes half-way through a long text: the output fails with the count it had
// taken (never more than it shows), and nothing is pasted after it.
TEST_F(Desktop, AWindowThatClosesMidTypingFailsTheOutputWithTheDeliveredCount) {
    ASSERT_EQ(run_pumping({"xclip", "-i", "-selection", "clipboard"}, "the user's earlier text", false).code, 0);
    auto target = focused_target("", 300);
    std::string text;
    for (int i = 0; i < 1001; ++i) text += static_cast<char>('a' + i % 26);
    auto output = make_output();
    auto r = out(*output, text);
    ASSERT_FALSE(r);
    const auto shown = target->text().size();
    EXPECT_EQ(shown, 300u);
    unsigned delivered = 0, total = 0;
    ASSERT_EQ(std::sscanf(r.error().c_str(), "输入过程中焦点窗口已关闭或切换，已确认输入 %u/%u 个字符", &delivered, &total), 2) << r.error();
    EXPECT_EQ(total, 1001u);
    EXPECT_GT(delivered, 0u);
    EXPECT_LE(delivered, shown);
    EXPECT_EQ(clipboard_text(), "the user's earlier text");
}

// A copied file and HTML without text: after the paste every target the owner offered is back
// with its bytes.
TEST_F(Desktop, ACopiedFileOrHtmlComesBackAfterThePaste) {
    const std::pair<const char *, const char *> offered[] = {{"text/uri-list", "file:///home/user/report.pdf\r\n"},
                                                             {"text/html", "<p>only <b>HTML</b></p>"}};
    auto target = focused_target();
    for (const auto & [type, bytes] : offered) {
        SCOPED_TRACE(type);
        ASSERT_EQ(run_pumping({"xclip", "-i", "-selection", "clipboard", "-t", type}, bytes, false).code, 0);
        ASSERT_TRUE(pump_until([&] { return run_pumping({"xclip", "-o", "-selection", "clipboard", "-t", type}).out == bytes; }));
        auto output = make_output({.confirm_limit = 10s, .restore_delay = 1s, .take_limit = 20s});
        auto r = out(*output, "x\ny");
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(pump_until([&] { return run_pumping({"xclip", "-o", "-selection", "clipboard", "-t", type}).out == bytes; }))
            << run_pumping({"xclip", "-o", "-selection", "clipboard", "-t", type}).out;
    }
}

// The paste chord follows the focused window's class: most terminals bind Ctrl+Shift+V, xterm and
// its kin Shift+Insert (the text view stands in for each by its WM_CLASS). The view binds no
// Ctrl+Shift+V: it never asks for the text, and that paste fails instead of counting as done.
TEST_F(Desktop, ThePasteChordFollowsTheWindowClass) {
    struct Case {
        const char * name;
        const char * line;
        bool pastes;
    };
    const Case cases[] = {
        {"gnome-terminal-server", "press V ctrl+shift\n", false},
        {"xterm", "press Insert shift\n", true},
        {"", "press v ctrl\n", true},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        auto target = focused_target(c.name);
        auto output = make_output({.confirm_limit = 10s, .restore_delay = 1s, .take_limit = c.pastes ? 20s : 2s});
        const auto r = out(*output, "ls\npwd");
        EXPECT_TRUE(pump_until([&] { return target->keys().find(c.line) != std::string::npos; })) << target->keys();
        if (c.pastes) {
            EXPECT_TRUE(r) << r.error();
            EXPECT_TRUE(pump_until([&] { return target->text() == "ls\npwd"; })) << target->text();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "粘贴未被目标窗口接收（2000 毫秒内没有读取剪贴板），文本已保留在剪贴板");
            EXPECT_EQ(clipboard_text(), "ls\npwd");
        }
        pump_for(1300);  // let the restore run while the loop serves
    }
    using platform::input::PasteChord;
    using platform::input::paste_chord_for;
    EXPECT_EQ(paste_chord_for("kitty", "kitty"), PasteChord::CtrlShiftV);
    EXPECT_EQ(paste_chord_for("xfce4-terminal", "Xfce4-terminal"), PasteChord::CtrlShiftV);
    EXPECT_EQ(paste_chord_for("urxvt", "URxvt"), PasteChord::ShiftInsert);
    EXPECT_EQ(paste_chord_for("st-256color", "st-256color"), PasteChord::ShiftInsert);
    EXPECT_EQ(paste_chord_for("gedit", "Gedit"), PasteChord::CtrlV);
    EXPECT_EQ(paste_chord_for("", ""), PasteChord::CtrlV);
    EXPECT_FALSE(platform::input::is_terminal_window("gedit", "Gedit"));
}

// The focus moves to an xterm after the paste chord was chosen for the text view (Ctrl+V): the
// chord is not sent to the xterm, whose ^V would reach its shell; the text stays on the clipboard.
TEST_F(Desktop, AChordChosenForAWindowThatLostTheFocusIsNotSent) {
    auto view = focused_target();
    std::unique_ptr<test::Xterm> term;
    int made = 0;
    auto output = std::make_unique<text_output::TextOutput>(text_output::TextOutputDeps{
        .runtime = *rt_,
        .clipboard = shell_->clipboard(),
        // The first keyboard names the target and its chord; the focus moves before the second.
        .keyboard = [&]() -> std::expected<std::unique_ptr<platform::input::SyntheticKeyboard>, std::string> {
            if (++made == 2) {
                term = std::make_unique<test::Xterm>(quorvel::test::scratch_dir("xterm-focus"));
                for (int i = 0; i < 200 && !term->ready(); ++i) std::this_thread::sleep_for(50ms);
                std::this_thread::sleep_for(500ms);
            }
            return platform::input::open_xtest_keyboard();
        },
        .force_clipboard_input = [] { return false; },
        .keep_output_in_clipboard = [] { return false; },
        .timings = {.confirm_limit = 10s, .take_limit = 5s},
    });
    auto r = out(*output, "ls\npwd");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "发送粘贴快捷键失败: 焦点已移到另一个窗口，未发送粘贴快捷键，文本已保留在剪贴板");
    ASSERT_TRUE(term && term->ready());
    pump_for(300);
    EXPECT_EQ(term->text(), "");
    EXPECT_EQ(view->keys().find("press v ctrl"), std::string::npos) << view->keys();
    EXPECT_EQ(clipboard_text(), "ls\npwd");
}

// What a killed run left bound is put back at the next start, and only that: a keycode that carries
// another symbol now keeps it, another display's note stays for that display, a damaged note
// touches nothing; at quit whatever is still noted is cleared and the note goes.
TEST_F(Desktop, SpareKeycodesAKilledRunLeftArePutBackAndNothingElse) {
    using platform::input::SpareKeycodes;
    namespace xkeymap = platform::input::xkeymap;
    Display * dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    const auto spares = xkeymap::spare_keycodes(dpy);
    ASSERT_GE(spares.size(), 4u);
    const unsigned left = spares[0], taken = spares[1], bound = spares[2];
    const KeySym han = 0x01004e00, other = 0x01004e01;
    auto sym = [&](unsigned code) {
        KeySym ks = NoSymbol;
        if (XkbDescPtr xkb = XkbGetMap(dpy, XkbKeySymsMask, XkbUseCoreKbd)) {
            if (XkbKeyNumGroups(xkb, code) > 0 && XkbKeyNumSyms(xkb, code) > 0) ks = XkbKeySymsPtr(xkb, code)[0];
            XkbFreeKeyboard(xkb, 0, True);
        }
        return ks;
    };
    xkeymap::set_keys(dpy, {{left, han}, {taken, other}});
    XSync(dpy, False);
    const auto note = quorvel::test::scratch_dir("spare-note") / "spare_keycodes.json";
    const std::string display = getenv("DISPLAY");
    auto keys = [](std::vector<std::pair<unsigned, KeySym>> list) {
        auto a = nlohmann::json::array();
        for (auto [code, ks] : list) a.push_back(nlohmann::json::array({code, nlohmann::json::array({ks})}));
        return a;
    };

    std::ofstream(note) << "{\"displays\": {\"" << display << "\": [[";
    EXPECT_EQ(SpareKeycodes(note, display).recover(), 0u);
    EXPECT_EQ(sym(left), han);

    nlohmann::json displays;
    displays[display] = keys({{left, han}, {taken, han}});
    displays[":999"] = keys({{left, han}});
    std::ofstream(note) << nlohmann::json{{"displays", displays}}.dump();
    {
        SpareKeycodes owner(note, display);
        EXPECT_EQ(owner.recover(), 1u);
        EXPECT_EQ(owner.recover(), 0u);  // once a run
    }
    EXPECT_EQ(sym(left), static_cast<KeySym>(NoSymbol));
    EXPECT_EQ(sym(taken), other);
    EXPECT_EQ(nlohmann::json::parse(slurp(note)), (nlohmann::json{{"displays", {{":999", keys({{left, han}})}}}}));

    {
        SpareKeycodes owner(note, display);
        owner.binding({{bound, static_cast<std::uint32_t>(han)}});
        xkeymap::set_keys(dpy, {{bound, han}});
        XSync(dpy, False);
        EXPECT_TRUE(nlohmann::json::parse(slurp(note))["displays"].contains(display));
        owner.stop();
        EXPECT_EQ(owner.put_back(), 1u);
    }
    EXPECT_EQ(sym(bound), static_cast<KeySym>(NoSymbol));
    EXPECT_FALSE(nlohmann::json::parse(slurp(note))["displays"].contains(display));
    xkeymap::set_keys(dpy, {{taken, NoSymbol}});
    XSync(dpy, False);
    XCloseDisplay(dpy);
}

// A thousand distinct Chinese characters, far more than the spare keycodes hold at once, reach a
// real xterm whole and at once: it answers no ping, so it cannot show it handled one batch before
// the keycodes change, and the text is pasted instead of typed with pauses.
TEST_F(Desktop, ManyDistinctCharactersReachAnXtermWhole) {
    std::string text;
    for (char32_t c = 0x4e00; c < 0x4e00 + 1000; ++c) text::append_utf8(text, c);
    test::Xterm term(quorvel::test::scratch_dir("xterm-many"));
    ASSERT_TRUE(pump_until([&] { return term.ready(); }));
    pump_for(500);
    auto output = make_output({.confirm_limit = 10s, .restore_delay = 1s, .take_limit = 20s});
    const auto t0 = std::chrono::steady_clock::now();
    auto r = out(*output, text);
    EXPECT_TRUE(r) << r.error();
    EXPECT_TRUE(pump_until([&] { return term.text() == text; })) << term.text().size();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    std::printf("[ measure  ] 1000 distinct CJK characters into xterm: %lld ms, %lld characters a second\n",
                static_cast<long long>(ms), static_cast<long long>(1000 * 1000 / std::max<long long>(ms, 1)));
    pump_for(1300);  // the restore runs while the loop serves
}

TEST_F(Desktop, SingleAltKeysReachTheMonitorAndStayAwayFromTheFocusedWindow) {
    auto target = focused_target();
    hotkey::HotkeyPressState press_state;
    auto actions = std::make_shared<RecordingActions>(press_state);
    bool hold = false;
    hotkey::InputMonitor monitor({
        .runtime = *rt_,
        .press_state = press_state,
        .actions = actions,
        .current_recording_hotkey = [] { return std::string("RightAlt"); },
        .template_shortcuts = {},
        .hold_to_record = [&] { return hold; },
        .input_access_granted = platform::input::x_input_access_available,
        .start_tap = platform::input::start_x_input_tap,
    });
    ASSERT_TRUE(monitor.refresh_internal_hooks());
    pump_for(300);  // the tap installs on its own thread

    auto key = [](KeySym k, bool press) {
        fake_key(k, press);
        pump_for(30);
    };
    // A tap toggles.
    key(XK_Alt_R, true);
    key(XK_Alt_R, false);
    ASSERT_TRUE(pump_until([&] { return actions->calls().size() == 1; }));
    EXPECT_EQ(actions->calls()[0], "toggle AltRight");
    pump_for(400);

    // A letter in between: nothing fires and the letter reaches the window, with Alt held.
    key(XK_Alt_R, true);
    key(XK_a, true);
    key(XK_a, false);
    key(XK_Alt_R, false);
    pump_for(400);
    EXPECT_EQ(actions->calls().size(), 1u);
    EXPECT_TRUE(pump_until([&] { return target->keys().find("press a alt\n") != std::string::npos; })) << target->keys();

    // The unrouted left Alt passes; the routed right one's press never reached the window (after
    // a letter was handed on, its release does: the grab ended with the hand-over).
    key(XK_Alt_L, true);
    key(XK_Alt_L, false);
    EXPECT_TRUE(pump_until([&] { return target->keys().find("press Alt_L") != std::string::npos; })) << target->keys();
    EXPECT_EQ(target->keys().find("press Alt_R"), std::string::npos) << target->keys();
    const auto seen = target->keys();

    // Hold mode: press starts, release stops.
    hold = true;
    ASSERT_TRUE(monitor.refresh_internal_hooks());
    pump_for(100);
    key(XK_Alt_R, true);
    ASSERT_TRUE(pump_until([&] { return actions->calls().size() == 2; }));
    key(XK_Alt_R, false);
    ASSERT_TRUE(pump_until([&] { return actions->calls().size() == 3; }));
    EXPECT_EQ(actions->calls()[1], "start AltRight pending");
    EXPECT_EQ(actions->calls()[2], "stop");
    pump_for(200);
    EXPECT_EQ(target->keys(), seen);  // a plain hold: both events stayed here
}

}  // namespace
