// The first dictation end to end: the real quorvel program with a fresh home and stand-in models in
// its store, on a private X desktop (Xvfb + D-Bus + openbox) with a user-mode PulseAudio whose pipe
// source plays espeak-ng speech. Keys go in through XTest; the text comes out in another program's
// text view.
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
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "model_store/catalog.h"
#include "pulse_daemon.h"
#include "stand_in_models.h"
#include "x_session.h"
#include "test_scratch.h"
#include "eventually.h"

extern char ** environ;

using quorvel::test::eventually;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::test::RunResult;

constexpr unsigned kRate = 16000;
// What the stand-in models make of any loud speech, after the default punctuation mode
// (remove_trailing) took the final "。" away.
const std::string kSpokenText = "你好，世界";

std::string slurp(const fs::path & p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

RunResult run(const std::vector<std::string> & argv, const std::string & input = {}, bool capture = true) {
    return quorvel::test::run_program(argv, input, capture);
}

void lay_model_store(const fs::path & store) { quorvel::test::lay_dictation_models(DICTATION_MODELS_DIR, store); }

// Plays into the pipe source in real time: faint noise, and speech when asked.
class Microphone {
public:
    explicit Microphone(std::string fifo) : fifo_(std::move(fifo)), thread_([this] { loop(); }) {}
    ~Microphone() {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    void say(const std::vector<float> & speech) {
        std::lock_guard lock(mu_);
        for (float x : speech) queue_.push_back(static_cast<std::int16_t>(std::clamp(2.5f * x, -1.0f, 1.0f) * 32000.0f));
    }
    bool quiet() {
        std::lock_guard lock(mu_);
        return queue_.empty();
    }

private:
    void loop() {
        fd_ = ::open(fifo_.c_str(), O_WRONLY);
        std::mt19937 rng(7);
        std::normal_distribution<float> noise(0.0f, 10.0f);
        constexpr std::size_t kChunk = kRate / 50;  // 20 ms
        auto next = std::chrono::steady_clock::now();
        while (!stop_ && fd_ >= 0) {
            std::vector<std::int16_t> chunk(kChunk);
            {
                std::lock_guard lock(mu_);
                for (auto & s : chunk) {
                    if (queue_.empty()) s = static_cast<std::int16_t>(noise(rng));
                    else {
                        s = queue_.front();
                        queue_.pop_front();
                    }
                }
            }
            // A source that went away ends the playing; SIGPIPE is ignored by the test.
            if (::write(fd_, chunk.data(), chunk.size() * sizeof(std::int16_t)) < 0) break;
            // An idle source stops reading and the write blocks; no catching up afterwards.
            next = std::max(next + 20ms, std::chrono::steady_clock::now());
            std::this_thread::sleep_until(next);
        }
    }

    std::string fifo_;
    std::mutex mu_;
    std::deque<std::int16_t> queue_;
    std::atomic<bool> stop_{false};
    int fd_ = -1;
    std::thread thread_;
};

// The focused application: a GTK text view in a program of its own (see tests/desktop_input).
class Target {
public:
    explicit Target(fs::path dir) : dir_(std::move(dir)) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::string bin = QUORVEL_TYPE_TARGET, d = dir_.string();
        char * argv[] = {bin.data(), d.data(), nullptr};
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) pid_ = -1;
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

// One key event through XTest by keysym (xdotool would add the modifiers it thinks a key needs,
// and its Alt_R presses Alt_L too).
void key(KeySym keysym, bool press) {
    Display * dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, keysym), press ? True : False, CurrentTime);
    XSync(dpy, False);
    XCloseDisplay(dpy);
}

// Bounded: a selection owner that does not answer must not hang the test.
std::string clipboard_text() { return run({"timeout", "5", "xclip", "-o", "-selection", "clipboard"}).out; }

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
        lay_model_store(data_ / "models");
    }
    void TearDown() override {
        if (pid_ > 0) {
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
    void write_settings(const nlohmann::json & changes) {
        nlohmann::json s = {{"recording_hotkey", "Alt+ArrowLeft"}, {"hold_to_record", true}};
        s.update(changes);
        fs::create_directories(data_);
        std::ofstream(data_ / "ui_settings.json") << s.dump(2);
    }

    // Starts the program, waits until its engines are ready, then gives the focus to the target.
    void start_app() {
        const auto out = root_ / "quorvel.out";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        char * argv[] = {const_cast<char *>(QUORVEL_APP_BIN), nullptr};
        ASSERT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        // Loading the padded stand-ins takes minutes on a loaded machine; the limit stays below
        // ctest's, so a hang is reported here.
        ASSERT_TRUE(eventually([&] { return has_log("✅ 所有引擎加载成功，已就绪") || has_log("检测到选中模型未下载完整"); }, quorvel::test::kModelLoadLimit))
            << log();
        ASSERT_FALSE(has_log("检测到选中模型未下载完整")) << "the laid models were not found:\n" << log();
        // The widget was shown at start, before the target: the target opened after it takes the
        // focus. The widget hides itself soon after the engines are ready, so it need not be
        // visible now; its window only has to be there.
        ASSERT_TRUE(eventually([] { return run({"xdotool", "search", "--name", "^Quorvel$"}).code == 0; }))
            << "no widget window";
        target_ = std::make_unique<Target>(root_ / "target");
        ASSERT_TRUE(eventually([&] { return target_->ready(); })) << "the target window never got the focus";
        std::this_thread::sleep_for(300ms);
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
    std::string sink_mute() {
        auto r = run({"pactl", "--server=" + pulse_->server(), "get-sink-mute", "@DEFAULT_SINK@"});
        return r.out;
    }

    quorvel::test::XSession session_;
    std::unique_ptr<quorvel::test_support::PulseDaemon> pulse_;
    std::unique_ptr<Microphone> mic_;
    std::unique_ptr<Target> target_;
    std::vector<float> speech_;
    fs::path root_, data_;
    pid_t pid_ = -1;
};

// One program run for the Alt+Left hotkey: hold mode, then toggle mode with the output muted while
// recording (both modes are read from the settings file at each key event), then a microphone that
// goes away in the middle of a recording.
TEST_F(Dictation, AltLeftHoldAndToggleModesMuteAndAMicrophoneThatGoesAway) {
    write_settings({{"force_clipboard_input", false}});
    ASSERT_NO_FATAL_FAILURE(start_app());

    hotkey(true);
    ASSERT_TRUE(eventually([&] { return has_log("音频采集已启动（传统模式），session_id=1"); })) << log();
    speak();
    hotkey(false);
    EXPECT_TRUE(eventually([&] { return target_->text() == kSpokenText; }))
        << "typed: " << target_->text() << "\nkeys the target saw:\n" << target_->keys() << log();
    EXPECT_TRUE(eventually([&] { return has_log("[文本输出] 文本输出完成（direct input）"); })) << log();
    // The hotkey's own keys stayed with the grab: the target saw no Left arrow.
    EXPECT_EQ(target_->keys().find("press Left"), std::string::npos) << target_->keys();

    write_settings({{"recording_hotkey", "alt+ArrowLeft"}, {"hold_to_record", false}, {"mute_on_recording", true},
                    {"force_clipboard_input", false}});
    ASSERT_NE(sink_mute().find("no"), std::string::npos) << sink_mute();
    std::this_thread::sleep_for(300ms);  // past the press gate's interval
    hotkey(true);
    hotkey(false);
    ASSERT_TRUE(eventually([&] { return has_log("音频采集已启动（传统模式），session_id=2"); })) << log();
    EXPECT_TRUE(eventually([&] { return sink_mute().find("yes") != std::string::npos; })) << sink_mute();
    speak();
    hotkey(true);
    hotkey(false);
    EXPECT_TRUE(eventually([&] { return target_->text() == kSpokenText + kSpokenText; }))
        << "typed: " << target_->text() << "\nkeys the target saw:\n" << target_->keys() << log();
    EXPECT_TRUE(eventually([&] { return sink_mute().find("no") != std::string::npos; })) << sink_mute();
    EXPECT_TRUE(eventually([&] { return count_log("[Toggle模式] 快捷键触发: alt+ArrowLeft") == 2; })) << log();

    write_settings({{"recording_hotkey", "alt+ArrowLeft"}, {"force_clipboard_input", false}});
    std::this_thread::sleep_for(300ms);
    hotkey(true);
    ASSERT_TRUE(eventually([&] { return has_log("音频采集已启动（传统模式），session_id=3"); })) << log();
    mic_->say(speech_);
    std::this_thread::sleep_for(700ms);
    ASSERT_TRUE(pulse_->pactl({"unload-module", "module-pipe-source"}));
    EXPECT_TRUE(eventually([&] { return has_log("录音硬故障，session_id=3, reason=StreamError"); })) << log();
    hotkey(false);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(target_->text(), kSpokenText + kSpokenText) << "text typed after a device error";
    EXPECT_FALSE(has_log("queue=transcribe seq=3 event=enqueued")) << log();
}

// A single right Alt key goes through the input monitor (X RECORD); a text with a line break is
// pasted, and the user's clipboard comes back a second later.
TEST_F(Dictation, RightAltThroughTheInputMonitorPastesAMultiLineText) {
    write_settings({{"recording_hotkey", "AltRight"}, {"force_clipboard_input", false}});
    // The replacement dictionary turns the recognised text into two lines.
    std::ofstream(data_ / "postprocess.json") << R"({"replace_map": {"世界": "世界\n第二行"}})";
    ASSERT_NO_FATAL_FAILURE(start_app());
    ASSERT_TRUE(eventually([&] { return has_log("[InputMonitor] X11 输入监听已刷新: option=true, routes=1"); })) << log();
    ASSERT_EQ(run({"timeout", "5", "xclip", "-i", "-selection", "clipboard"}, "the user's earlier text", false).code, 0);
    ASSERT_TRUE(eventually([] { return clipboard_text() == "the user's earlier text"; }));

    key(XK_Alt_R, true);
    ASSERT_TRUE(eventually([&] { return has_log("音频采集已启动（传统模式），session_id=1"); })) << log();
    speak();
    key(XK_Alt_R, false);

    EXPECT_TRUE(eventually([&] { return target_->text() == kSpokenText + "\n第二行"; }))
        << "typed: " << target_->text() << "\nkeys the target saw:\n" << target_->keys() << log();
    EXPECT_TRUE(eventually([&] { return has_log("[文本输出] 检测到文本包含换行，将使用剪贴板粘贴链路"); })) << log();
    EXPECT_TRUE(eventually([] { return clipboard_text() == "the user's earlier text"; })) << clipboard_text();
    // The monitor swallowed the key: the focused window never saw it.
    EXPECT_EQ(target_->keys().find("Alt_R"), std::string::npos) << target_->keys();
}

}  // namespace
