#pragma once
// Starting helper programs (the desktop's opener). Programs get an argument vector, never a shell
// command line, so a path or URL is always one argument however it is spelled.
#include <expected>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel::platform::system {

class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;
    // Starts `program` (looked up in PATH) with `args` and does not wait for it. Fails only when it
    // cannot be started; the error is the system's text.
    virtual std::expected<void, std::string> spawn_detached(const std::string & program,
                                                            const std::vector<std::string> & args) = 0;
};

// posix_spawnp; a detached reaper collects the child so no zombie stays behind.
class PosixProcessLauncher final : public ProcessLauncher {
public:
    std::expected<void, std::string> spawn_detached(const std::string & program,
                                                    const std::vector<std::string> & args) override;
};

// Opens a file or folder with the desktop's default handler (xdg-open).
std::expected<void, std::string> open_path(ProcessLauncher & launcher, const std::string & path);

// Records the calls; fails them with `failure` when it is set.
class FakeProcessLauncher final : public ProcessLauncher {
public:
    struct Call {
        std::string program;
        std::vector<std::string> args;
    };

    std::expected<void, std::string> spawn_detached(const std::string & program,
                                                    const std::vector<std::string> & args) override {
        std::lock_guard lock(mu_);
        if (!failure.empty()) return std::unexpected(failure);
        calls_.push_back({program, args});
        return {};
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }

    std::string failure;

private:
    mutable std::mutex mu_;
    std::vector<Call> calls_;
};

}  // namespace quorvel::platform::system
