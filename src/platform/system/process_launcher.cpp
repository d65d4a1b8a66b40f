/*
 * Starts a program without waiting for it: the argument vector is built, the child is spawned with
 * an empty signal mask, and a detached thread collects its exit status.
 */
#include "platform/system/process_launcher.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

extern char ** environ;

namespace quorvel::platform::system {

std::expected<void, std::string> PosixProcessLauncher::spawn_detached(const std::string & program,
                                                                      const std::vector<std::string> & args) {
    // The pointers borrow from program and args, which outlive the spawn call. The two extra slots
    // hold the program name and the closing null.
    std::vector<char *> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const auto & a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child gets default signal handling, whatever this process has blocked.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // Without this flag the mask set above would be ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (rc != 0) return std::unexpected(fmt::format("{} (os error {})", std::strerror(rc), rc));

    // The pid is captured by value because the thread outlives this call.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

std::expected<void, std::string> open_path(ProcessLauncher & launcher, const std::string & path) {
    return launcher.spawn_detached("xdg-open", {path});
}

}  // namespace quorvel::platform::system
