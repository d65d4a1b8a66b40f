#pragma once
// The real quorvel program with a fresh home and stand-in models in its store, on a private X
// desktop (Xvfb + D-Bus + openbox) with a user-mode PulseAudio whose pipe source plays espeak-ng
// speech. Keys go in through XTest; the text comes out in another program's window.
//
// speech.h comes first: its helper must see only its own run_program.
#include "speech.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop_rig.h"
#include "eventually.h"
#include "model_store/catalog.h"
#include "pulse_daemon.h"
#include "stand_in_models.h"
#include "test_scratch.h"
#include "x_session.h"

extern char ** environ;

namespace dictation_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::test::eventually;
using quorvel::test::Microphone;
using quorvel::test::RunResult;

inline constexpr unsigned kRate = 16000;
// What the stand-in models make of any loud speech, after the default punctuation mode
// (remove_trailing) took the final "。" away.
inline const std::string kSpokenText = "你好，世界";

inline std::string slurp(const fs::path & p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline RunResult run(const std::vector<std::string> & argv, const std::string & input = {}, bool capture = true) {
    return quorvel::test::run_program(argv, input, capture);
}

inline pid_t spawn(const std::vector<std::string> & argv, const fs::path & output = {}) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!output.empty()) {
        posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    std::vector<char *> args;
    for (const auto & a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// The focused application: a GTK text view in a program of its own (see tests/desktop_input),
// optionally under another WM_CLASS, and optionally closing itself once it holds `close_after`
// characters.
class Target {
public:
    explicit Target(fs::path dir, std::string program_name = {}, std::optional<long> close_after = {}) : dir_(std::move(dir)) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::vector<std::string> argv = {QUORVEL_TYPE_TARGET, dir_.string()};
        if (!program_name.empty() || close_after) argv.push_back(program_name.empty() ? "-" : program_name);
        if (close_after) argv.push_back(std::to_string(*close_after));
        pid_ = spawn(argv);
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
    unsigned long window() const { return std::stoul("0" + slurp(dir_ / "window")); }

private:
    fs::path dir_;
    pid_t pid_ = -1;
};

using quorvel::test::Xterm;

// One key event through XTest by keysym (xdotool's Alt_R presses Alt_L too).
inline void key(KeySym keysym, bool press) { ASSERT_TRUE(quorvel::test::xtest_key(keysym, press)); }

// Bounded: a selection owner that does not answer must not hang the test.
inline std::string clipboard_text(const char * selection = "clipboard", const char * target = nullptr) {
    std::vector<std::string> argv = {"timeout", "5", "xclip", "-o", "-selection", selection};
    if (target) argv.insert(argv.end(), {"-t", target});
    return run(argv).out;
}
inline bool set_clipboard(const std::string & bytes, const char * selection = "clipboard", const char * target = nullptr) {
    std::vector<std::string> argv = {"timeout", "5", "xclip", "-i", "-selection", selection};
    if (target) argv.insert(argv.end(), {"-t", target});
    return run(argv, bytes, false).code == 0;
}

// The X window with this exact title, or 0.
inline unsigned long window_named(const std::string & title, bool visible_only = false) {
    std::vector<std::string> argv = {"xdotool", "search"};
    if (visible_only) argv.push_back("--onlyvisible");
    argv.insert(argv.end(), {"--name", "^" + title + "$"});
    const auto out = run(argv).out;
    return out.empty() ? 0 : std::stoul(out.substr(0, out.find('\n')));
}

inline unsigned long focused_window() {
    const auto out = run({"xdotool", "getwindowfocus"}).out;
    return out.empty() ? 0 : std::stoul(out);
}

class Dictation : public ::testing::Test {
protected:
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

    void SetUp() override {
        ASSERT_TRUE(session_.ok()) << session_.error();
        speech_ = quorvel::test::espeak_speech("hello world, this is a test", kRate);
        ASSERT_FALSE(speech_.empty()) << "espeak-ng or sox did not produce speech";
        auto pa = quorvel::test_support::PulseDaemon::start({.description = "Test Mic", .rate = kRate, .channels = 1});
        ASSERT_TRUE(pa) << pa.error();
        pulse_ = std::move(*pa);
        mic_ = std::make_unique<Microphone>(pulse_->fifo());

        // Short: the single-instance socket lives under it.
        static int n = 0;
        root_ = quorvel::test::scratch_dir("d" + std::to_string(++n));
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "run");
        fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        setenv("HOME", (root_ / "home").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
        setenv("PULSE_SERVER", pulse_->server().c_str(), 1);
        // The update check stays on this machine (nothing listens there).
        setenv("QUORVEL_UPDATE_ENDPOINT", "https://127.0.0.1:9/update.json", 1);
        for (const char * v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "QUORVEL_DEV_UI_DIR"}) unsetenv(v);
        data_ = root_ / "home/.local/share/Quorvel";
        quorvel::test::lay_dictation_models(DICTATION_MODELS_DIR, data_ / "models");
    }
    void TearDown() override {
        if (pulse_ && pulse_stopped_) kill(pulse_->pid(), SIGCONT);
        if (pid_ > 0) {
            kill(pid_, SIGCONT);
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        target_.reset();
        // The sound server first: an idle pipe source stops reading, and the microphone's write
        // only returns once the pipe has no reader.
        pulse_.reset();
        mic_.reset();
    }

    // The settings file the program starts with; an existing file also keeps onboarding away.
    void write_settings(const nlohmann::json & changes = nlohmann::json::object()) {
        nlohmann::json s = {{"recording_hotkey", "Alt+ArrowLeft"}, {"hold_to_record", true}};
        if (changes.is_object()) s.update(changes);
        fs::create_directories(data_);
        std::ofstream(data_ / "ui_settings.json") << s.dump(2);
    }
    // The replacement dictionary the program loads at start.
    void write_replacements(const nlohmann::json & map) {
        fs::create_directories(data_);
        std::ofstream(data_ / "postprocess.json") << nlohmann::json{{"replace_map", map}}.dump();
    }

    // Starts the program and waits until its engines are ready (or, without `engines`, until its
    // setup has run).
    void start_program(bool engines = true) {
        const auto out = root_ / "quorvel.out";
        std::ofstream(out, std::ios::app) << "---- start\n";
        pid_ = spawn({QUORVEL_APP_BIN}, out);
        ASSERT_GT(pid_, 0);
        if (!engines) {
            ASSERT_TRUE(eventually([&] { return has_log("[quorvel_lib::app_setup][INFO] 应用版本: "); })) << log();
            return;
        }
        // Loading the padded stand-ins takes minutes on a loaded machine; the limit stays below
        // ctest's, so a hang is reported here.
        ASSERT_TRUE(eventually([&] { return count_log("✅ 所有引擎加载成功，已就绪") > loads_ || has_log("检测到选中模型未下载完整"); },
                               quorvel::test::kModelLoadLimit))
            << log();
        ++loads_;
        ASSERT_FALSE(has_log("检测到选中模型未下载完整")) << "the laid models were not found:\n" << log();
        // The widget was shown at start, before the target: the target opened after it takes the
        // focus. The widget hides itself soon after the engines are ready, so it need not be
        // visible now; its window only has to be there.
        ASSERT_TRUE(eventually([] { return window_named("Quorvel") != 0; })) << "no widget window";
    }
    // Starts the program, waits for its engines, then gives the focus to a new text view.
    void start_app() {
        ASSERT_NO_FATAL_FAILURE(start_program());
        ASSERT_NO_FATAL_FAILURE(focus_target());
    }
    void focus_target(std::string program_name = {}, std::optional<long> close_after = {}) {
        target_.reset();
        target_ = std::make_unique<Target>(root_ / "target", std::move(program_name), close_after);
        ASSERT_TRUE(eventually([&] { return target_->ready(); })) << "the target window never got the focus";
        std::this_thread::sleep_for(300ms);
    }
    // Ends the program with `signal` and waits; the exit code, or -1 for a death by signal.
    int end_program(int signal) {
        kill(pid_, signal);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string log() const { return slurp(data_ / "logs/Quorvel.log"); }
    bool has_log(const std::string & text) const { return log().find(text) != std::string::npos; }
    std::size_t count_log(const std::string & text) const {
        const auto l = log();
        std::size_t n = 0;
        for (auto at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
        return n;
    }

    // Speaks into the microphone and waits until the last sample has been played.
    void speak() {
        mic_->say(speech_);
        ASSERT_TRUE(eventually([&] { return mic_->quiet(); }));
        std::this_thread::sleep_for(400ms);
    }
    void hotkey(bool press) {
        if (press) {
            key(XK_Alt_L, true);
            key(XK_Left, true);
        } else {
            key(XK_Left, false);
            key(XK_Alt_L, false);
        }
    }
    // A tap of the toggle hotkey, past the press gate's interval since the last one.
    void tap_hotkey() {
        std::this_thread::sleep_for(350ms);
        hotkey(true);
        hotkey(false);
    }
    // "yes" or "no" for the sink, as pactl reports it.
    std::string sink_mute(const std::string & sink = "@DEFAULT_SINK@") {
        auto r = run({"pactl", "--server=" + pulse_->server(), "get-sink-mute", sink});
        if (r.out.find("yes") != std::string::npos) return "yes";
        if (r.out.find("no") != std::string::npos) return "no";
        return r.out;
    }
    void stop_sound_server(bool stop) {
        kill(pulse_->pid(), stop ? SIGSTOP : SIGCONT);
        pulse_stopped_ = stop;
    }

    quorvel::test::XSession session_;
    std::unique_ptr<quorvel::test_support::PulseDaemon> pulse_;
    std::unique_ptr<Microphone> mic_;
    std::unique_ptr<Target> target_;
    std::vector<float> speech_;
    fs::path root_, data_;
    pid_t pid_ = -1;
    std::size_t loads_ = 0;  // engine loads seen in the log (one per start)
    bool pulse_stopped_ = false;
};

}  // namespace dictation_e2e
