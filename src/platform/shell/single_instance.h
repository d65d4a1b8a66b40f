#pragma once
// One running instance per user: the first launch listens on a Unix socket; a later launch hands
// its arguments and working directory to it and should then exit with code 0.
//
// The socket lies in the runtime directory, which a launch from another session (or with another
// $XDG_RUNTIME_DIR) does not share. With a display named, the instance also holds a second socket
// in the abstract namespace, named by the user and the X display: a launch on the same display
// finds it whatever its runtime directory, so one display never has two instances dictating.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel::platform::shell {

using SecondInstanceHandler = std::function<void(std::vector<std::string> argv, std::string cwd)>;

class SingleInstance {
public:
    ~SingleInstance();
    SingleInstance(const SingleInstance &) = delete;
    SingleInstance & operator=(const SingleInstance &) = delete;

    const std::filesystem::path & socket_path() const { return path_; }

    // Stops listening and removes the socket (also before a restart re-executes the program).
    void release();

    struct Outcome {
        std::unique_ptr<SingleInstance> primary;  // set when this process is the one instance
        // An instance of ours holds this display but took no hand-over: this launch must not start.
        bool busy = false;
        bool handed_over() const { return !primary && !busy; }
    };

    // `handler` runs on the listener thread for every later launch; post to the main thread from it.
    // `dir` defaults to $XDG_RUNTIME_DIR, else a private folder /tmp/<app_id>-<uid>.
    // `display`: the X display ($DISPLAY) the instance serves; empty: no per-display socket.
    static std::expected<Outcome, std::string> acquire(const std::string & app_id, const std::vector<std::string> & argv,
                                                       SecondInstanceHandler handler,
                                                       std::filesystem::path dir = {}, std::string display = {});

    // The part of a display name that tells displays apart (":0.1", "unix:0" and ":0" are one
    // display); empty when the name is not one.
    static std::string display_key(std::string_view display);

private:
    SingleInstance(std::filesystem::path path, int listen_fd, int display_fd, SecondInstanceHandler handler);
    void serve();
    void handle(int listen_fd);

    std::filesystem::path path_;
    int listen_fd_;
    int display_fd_ = -1;  // the abstract per-display socket, when held
    int wake_[2] = {-1, -1};
    SecondInstanceHandler handler_;
    std::thread thread_;
};

}  // namespace quorvel::platform::shell
