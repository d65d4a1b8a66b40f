#pragma once
// Pieces of a desktop for tests of the real program: a microphone that plays into a pipe source of
// the test's sound server in real time, the focused application (tests/desktop_input's type_target,
// or a real xterm) and single key events through XTest. Link X11 and Xtst.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char ** environ;

namespace quorvel::test {

inline std::string read_file(const std::filesystem::path & p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Plays faint noise into the FIFO of a pipe source, and speech when asked, 20 ms at a time. The
// process should ignore SIGPIPE: a source that goes away ends the playing.
class Microphone {
public:
    explicit Microphone(std::string fifo, unsigned rate = 16000)
        : fifo_(std::move(fifo)), chunk_(rate / 50), thread_([this] { loop(); }) {}
    ~Microphone() {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    Microphone(const Microphone &) = delete;
    Microphone & operator=(const Microphone &) = delete;

    void say(const std::vector<float> & speech, float gain = 2.5f) {
        std::lock_guard lock(mu_);
        for (float x : speech) queue_.push_back(static_cast<std::int16_t>(std::clamp(gain * x, -1.0f, 1.0f) * 32000.0f));
    }
    bool quiet() {
        std::lock_guard lock(mu_);
        return queue_.empty();
    }

private:
    void loop() {
        using namespace std::chrono_literals;
        fd_ = ::open(fifo_.c_str(), O_WRONLY);
        std::mt19937 rng(7);
        std::normal_distribution<float> noise(0.0f, 10.0f);
        auto next = std::chrono::steady_clock::now();
        while (!stop_ && fd_ >= 0) {
            std::vector<std::int16_t> chunk(chunk_);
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
            if (::write(fd_, chunk.data(), chunk.size() * sizeof(std::int16_t)) < 0) break;
            // An idle source stops reading and the write blocks; no catching up afterwards.
            next = std::max(next + 20ms, std::chrono::steady_clock::now());
            std::this_thread::sleep_until(next);
        }
    }

    std::string fifo_;
    std::size_t chunk_;
    std::mutex mu_;
    std::deque<std::int16_t> queue_;
    std::atomic<bool> stop_{false};
    int fd_ = -1;
    std::thread thread_;
};

// The focused application: type_target's GTK text view in a program of its own, writing its text
// and the key events it saw into `dir`.
class FocusTarget {
public:
    FocusTarget(const std::string & program, std::filesystem::path dir) : dir_(std::move(dir)) {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::string bin = program, d = dir_.string();
        char * argv[] = {bin.data(), d.data(), nullptr};
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~FocusTarget() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    FocusTarget(const FocusTarget &) = delete;
    FocusTarget & operator=(const FocusTarget &) = delete;

    bool ready() const { return std::filesystem::exists(dir_ / "ready"); }
    std::string text() const { return read_file(dir_ / "text"); }
    std::string keys() const { return read_file(dir_ / "keys"); }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
};

// A real xterm whose shell passes every byte it gets to a file (raw mode: no line editing).
class Xterm {
public:
    explicit Xterm(std::filesystem::path dir) : dir_(std::move(dir)) {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        const auto out = dir_ / "received";
        const std::string script = "stty raw -echo; touch '" + (dir_ / "ready").string() + "'; exec cat > '" + out.string() + "'";
        std::vector<std::string> argv = {"xterm", "-u8", "-geometry", "80x10", "-e", "/bin/sh", "-c", script};
        std::vector<char *> args;
        for (auto & a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    }
    ~Xterm() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    Xterm(const Xterm &) = delete;
    Xterm & operator=(const Xterm &) = delete;

    bool ready() const { return std::filesystem::exists(dir_ / "ready"); }
    // What the terminal passed on; a pasted line break arrives as a carriage return.
    std::string text() const {
        auto s = read_file(dir_ / "received");
        std::replace(s.begin(), s.end(), '\r', '\n');
        return s;
    }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
};

// One key event by keysym (xdotool would add the modifiers it thinks a key needs). False without
// a display.
inline bool xtest_key(KeySym keysym, bool press) {
    Display * dpy = XOpenDisplay(nullptr);
    if (dpy == nullptr) return false;
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, keysym), press ? True : False, CurrentTime);
    XSync(dpy, False);
    XCloseDisplay(dpy);
    return true;
}

}  // namespace quorvel::test
