#pragma once
// One running instance per user: the first launch listens on a Unix socket; a later launch hands
// its arguments and working directory to it and should then exit with code 0.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::shell {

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
        bool handed_over() const { return !primary; }
    };

    // `handler` runs on the listener thread for every later launch; post to the main thread from it.
    // `dir` defaults to $XDG_RUNTIME_DIR, else a private folder /tmp/<app_id>-<uid>.
    static std::expected<Outcome, std::string> acquire(const std::string & app_id, const std::vector<std::string> & argv,
                                                       SecondInstanceHandler handler,
                                                       std::filesystem::path dir = {});

private:
    SingleInstance(std::filesystem::path path, int listen_fd, SecondInstanceHandler handler);
    void serve();

    std::filesystem::path path_;
    int listen_fd_;
    int wake_[2] = {-1, -1};
    SecondInstanceHandler handler_;
    std::thread thread_;
};

}  // namespace quorvel::shell
