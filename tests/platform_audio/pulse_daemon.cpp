/*
 * Runs a throwaway sound server inside a temporary directory and drives it through pactl and a
 * FIFO. start() chooses the server, creates the directory and sets the paths, then
 * start_pulseaudio or start_pipewire writes the configuration, spawns the processes and waits
 * until the server answers. Children get their whole environment from env(), so dir_ and server_
 * must be set before the first spawn, and bus_ before the PipeWire programs. Each long-running
 * process id is stored right after its spawn, so that when a later step fails the destructor still
 * ends what was started and removes the directory.
 */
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
#include <initializer_list>
#include <thread>

extern char ** environ;

namespace quorvel::test_support {

namespace fs = std::filesystem;

namespace {

// out_fd >= 0: the child's stdout goes there (and its stderr to /dev/null).
pid_t spawn(const std::vector<std::string> & argv, const std::vector<std::string> & env, bool quiet, int out_fd = -1) {
    // These arrays only borrow the strings of argv and env, and both must end with a null pointer.
    // The child sees exactly the variables in env and inherits none from the test process. argv[0]
    // has to be a full path, since posix_spawn does not search PATH.
    std::vector<char *> a, e;
    for (const auto & s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    for (const auto & s : env) e.push_back(const_cast<char *>(s.c_str()));
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out_fd >= 0) {
        // dup2 leaves descriptor 1 without the close-on-exec flag, so a pipe end opened with
        // O_CLOEXEC still reaches the program as its stdout. With out_fd given, quiet has no
        // effect.
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    } else if (quiet) {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    // posix_spawn returns the error number itself; callers only see -1 for a failure.
    const int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// True only if every listed program can be executed; one missing helper rules out the whole set.
bool installed(std::initializer_list<const char *> programs) {
    for (const char * p : programs)
        if (::access(p, X_OK) != 0) return false;
    return true;
}

void stop(pid_t pid) {
    // Guards against kill's special values: 0 would signal the test's own process group and -1
    // every process the user may signal.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    // Up to 300 * 10 ms = 3 s to exit on SIGTERM. The loop also ends when waitpid has reaped the
    // child.
    for (int i = 0; i < 300 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Returns 0 only if the child is still running. If the loop already reaped it, the call gives
    // -1 and no signal goes to an id that may belong to another process by now. SIGKILL also ends
    // a server that was suspended and could not act on SIGTERM.
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
}

}  // namespace

std::vector<std::string> PulseDaemon::env() const {
    // XDG_CONFIG_HOME and XDG_STATE_HOME too: PipeWire's session manager reads its configuration and
    // keeps its state there, never in the user's.
    std::vector<std::string> e = {"XDG_RUNTIME_DIR=" + dir_ + "/run", "HOME=" + dir_ + "/home",
                                  "XDG_CONFIG_HOME=" + dir_ + "/config", "XDG_STATE_HOME=" + dir_ + "/state",
                                  "PULSE_SERVER=" + server_, "PATH=/usr/bin:/bin", "LANG=C"};
    // Empty for PulseAudio and while the bus daemon itself starts; programs spawned after bus_ is
    // set get the address.
    if (!bus_.empty()) e.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_);
    return e;
}

std::expected<std::unique_ptr<PulseDaemon>, std::string> PulseDaemon::start(const PipeSourceSpec & spec) {
    const bool pulseaudio = installed({"/usr/bin/pulseaudio"});
    const bool pipewire =
        installed({"/usr/bin/pipewire", "/usr/bin/pipewire-pulse", "/usr/bin/wireplumber", "/usr/bin/dbus-daemon"});
    // PipeWire is also the choice when neither is installed; the check below then returns the
    // error that names what is needed.
    std::string kind = pulseaudio ? "pulseaudio" : "pipewire";
    // The variable overrides the choice even if that server is not installed, which is then an
    // error and not a switch to the other one. An empty value counts as unset.
    if (const char * want = std::getenv("QUORVEL_TEST_SOUND_SERVER"); want != nullptr && *want != '\0') kind = want;
    if (kind != "pulseaudio" && kind != "pipewire")
        return std::unexpected("QUORVEL_TEST_SOUND_SERVER=" + kind + ": pulseaudio or pipewire");
    if (kind == "pulseaudio" ? !pulseaudio : !pipewire)
        return std::unexpected(kind == "pulseaudio" ? std::string("pulseaudio is not installed")
                                                    : std::string("neither pulseaudio nor pipewire, pipewire-pulse and "
                                                                  "wireplumber are installed (scripts/setup)"));
    // Under /tmp: a unix socket path must stay short.
    char tmpl[] = "/tmp/quorvel-pa-XXXXXX";
    // mkdtemp replaces the X characters in tmpl with a unique suffix and creates the directory for
    // the owner only.
    if (!mkdtemp(tmpl)) return std::unexpected(std::string("mkdtemp failed"));
    // The constructor is private, so make_unique cannot be used. From here on each early return
    // destroys d, which stops the processes and deletes the directory.
    std::unique_ptr<PulseDaemon> d(new PulseDaemon());
    d->kind_ = kind;
    d->dir_ = tmpl;
    for (const char * sub : {"/run", "/home", "/config", "/state"}) fs::create_directories(d->dir_ + sub);
    // Set explicitly, because the mode create_directories gives depends on the umask.
    fs::permissions(d->dir_ + "/run", fs::perms::owner_all, fs::perm_options::replace);
    d->fifo_ = d->dir_ + "/mic.fifo";
    // The server creates its socket at this place below XDG_RUNTIME_DIR; wait_for_server looks for
    // the same path.
    d->server_ = "unix:" + d->dir_ + "/run/pulse/native";
    auto started = kind == "pulseaudio" ? d->start_pulseaudio(spec) : d->start_pipewire(spec);
    if (!started) return std::unexpected(started.error());
    return d;
}

std::expected<void, std::string> PulseDaemon::start_pulseaudio(const PipeSourceSpec & spec) {
    {
        // The enclosing block closes the file, and so flushes it, before pulseaudio is started to
        // read it. The inner double quotes keep a description with a space, such as "Test Mic", in
        // one piece. The default can be set only after the module has created the source mic.
        std::ofstream conf(dir_ + "/default.pa");
        conf << "load-module module-native-protocol-unix\n"
             << "load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers\n"
             << "load-module module-pipe-source source_name=mic file=" << fifo_ << " format=s16le rate=" << spec.rate
             << " channels=" << spec.channels << " source_properties='device.description=\"" << spec.description << "\"'\n"
             << "set-default-source mic\n";
    }
    // Root needs nothing special in user mode as long as the runtime dir and home are private.
    const std::vector<std::string> argv = {"/usr/bin/pulseaudio", "-n", "-F", dir_ + "/default.pa",
                                           "--exit-idle-time=-1", "--daemonize=no", "--use-pid-file=no",
                                           "--disallow-exit", "--log-target=stderr", "--log-level=error"};
    // With --daemonize=no the server stays the process spawned here, so pid_ is the one to watch
    // and to stop.
    pid_ = spawn(argv, env(), true);
    if (pid_ < 0) return std::unexpected(std::string("cannot start pulseaudio"));
    return wait_for_server("pulseaudio");
}

// A session bus of its own (the session manager does not run without one), the daemon, the session manager
// that links streams to devices and keeps the defaults, and the PulseAudio server; then the same sink and
// source as above, loaded through the PulseAudio protocol (pipewire-pulse has both modules).
std::expected<void, std::string> PulseDaemon::start_pipewire(const PipeSourceSpec & spec) {
    {
        // The session manager would otherwise take the machine's sound cards, cameras and Bluetooth
        // devices: the server holds only the test's sink and source.
        fs::create_directories(dir_ + "/config/wireplumber/main.lua.d");
        fs::create_directories(dir_ + "/config/wireplumber/bluetooth.lua.d");
        std::ofstream(dir_ + "/config/wireplumber/main.lua.d/90-test-devices.lua")
            << "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n";
        std::ofstream(dir_ + "/config/wireplumber/bluetooth.lua.d/90-test-devices.lua") << "bluez_monitor.enabled = false\n";
    }
    // A bus that starts no services: the session's own configuration would let a client on it start the
    // desktop's (a portal, gvfs), which outlive the test.
    const std::string bus_socket = dir_ + "/run/bus";
    // The temporary stream is closed at the end of this statement, so the configuration is
    // complete before dbus-daemon reads it.
    std::ofstream(dir_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << bus_socket
        << "</listen><auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    // --nofork keeps the spawned id valid for the destructor. This first process runs without a
    // bus address, as bus_ is still empty.
    const pid_t bus = spawn({"/usr/bin/dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork"}, env(), true);
    if (bus < 0) return std::unexpected(std::string("cannot start dbus-daemon"));
    helpers_.push_back(bus);
    // Waits up to 500 * 10 ms = 5 s for the socket, because the programs started next connect to
    // it.
    for (int i = 0; i < 500 && !fs::exists(bus_socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!fs::exists(bus_socket)) return std::unexpected(std::string("the session bus did not come up"));
    bus_ = "unix:path=" + bus_socket;
    for (const char * program : {"/usr/bin/pipewire", "/usr/bin/wireplumber"}) {
        const pid_t pid = spawn({program}, env(), true);
        if (pid < 0) return std::unexpected(std::string("cannot start ") + program);
        helpers_.push_back(pid);
    }
    // This process goes into pid_ and not helpers_, since it serves the protocol: wait_for_server
    // checks it for an early exit, and it is stopped first.
    pid_ = spawn({"/usr/bin/pipewire-pulse"}, env(), true);
    if (pid_ < 0) return std::unexpected(std::string("cannot start pipewire-pulse"));
    if (auto up = wait_for_server("pipewire-pulse"); !up) return up;
    // No shell is involved: the quotes are meant for the server's parser of module arguments and
    // keep the description whole.
    const std::string source_props = "source_properties='device.description=\"" + spec.description + "\"'";
    const std::vector<std::vector<std::string>> modules = {
        {"load-module", "module-null-sink", "sink_name=speakers", "sink_properties=device.description=Speakers"},
        {"load-module", "module-pipe-source", "source_name=mic", "file=" + fifo_, "format=s16le",
         "rate=" + std::to_string(spec.rate), "channels=" + std::to_string(spec.channels), source_props},
    };
    for (const auto & args : modules)
        if (!pactl(args)) return std::unexpected("pactl load-module " + args[1] + " failed on pipewire-pulse");
    // The defaults live in the session manager's metadata, which it makes a moment after it starts (until
    // then setting one is "not supported"), and it takes a new node as the default a moment after that.
    for (int i = 0; i < 500; ++i) {
        // The results are ignored because early attempts may be refused. Both commands are
        // repeated each round until the server reports the two defaults.
        pactl({"set-default-sink", "speakers"});
        pactl({"set-default-source", "mic"});
        const std::string info = pactl_output({"info"});
        // The trailing newline makes the whole name match, so a default named "mic2" would not
        // pass for "mic". The English labels can be relied on because env() sets LANG=C.
        if (info.find("Default Sink: speakers\n") != std::string::npos &&
            info.find("Default Source: mic\n") != std::string::npos)
            return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::unexpected(std::string("pipewire did not make the test's sink and source the defaults"));
}

std::expected<void, std::string> PulseDaemon::wait_for_server(const std::string & what) {
    const auto socket = dir_ + "/run/pulse/native";
    for (int i = 0; i < 500; ++i) {
        // A socket file alone does not prove that the server answers, so pactl must succeed too.
        // Checking the file first saves running pactl before there is anything to connect to.
        if (fs::exists(socket) && pactl({"info"})) return {};
        int status = 0;
        // Ends the wait at once if the server has exited. waitpid has then reaped it, so pid_ is
        // cleared to keep the destructor from signalling an id that may have been reused.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return std::unexpected(what + " exited at start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::unexpected(what + " did not come up");
}

PulseDaemon::~PulseDaemon() {
    stop(pid_);
    // Reverse order of starting: the session manager, then the PipeWire daemon, and last the bus
    // they use.
    for (auto it = helpers_.rbegin(); it != helpers_.rend(); ++it) stop(*it);
    std::error_code ec;
    // Only after the processes have ended, so none of them can still write there. The error_code
    // overload reports a failure without throwing, which a destructor must not do.
    fs::remove_all(dir_, ec);
}

bool PulseDaemon::pactl(const std::vector<std::string> & args) const {
    std::vector<std::string> argv = {"/usr/bin/pactl", "--server=" + server_};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = spawn(argv, env(), true);
    if (pid < 0) return false;
    int status = 0;
    // Blocks until pactl has exited, so the command is finished when this returns. An end by a
    // signal counts as failure.
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string PulseDaemon::pactl_output(const std::vector<std::string> & args) const {
    std::vector<std::string> argv = {"/usr/bin/pactl", "--server=" + server_};
    argv.insert(argv.end(), args.begin(), args.end());
    int fds[2];
    // O_CLOEXEC keeps the child from inheriting the read end and the original write end; it gets
    // only the copy made as its stdout.
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    const pid_t pid = spawn(argv, env(), true, fds[1]);
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    // Reads until end of file, which comes only because the parent's write end was closed above.
    // Reading before waitpid matters: a child with more output than the pipe holds would block
    // forever if nobody read. After a failed spawn the loop is skipped and the result is empty.
    for (ssize_t n; pid > 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    return out;
}

bool PulseDaemon::feed(const std::vector<std::int16_t> & interleaved) const {
    // Opening a FIFO for writing normally blocks until there is a reader. With O_NONBLOCK it fails
    // at once, so a missing source gives false and not a hang.
    const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return false;
    // Back to blocking writes: the source drains the pipe at its own pace.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const auto * p = reinterpret_cast<const char *>(interleaved.data());
    // One second of stereo is 96000 samples, or 192000 bytes, more than a Linux pipe holds by
    // default (64 KiB), so the writes have to wait for the source to read.
    std::size_t left = interleaved.size() * sizeof(std::int16_t);
    while (left > 0) {
        const auto n = ::write(fd, p, left);
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        // write may take only part of the data, so the pointer and the rest advance by what it
        // accepted.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
    return true;
}

}  // namespace quorvel::test_support
