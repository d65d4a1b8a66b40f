#include "pulse_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

extern char ** environ;

namespace quorvel::test_support {

namespace fs = std::filesystem;

namespace {

pid_t spawn(const std::vector<std::string> & argv, const std::vector<std::string> & env, bool quiet) {
    std::vector<char *> a, e;
    for (const auto & s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    for (const auto & s : env) e.push_back(const_cast<char *>(s.c_str()));
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (quiet) {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

}  // namespace

std::vector<std::string> PulseDaemon::env() const {
    return {"XDG_RUNTIME_DIR=" + dir_ + "/run", "HOME=" + dir_ + "/home", "PULSE_SERVER=" + server_,
            "PATH=/usr/bin:/bin", "LANG=C"};
}

std::expected<std::unique_ptr<PulseDaemon>, std::string> PulseDaemon::start(const PipeSourceSpec & spec) {
    if (!fs::exists("/usr/bin/pulseaudio")) return std::unexpected(std::string("pulseaudio is not installed"));
    // Under /tmp: a unix socket path must stay short.
    char tmpl[] = "/tmp/quorvel-pa-XXXXXX";
    if (!mkdtemp(tmpl)) return std::unexpected(std::string("mkdtemp failed"));
    std::unique_ptr<PulseDaemon> d(new PulseDaemon());
    d->dir_ = tmpl;
    fs::create_directories(d->dir_ + "/run");
    fs::create_directories(d->dir_ + "/home");
    fs::permissions(d->dir_ + "/run", fs::perms::owner_all, fs::perm_options::replace);
    d->fifo_ = d->dir_ + "/mic.fifo";
    d->server_ = "unix:" + d->dir_ + "/run/pulse/native";
    {
        std::ofstream conf(d->dir_ + "/default.pa");
        conf << "load-module module-native-protocol-unix\n"
             << "load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers\n"
             << "load-module module-pipe-source source_name=mic file=" << d->fifo_ << " format=s16le rate=" << spec.rate
             << " channels=" << spec.channels << " source_properties='device.description=\"" << spec.description << "\"'\n"
             << "set-default-source mic\n";
    }
    // Root needs nothing special in user mode as long as the runtime dir and home are private.
    const std::vector<std::string> argv = {"/usr/bin/pulseaudio", "-n", "-F", d->dir_ + "/default.pa",
                                           "--exit-idle-time=-1", "--daemonize=no", "--use-pid-file=no",
                                           "--disallow-exit", "--log-target=stderr", "--log-level=error"};
    d->pid_ = spawn(argv, d->env(), true);
    if (d->pid_ < 0) return std::unexpected(std::string("cannot start pulseaudio"));
    const auto socket = d->dir_ + "/run/pulse/native";
    for (int i = 0; i < 500; ++i) {
        if (fs::exists(socket) && d->pactl({"info"})) return d;
        int status = 0;
        if (waitpid(d->pid_, &status, WNOHANG) == d->pid_) {
            d->pid_ = -1;
            return std::unexpected(std::string("pulseaudio exited at start"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::unexpected(std::string("pulseaudio did not come up"));
}

PulseDaemon::~PulseDaemon() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 300 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

bool PulseDaemon::pactl(const std::vector<std::string> & args) const {
    std::vector<std::string> argv = {"/usr/bin/pactl", "--server=" + server_};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = spawn(argv, env(), true);
    if (pid < 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool PulseDaemon::feed(const std::vector<std::int16_t> & interleaved) const {
    const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return false;
    // Back to blocking writes: the source drains the pipe at its own pace.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const auto * p = reinterpret_cast<const char *>(interleaved.data());
    std::size_t left = interleaved.size() * sizeof(std::int16_t);
    while (left > 0) {
        const auto n = ::write(fd, p, left);
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
    return true;
}

}  // namespace quorvel::test_support
