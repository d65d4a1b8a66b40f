// Dictation as it goes on real Linux desktops, each case through the real program: a real xterm,
// the lock keys and a second layout, the speakers it mutes when the program is killed or quits,
// what the user had on the clipboard, a sound server that stops answering (for seconds, and past
// its client library's time-outs), a locked database, a large dictionary import, a second launch
// during a recording and one from a long runtime folder, a stopped program, a window that closes
// while text is typed into it, the hotkey pressed while a long text is typed, and a quit or a kill
// in the middle of typing.
#include "dictation_fixture.h"

#include <X11/XKBlib.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>

#include "tray_menu.h"
#include "window_ping.h"

namespace dictation_e2e {
namespace {

// A window whose main loop waits on nothing answers a ping in milliseconds; a loaded machine can
// hold it up for a while, but not for the seconds a sound-server call or a locked database takes.
constexpr auto kAnswering = 2500ms;

class RealDesktop : public Dictation {
protected:
    // One dictation with the Alt+Left hold hotkey; `n` counts the captures of this test so far.
    void dictate(std::size_t n) {
        hotkey(true);
        ASSERT_TRUE(eventually([&] { return count_log("音频采集已启动（传统模式）") >= n; })) << log();
        ASSERT_NO_FATAL_FAILURE(speak());
        hotkey(false);
    }
    // Waits for the toggle hotkey's recording with the output muted.
    void start_muted_recording(std::size_t n, const std::string & sink = "speakers") {
        tap_hotkey();
        ASSERT_TRUE(eventually([&] { return count_log("音频采集已启动（传统模式）") >= n; })) << log();
        ASSERT_TRUE(eventually([&] { return sink_mute(sink) == "yes"; })) << sink_mute(sink) << log();
    }
    void pactl(const std::vector<std::string> & args) { ASSERT_TRUE(pulse_->pactl(args)) << args.front(); }

    // The real pages with `probe` loaded beside them in every window; false without a front end.
    bool serve_pages_with(const fs::path & probe) {
        if (std::string_view(QUORVEL_UI_DIST).empty() || !fs::is_regular_file(fs::path(QUORVEL_UI_DIST) / "index.html"))
            return false;
        const auto dev = root_ / "ui-dev";
        fs::copy(QUORVEL_UI_DIST, dev, fs::copy_options::recursive);
        fs::copy_file(probe, dev / "quorvel-probe.js");
        auto index = slurp(dev / "index.html");
        const auto head_end = index.find("</head>");
        if (head_end == std::string::npos) return false;
        index.insert(head_end, "<script type=\"module\" src=\"/quorvel-probe.js\"></script>\n");
        std::ofstream(dev / "index.html", std::ios::trunc) << index;
        setenv("QUORVEL_DEV_UI_DIR", dev.c_str(), 1);
        return true;
    }
    // Asks the probe for a step ("go:<name>" on the clipboard) and waits for its report there.
    nlohmann::json page_step(const std::string & name, std::chrono::milliseconds limit = quorvel::test::kHangLimit) {
        nlohmann::json report;
        EXPECT_TRUE(set_clipboard("go:" + name));
        EXPECT_TRUE(eventually([&] {
            report = nlohmann::json::parse(clipboard_text(), nullptr, false);
            return report.is_object() && report.value("probe", "") == name;
        }, limit)) << name << log();
        std::printf("[ measure  ] %s: %s\n", name.c_str(), report.dump().c_str());
        return report;
    }
};

// A multi-line dictation into a real xterm goes in with Shift+Insert, PRIMARY holding the text as
// xterm reads it; afterwards the clipboard and PRIMARY hold what the user had there before.
TEST_F(RealDesktop, XtermTakesAPasteAndBothSelectionsComeBack) {
    write_settings();
    write_replacements({{"世界", "世界\n第二行"}});
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_TRUE(set_clipboard("the user's earlier text"));
    ASSERT_TRUE(set_clipboard("an earlier selection", "primary"));
    Xterm xterm(root_ / "xterm");
    ASSERT_TRUE(eventually([&] { return xterm.ready(); }));
    std::this_thread::sleep_for(500ms);

    ASSERT_NO_FATAL_FAILURE(dictate(1));
    EXPECT_TRUE(eventually([&] { return xterm.text() == kSpokenText + "\n第二行"; })) << xterm.text() << log();
    EXPECT_TRUE(eventually([&] { return has_log("[文本输出] 文本输出完成（剪贴板回退）"); })) << log();
    EXPECT_TRUE(eventually([] { return clipboard_text() == "the user's earlier text"; })) << clipboard_text();
    EXPECT_TRUE(eventually([] { return clipboard_text("primary") == "an earlier selection"; })) << clipboard_text("primary");
}

// Caps Lock with Num Lock, and Caps Lock with a Russian layout active: the typed text is what was
// dictated (letters of both cases, digits that Num Lock would take to the keypad).
TEST_F(RealDesktop, TheLockKeysAndASecondLayoutDoNotChangeTheTypedText) {
    ASSERT_EQ(run({"setxkbmap", "-layout", "us,ru"}).code, 0);
    write_settings({{"force_clipboard_input", false}});
    write_replacements({{"世界", "World wide 42"}});
    ASSERT_NO_FATAL_FAILURE(start_app());
    const std::string said = "你好，World wide 42";
    auto lock = [](unsigned mods, unsigned group) {
        Display * dpy = XOpenDisplay(nullptr);
        XkbLockModifiers(dpy, XkbUseCoreKbd, LockMask | Mod2Mask, mods);
        XkbLockGroup(dpy, XkbUseCoreKbd, group);
        XSync(dpy, False);
        XCloseDisplay(dpy);
    };
    lock(LockMask | Mod2Mask, 0);
    ASSERT_NO_FATAL_FAILURE(dictate(1));
    EXPECT_TRUE(eventually([&] { return target_->text() == said; })) << target_->text() << log();
    lock(LockMask, 1);
    ASSERT_NO_FATAL_FAILURE(dictate(2));
    EXPECT_TRUE(eventually([&] { return target_->text() == said + said; })) << target_->text() << log();
    lock(0, 0);
    // Typed, not pasted.
    EXPECT_TRUE(eventually([&] { return count_log("[文本输出] 文本输出完成（direct input）") == 2; })) << log();
}

// "Mute while recording" never leaves the speakers muted: not when the program is killed during a
// recording (the next start unmutes them), not when the default output changes meanwhile, not on
// SIGTERM or the tray's quit; and what the user had muted stays muted.
TEST_F(RealDesktop, TheMutedOutputComesBackAfterAKillAQuitOrANewDefault) {
    write_settings({{"hold_to_record", false}, {"mute_on_recording", true}});
    ASSERT_NO_FATAL_FAILURE(start_app());
    const auto note = data_ / "muted_output.json";

    // Killed: still muted, and remembered; the next start unmutes.
    ASSERT_NO_FATAL_FAILURE(start_muted_recording(1));
    EXPECT_TRUE(fs::exists(note));
    end_program(SIGKILL);
    EXPECT_EQ(sink_mute("speakers"), "yes");
    ASSERT_NO_FATAL_FAILURE(start_app());
    EXPECT_TRUE(eventually([&] { return sink_mute("speakers") == "no"; })) << log();
    EXPECT_TRUE(has_log("已恢复上次录音时静音的输出: speakers")) << log();
    EXPECT_FALSE(fs::exists(note));

    // The user's own mute: left as it is.
    ASSERT_NO_FATAL_FAILURE(pactl({"set-sink-mute", "speakers", "1"}));
    tap_hotkey();
    ASSERT_TRUE(eventually([&] { return has_log("系统已处于静音状态，跳过静音操作"); })) << log();
    tap_hotkey();
    ASSERT_TRUE(eventually([&] { return count_log("停止录音") >= 1; })) << log();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(sink_mute("speakers"), "yes");
    ASSERT_NO_FATAL_FAILURE(pactl({"set-sink-mute", "speakers", "0"}));

    // Headphones plugged in mid-recording (a new default output): the speakers come back.
    ASSERT_NO_FATAL_FAILURE(pactl({"load-module", "module-null-sink", "sink_name=headphones"}));
    ASSERT_NO_FATAL_FAILURE(start_muted_recording(3));
    ASSERT_NO_FATAL_FAILURE(pactl({"set-default-sink", "headphones"}));
    tap_hotkey();
    EXPECT_TRUE(eventually([&] { return sink_mute("speakers") == "no"; })) << log();
    EXPECT_EQ(sink_mute("headphones"), "no");
    ASSERT_NO_FATAL_FAILURE(pactl({"set-default-sink", "speakers"}));

    // SIGTERM: a normal quit.
    ASSERT_NO_FATAL_FAILURE(start_muted_recording(4));
    EXPECT_EQ(end_program(SIGTERM), 0) << slurp(root_ / "quorvel.out");
    EXPECT_EQ(sink_mute("speakers"), "no");

    // The tray's quit.
    ASSERT_NO_FATAL_FAILURE(start_app());
    ASSERT_NO_FATAL_FAILURE(start_muted_recording(5));
    std::optional<std::pair<std::string, std::string>> quit;
    ASSERT_TRUE(eventually([&] { return (quit = quorvel::test::find_tray_item({"退出", "Quit"})).has_value(); }));
    ASSERT_TRUE(quorvel::test::click_tray_item(*quit));
    int status = 0;
    ASSERT_TRUE(eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }));
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(sink_mute("speakers"), "no");
    EXPECT_FALSE(fs::exists(note));
}

// A copied file and HTML without text: after a paste every form the owner offered is back.
TEST_F(RealDesktop, ACopiedFileOrHtmlIsOnTheClipboardAgainAfterAPaste) {
    write_settings();
    write_replacements({{"世界", "世界\n第二行"}});
    ASSERT_NO_FATAL_FAILURE(start_app());
    const std::pair<const char *, const char *> offered[] = {{"text/uri-list", "file:///home/user/report.pdf\r\n"},
                                                             {"text/html", "<p>only <b>HTML</b></p>"}};
    std::string expected;
    std::size_t n = 0;
    for (const auto & [type, bytes] : offered) {
        SCOPED_TRACE(type);
        ASSERT_TRUE(set_clipboard(bytes, "clipboard", type));
        ASSERT_TRUE(eventually([&] { return clipboard_text("clipboard", type) == bytes; }));
        ASSERT_NO_FATAL_FAILURE(dictate(++n));
        expected += kSpokenText + "\n第二行";
        EXPECT_TRUE(eventually([&] { return target_->text() == expected; })) << target_->text() << log();
        EXPECT_TRUE(eventually([&] { return clipboard_text("clipboard", type) == bytes; })) << clipboard_text("clipboard", type);
    }
}

// Slow work never holds a window: the widget answers the window manager's ping within moments
// while the sound server hangs, while the database is locked, and during a large import; each
// command answers at its own time.
TEST_F(RealDesktop, AHungSoundServerALockedDatabaseAndALargeImportNeverFreezeAWindow) {
    const auto page = root_ / "page";
    fs::copy(BUSY_PAGE_DIR, page, fs::copy_options::recursive);
    setenv("QUORVEL_DEV_UI_DIR", page.c_str(), 1);
    write_settings();
    ASSERT_NO_FATAL_FAILURE(start_program());
    unsetenv("QUORVEL_DEV_UI_DIR");
    const auto widget = window_named("Quorvel");
    ASSERT_NE(widget, 0u);
    // Each phase on the page, with the window pinged all along; its findings by command.
    auto phase = [&](const std::string & go, const std::string & name, std::chrono::milliseconds & longest) {
        std::map<std::string, nlohmann::json> by_command;
        quorvel::test::WindowPinger ping(widget);
        EXPECT_TRUE(set_clipboard(go));
        nlohmann::json report;
        EXPECT_TRUE(eventually([&] {
            report = nlohmann::json::parse(clipboard_text(), nullptr, false);
            return report.is_object() && report.value("probe", "") == name;
        })) << name << log();
        ping.stop();
        longest = ping.longest();
        EXPECT_GT(ping.answered(), 0);
        if (report.contains("results"))
            for (const auto & r : report["results"]) {
                by_command[r["command"].get<std::string>()] = r;
                std::printf("[ measure  ] %s: %s answered in %d ms%s\n", name.c_str(), r.value("command", "").c_str(),
                            r.value("ms", -1), r.value("ok", false) ? "" : (" with " + r.value("error", "")).c_str());
            }
        std::printf("[ measure  ] %s: longest ping %lld ms over %d answers\n", name.c_str(),
                    static_cast<long long>(longest.count()), ping.answered());
        return by_command;
    };

    // The sound server stops answering.
    std::chrono::milliseconds longest{};
    stop_sound_server(true);
    auto sound = phase("go:sound", "sound", longest);
    stop_sound_server(false);
    EXPECT_LT(longest, kAnswering);
    for (const char * c : {"list_available_microphones", "start_microphone_preview"}) {
        SCOPED_TRACE(c);
        EXPECT_FALSE(sound[c].value("ok", true)) << sound[c].dump();
        EXPECT_NE(sound[c].value("error", "").find("声音服务器在 3000 毫秒内没有应答"), std::string::npos) << sound[c].dump();
        EXPECT_LT(sound[c].value("ms", 0), 10000) << sound[c].dump();
    }
    EXPECT_TRUE(sound["set_keep_microphone_alive_setting"].value("ok", false)) << sound["set_keep_microphone_alive_setting"].dump();
    EXPECT_LT(sound["set_keep_microphone_alive_setting"].value("ms", 99999), 2000);

    // Another program holds the database.
    const auto db_path = data_ / "quorvel.db";
    ASSERT_TRUE(eventually([&] { return fs::exists(db_path); }));
    sqlite3 * db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto database = phase("go:database", "database", longest);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_LT(longest, kAnswering);
    EXPECT_GE(database["list_prompt_templates"].value("ms", 0), 4000) << database["list_prompt_templates"].dump();
    EXPECT_LT(database["get_floating_ball_enabled"].value("ms", 99999), 2000) << database["get_floating_ball_enabled"].dump();

    // 100,000 rules.
    const auto rules = root_ / "rules.json";
    {
        nlohmann::json map = nlohmann::json::object();
        for (int i = 0; i < 100000; ++i) map["词条" + std::to_string(i)] = "替换" + std::to_string(i);
        std::ofstream(rules) << nlohmann::json{{"replace_map", map}}.dump();
    }
    auto imported = phase("go:import:" + rules.string(), "import", longest);
    EXPECT_LT(longest, kAnswering);
    EXPECT_TRUE(imported["import_replace_dict"].value("ok", false)) << imported["import_replace_dict"].dump();
}

// Calls stuck on a stopped sound server past its client library's own time-outs (about 30 s,
// which end a query that gets no answer): onboarding's microphone step with its preview and
// checks, the microphone list, and two recordings 5 s apart. The program lives through it; once the
// server answers again the step shows the microphone without the user leaving the window, and a
// dictation works, without a restart.
TEST_F(RealDesktop, SoundServerCallsStuckPastTheirTimeOutsLeaveTheProgramWorking) {
    ASSERT_TRUE(serve_pages_with(ONBOARDING_PROBE)) << "this build has no front end: scripts/setup installs node and npm";
    // No settings file: the tour opens at start.
    ASSERT_NO_FATAL_FAILURE(start_program(false));
    const auto stopped_at = std::chrono::steady_clock::now();
    stop_sound_server(true);
    auto mic = page_step("tour-mic");
    EXPECT_EQ(mic["step"], 2) << mic.dump();
    EXPECT_NE(mic.value("list", "").find("声音服务器在 3000 毫秒内没有应答"), std::string::npos) << mic.dump();
    EXPECT_LT(mic.value("listMs", 99999), 10000) << mic.dump();

    ASSERT_TRUE(eventually([&] { return has_log("✅ 所有引擎加载成功，已就绪"); }, quorvel::test::kModelLoadLimit)) << log();
    hotkey(true);
    hotkey(false);
    std::this_thread::sleep_for(5s);
    hotkey(true);
    hotkey(false);
    const auto last_call = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(std::max(stopped_at + 45s, last_call + 32s));
    stop_sound_server(false);
    std::printf("[ measure  ] the sound server answers again after %lld s\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - stopped_at).count()));
    ASSERT_EQ(waitpid(pid_, nullptr, WNOHANG), 0) << "the program ended\n" << slurp(root_ / "quorvel.out") << log();

    auto after = page_step("tour-after", 90s);
    EXPECT_EQ(after["recovered"], true) << after.dump();
    EXPECT_EQ(after["device"], "Test Mic") << after.dump();
    EXPECT_EQ(after["list"], R"([{"name":"Test Mic","isDefault":true}])") << after.dump();
    page_step("tour-skip");
    ASSERT_TRUE(eventually([&] { return fs::exists(data_ / "ui_settings.json"); })) << log();

    ASSERT_NO_FATAL_FAILURE(focus_target());
    ASSERT_NO_FATAL_FAILURE(dictate(count_log("音频采集已启动（传统模式）") + 1));
    EXPECT_TRUE(eventually([&] { return target_->text() == kSpokenText; })) << target_->text() << log();
    EXPECT_EQ(waitpid(pid_, nullptr, WNOHANG), 0) << slurp(root_ / "quorvel.out");
}

// A second launch while the user dictates, from another runtime directory: it hands over, the
// settings window comes up without the focus, and the text reaches the user's window.
TEST_F(RealDesktop, ASecondLaunchDuringARecordingLeavesTheFocusWithTheUsersWindow) {
    write_settings({{"hold_to_record", false}});
    ASSERT_NO_FATAL_FAILURE(start_app());
    const auto mine = target_->window();
    ASSERT_NE(mine, 0u);
    tap_hotkey();
    ASSERT_TRUE(eventually([&] { return has_log("音频采集已启动（传统模式），session_id=1"); })) << log();
    mic_->say(speech_);

    const auto other_run = root_ / "run-other";
    fs::create_directories(other_run);
    fs::permissions(other_run, fs::perms::owner_all, fs::perm_options::replace);
    const std::string own_run = getenv("XDG_RUNTIME_DIR");
    setenv("XDG_RUNTIME_DIR", other_run.c_str(), 1);
    auto second = run({QUORVEL_APP_BIN});
    setenv("XDG_RUNTIME_DIR", own_run.c_str(), 1);
    EXPECT_EQ(second.code, 0) << second.out;
    EXPECT_TRUE(eventually([] { return window_named("Quorvel (Settings|设置)", true) != 0; })) << log();
    EXPECT_TRUE(has_log("录音或转写进行中，设置窗口显示但不获取焦点")) << log();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(focused_window(), mine);

    ASSERT_TRUE(eventually([&] { return mic_->quiet(); }));
    std::this_thread::sleep_for(400ms);
    tap_hotkey();
    EXPECT_TRUE(eventually([&] { return target_->text() == kSpokenText; })) << target_->text() << log();
    EXPECT_EQ(count_log("应用启动"), 1u) << "the second launch started an instance of its own";
}

// A runtime folder deeper than a socket's address holds: a second launch still hands over to the
// running program and ends, instead of starting a second one on the same data.
TEST_F(RealDesktop, ASecondLaunchWithALongRuntimeFolderHandsOver) {
    auto run_dir = root_ / "run";
    while (run_dir.string().size() < 120) run_dir /= "a-long-runtime-folder";
    fs::create_directories(run_dir);
    fs::permissions(run_dir, fs::perms::owner_all, fs::perm_options::replace);
    setenv("XDG_RUNTIME_DIR", run_dir.c_str(), 1);
    write_settings();
    ASSERT_NO_FATAL_FAILURE(start_program(false));
    // Bound before the log began.
    EXPECT_TRUE(fs::exists(run_dir / "Quorvel.sock")) << log();

    // Bounded: a second instance would stay.
    auto second = run({"timeout", "60", QUORVEL_APP_BIN});
    EXPECT_EQ(second.code, 0) << second.out;
    EXPECT_TRUE(eventually([&] { return has_log("检测到应用已在运行，将显示现有窗口"); })) << log();
    EXPECT_EQ(count_log("应用启动"), 1u) << "the second launch started an instance of its own";
}

// The program is stopped (SIGSTOP) with a Right Alt hotkey: a press of Right Alt does not hold
// the desktop's keyboard, so the next key still reaches the focused window.
TEST_F(RealDesktop, AStoppedProgramNeverHoldsTheKeyboard) {
    write_settings({{"recording_hotkey", "AltRight"}, {"hold_to_record", false}});
    ASSERT_NO_FATAL_FAILURE(start_app());
    ASSERT_TRUE(eventually([&] { return has_log("[InputMonitor] X11 输入监听已刷新: option=true, routes=1"); })) << log();
    std::this_thread::sleep_for(500ms);
    kill(pid_, SIGSTOP);
    key(XK_Alt_R, true);
    key(XK_Alt_R, false);
    const auto t0 = std::chrono::steady_clock::now();
    key(XK_y, true);
    key(XK_y, false);
    const bool reached = eventually([&] { return target_->keys().find("press y") != std::string::npos; }, 10s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    kill(pid_, SIGCONT);
    EXPECT_TRUE(reached) << target_->keys();
    std::printf("[ measure  ] stopped program: the next key reached the window after %lld ms\n", static_cast<long long>(took.count()));
}

// The focused window closes while a long text is typed into it: the output fails with the count it
// took (never more than it shows), and the text is not pasted into whatever has the focus now.
TEST_F(RealDesktop, AWindowThatClosesMidTypingFailsTheOutputWithTheCount) {
    write_settings({{"force_clipboard_input", false}});
    // A rule's replacement holds at most 256 characters.
    write_replacements({{"你好", std::string(256, 'x')}, {"世界", std::string(256, 'y')}});
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(focus_target("", 300));
    ASSERT_NO_FATAL_FAILURE(dictate(1));
    const std::string line = "输入过程中焦点窗口已关闭或切换，已确认输入 ";
    ASSERT_TRUE(eventually([&] { return has_log(line); })) << log();
    const auto l = log();
    unsigned delivered = 0, total = 0;
    ASSERT_EQ(std::sscanf(l.c_str() + l.find(line) + line.size(), "%u/%u", &delivered, &total), 2);
    std::printf("[ measure  ] window closed at 300 characters: %u of %u confirmed\n", delivered, total);
    EXPECT_EQ(total, 513u);
    EXPECT_GT(delivered, 0u);
    EXPECT_LE(delivered, 300u);
    EXPECT_FALSE(has_log("使用剪贴板粘贴回退链路")) << log();
}

// The whole core keymap: what each keycode gives at each level.
std::vector<KeySym> keymap() {
    Display * dpy = XOpenDisplay(nullptr);
    if (!dpy) return {};
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(dpy, &min, &max);
    KeySym * map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per);
    std::vector<KeySym> out(map, map + (max - min + 1) * per);
    XFree(map);
    XCloseDisplay(dpy);
    return out;
}

// The rules that make "你好，世界" a long text: each of the four characters becomes 256 others.
nlohmann::json long_text_rules(const std::function<std::string(int block, int i)> & at) {
    nlohmann::json rules = nlohmann::json::object();
    const char * words[] = {"你", "好", "世", "界"};
    for (int b = 0; b < 4; ++b) {
        std::string v;
        for (int i = 0; i < 256; ++i) v += at(b, i);
        rules[words[b]] = v;
    }
    return rules;
}
std::string long_text(const nlohmann::json & rules) {
    return rules["你"].get<std::string>() + rules["好"].get<std::string>() + "，" + rules["世"].get<std::string>() +
           rules["界"].get<std::string>();
}

// The hotkey of the next dictation held while a text of 1,025 characters is due: the typing pauses
// while the key is down (its grab would take the keys, Alt would change them) and both texts arrive
// whole and in order. Into a GTK view the press comes when the first text is half typed; xterm
// takes a text like this within milliseconds, so there it comes as soon as the first recording has
// stopped, mostly before that text is ready.
TEST_F(RealDesktop, TheHotkeyPressedDuringALongTypingLosesNothing) {
    write_settings({{"force_clipboard_input", false}});
    // Letters and digits in no repeating order, so a gap or a swap shows.
    const auto rules = long_text_rules([](int b, int i) {
        static const std::string chars = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
        return std::string(1, chars[(b * 131 + i * 37 + i * i) % chars.size()]);
    });
    write_replacements(rules);
    const std::string text = long_text(rules);
    ASSERT_EQ(text.size(), 1024u + std::string("，").size());
    ASSERT_NO_FATAL_FAILURE(start_program());
    struct Case {
        const char * name;
        bool xterm;
        std::size_t press_at;  // characters in the window when the next hotkey goes down
    };
    const Case cases[] = {{"GTK, half typed", false, 400}, {"xterm, at once", true, 0}};
    std::size_t n = 0;
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Xterm> term;
        if (c.xterm) {
            target_.reset();
            term = std::make_unique<Xterm>(root_ / "xterm");
            ASSERT_TRUE(eventually([&] { return term->ready(); }));
            std::this_thread::sleep_for(500ms);
        } else {
            ASSERT_NO_FATAL_FAILURE(focus_target());
        }
        auto received = [&] { return c.xterm ? term->text() : target_->text(); };
        const auto done_before = count_log("[文本输出] 文本输出完成");
        const auto typed_before = count_log("[文本输出] 文本输出完成（direct input）");
        ASSERT_NO_FATAL_FAILURE(dictate(++n));
        if (c.press_at > 0) {
            ASSERT_TRUE(eventually([&] { return received().size() >= c.press_at; })) << log();
        } else {
            // Once the first recording's finish has opened the press gate again.
            ASSERT_TRUE(eventually([&] { return count_log("停止录音") >= n; })) << log();
            std::this_thread::sleep_for(100ms);
        }
        const auto seen = received().size();
        ASSERT_NO_FATAL_FAILURE(dictate(++n));
        EXPECT_TRUE(eventually([&] { return count_log("[文本输出] 文本输出完成") >= done_before + 2 || has_log("已确认输入"); }))
            << log();
        // xterm hands the keys on to its shell, which writes them out a moment later.
        EXPECT_TRUE(eventually([&] { return received() == text + text; }, 10s)) << received() << log();
        std::printf("[ measure  ] %s: %zu bytes in the window at the press, %zu of %zu at the end\n", c.name, seen,
                    received().size(), 2 * text.size());
        EXPECT_EQ(count_log("[文本输出] 文本输出完成（direct input）"), typed_before + 2) << log();
        EXPECT_EQ(count_log("已确认输入"), 0u) << log();
    }
}

// A quit (SIGTERM) while a long text is typed through the spare keycodes leaves the keymap as it
// was; a kill leaves keycodes bound, and the next start puts them back.
TEST_F(RealDesktop, AQuitOrAKillDuringTypingLeavesTheKeymapAsItWas) {
    write_settings({{"force_clipboard_input", false}});
    // 1,024 distinct characters: the spare keycodes change some sixty times.
    write_replacements(long_text_rules([](int b, int i) {
        const unsigned cp = 0x4e00 + b * 256 + i;  // three bytes in UTF-8
        return std::string{static_cast<char>(0xe0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3f)),
                           static_cast<char>(0x80 | (cp & 0x3f))};
    }));
    const auto before = keymap();
    ASSERT_FALSE(before.empty());
    const auto note = data_ / "spare_keycodes.json";
    std::size_t n = 0;

    ASSERT_NO_FATAL_FAILURE(start_app());
    ASSERT_NO_FATAL_FAILURE(dictate(++n));
    ASSERT_TRUE(eventually([&] { return target_->text().size() >= 150; })) << log();
    EXPECT_EQ(end_program(SIGTERM), 0) << slurp(root_ / "quorvel.out");
    EXPECT_EQ(keymap(), before);
    EXPECT_FALSE(fs::exists(note));
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(target_->text().size(), 1025u * 3) << "the quit came after the typing";

    ASSERT_NO_FATAL_FAILURE(start_app());
    ASSERT_NO_FATAL_FAILURE(dictate(++n));
    ASSERT_TRUE(eventually([&] { return target_->text().size() >= 150; })) << log();
    end_program(SIGKILL);
    ASSERT_NE(keymap(), before) << "the kill came after the keycodes were clear again";
    EXPECT_TRUE(fs::exists(note));
    ASSERT_NO_FATAL_FAILURE(start_program(false));
    EXPECT_TRUE(eventually([&] { return keymap() == before; })) << log();
    EXPECT_TRUE(has_log("已恢复上次运行留在键盘映射中的")) << log();
    EXPECT_FALSE(fs::exists(note));
}

}  // namespace
}  // namespace dictation_e2e
