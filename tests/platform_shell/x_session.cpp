#include "x_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>

#include "test_scratch.h"

extern char ** environ;

namespace quorvel::test {

namespace {

// How long each desktop program may take to come up. Many sessions start at once on a loaded
// machine (Xvfb compiles its keymap first), so this only bounds a hang; it is not a speed check.
constexpr int kStartLimitMs = 60000;

pid_t spawn(const std::vector<std::string> & argv, int stdout_fd = -1, int extra_fd = -1, int stdin_fd = -1) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
    if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&fa, extra_fd, 3);
    std::vector<char *> args;
    for (const auto & a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// A desktop program ends with the test process, also when ctest kills a hung test: otherwise the
// desktop and the services its bus started live on and keep the test's output open.
std::vector<std::string> tied(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"setpriv", "--pdeathsig", "TERM", "--"});
    return argv;
}

std::string read_line(int fd, int timeout_ms) {
    std::string out;
    char c;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        if (read(fd, &c, 1) != 1) break;
        if (c == '\n') return out;
        out += c;
    }
    return out;
}

bool wm_running(Display * dpy) {
    Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char * data = nullptr;
    bool ok = XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                                 &data) == Success &&
              n == 1;
    if (data) XFree(data);
    return ok;
}

}  // namespace

XSession::XSession() { ok_ = start(); }

bool XSession::start() {
    // The desktop's programs and the toolkit (WebKit's caches and storage, GTK's recent files,
    // openbox, dconf, the accessibility bus) keep their files in folders of this process, never in a
    // HOME other tests share.
    for (const auto & [var, sub] : {std::pair{"HOME", "home"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_CACHE_HOME", "cache"},
                                    {"XDG_DATA_HOME", "data"}, {"XDG_STATE_HOME", "state"}, {"XDG_RUNTIME_DIR", "run"}}) {
        const auto dir = process_dir() / "desktop" / sub;
        std::filesystem::create_directories(dir);
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all);  // a runtime folder must be 0700
        setenv(var, dir.c_str(), 1);
    }
    // Mesa's shader cache is made for many processes at once; sharing it spares each a recompile.
    setenv("MESA_SHADER_CACHE_DIR", (std::filesystem::path(QUORVEL_TEST_TMP) / "mesa_shader_cache").c_str(), 1);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    pid_t x = spawn(tied({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"}), -1, p[1]);
    close(p[1]);
    if (x < 0) return error_ = "Xvfb did not start", false;
    children_.push_back(x);
    auto n = read_line(p[0], kStartLimitMs);
    close(p[0]);
    if (n.empty()) return error_ = "Xvfb gave no display", false;
    display_ = ":" + n;
    setenv("DISPLAY", display_.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");

    int d[2];
    if (pipe2(d, O_CLOEXEC) != 0) return false;
    pid_t bus = spawn(tied({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}), d[1]);
    close(d[1]);
    if (bus < 0) return error_ = "dbus-daemon did not start", false;
    children_.push_back(bus);
    auto address = read_line(d[0], kStartLimitMs);
    close(d[0]);
    if (address.empty()) return error_ = "dbus-daemon gave no address", false;
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    pid_t wm = spawn(tied({"openbox", "--sm-disable"}));
    if (wm < 0) return error_ = "openbox did not start", false;
    children_.push_back(wm);
    Display * dpy = XOpenDisplay(display_.c_str());
    if (!dpy) return error_ = "cannot open " + display_, false;
    bool up = false;
    for (int i = 0; i < kStartLimitMs / 50 && !(up = wm_running(dpy)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    XCloseDisplay(dpy);
    if (!up) return error_ = "openbox did not manage the screen", false;
    return true;
}

XSession::~XSession() {
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
        kill(*it, SIGTERM);
        int status;
        waitpid(*it, &status, 0);
    }
}

RunResult run_program(const std::vector<std::string> & argv, const std::string & stdin_text, bool capture) {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return {};
    int null_fd = capture ? -1 : open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t pid = spawn(argv, capture ? out[1] : null_fd, -1, in[0]);
    if (null_fd >= 0) close(null_fd);
    close(out[1]);
    close(in[0]);
    (void)!write(in[1], stdin_text.data(), stdin_text.size());
    close(in[1]);
    RunResult r;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.code = WEXITSTATUS(status);
    return r;
}

}  // namespace quorvel::test
