#include "platform/shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "text/json_limits.h"

namespace quorvel::shell {

namespace fs = std::filesystem;

namespace {

const logging::Logger & single_instance_log() {
    // Never destroyed: detached threads (child reapers, listeners) may log during exit.
    static const logging::Logger & l = *new logging::Logger{"quorvel_lib::platform::shell"};
    return l;
}

std::expected<fs::path, std::string> socket_dir(const std::string & app_id, fs::path dir) {
    if (!dir.empty()) return dir;
    if (const char * rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt == '/') return fs::path(rt);
    // A folder of our own in /tmp: refuse one that another user (or a link) put there first.
    fs::path own = fmt::format("/tmp/{}-{}", app_id, getuid());
    if (mkdir(own.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(fmt::format("无法创建单实例目录 {}: {}", own.string(), std::strerror(errno)));
    struct stat st{};
    if (lstat(own.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 0077))
        return std::unexpected(fmt::format("单实例目录不安全: {}", own.string()));
    return own;
}

sockaddr_un address(const fs::path & path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    return addr;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        auto n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads up to a newline, waiting at most `timeout_ms` for each read.
std::optional<std::string> read_line(int fd, int timeout_ms, std::size_t limit = 1 << 20) {
    std::string out;
    char buf[4096];
    while (out.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
        auto n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > limit) return std::nullopt;
    }
    auto nl = out.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    return out.substr(0, nl);
}

// Hands argv and cwd to a running instance. True when it acknowledged them.
bool hand_over(const fs::path & path, const std::vector<std::string> & argv) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    auto addr = address(path);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    if (ok) {
        std::error_code ec;
        auto cwd = fs::current_path(ec);
        nlohmann::json msg{{"argv", argv}, {"cwd", ec ? std::string() : cwd.string()}};
        ok = write_all(fd, msg.dump() + "\n");
        auto ack = ok ? read_line(fd, 5000) : std::nullopt;
        ok = ack && *ack == "ok";
    }
    ::close(fd);
    return ok;
}

}  // namespace

std::expected<SingleInstance::Outcome, std::string> SingleInstance::acquire(const std::string & app_id,
                                                                            const std::vector<std::string> & argv,
                                                                            SecondInstanceHandler handler,
                                                                            fs::path dir) {
    auto d = socket_dir(app_id, std::move(dir));
    if (!d) return std::unexpected(d.error());
    const auto path = *d / (app_id + ".sock");
    if (path.string().size() >= sizeof(sockaddr_un::sun_path))
        return std::unexpected(fmt::format("单实例套接字路径过长: {}", path.string()));

    for (int attempt = 0; attempt < 3; ++attempt) {
        if (hand_over(path, argv)) return Outcome{};
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::unexpected(fmt::format("创建套接字失败: {}", std::strerror(errno)));
        auto addr = address(path);
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && listen(fd, 8) == 0) {
            chmod(path.c_str(), 0600);
            return Outcome{std::unique_ptr<SingleInstance>(new SingleInstance(path, fd, std::move(handler)))};
        }
        const int err = errno;
        ::close(fd);
        if (err != EADDRINUSE) return std::unexpected(fmt::format("绑定单实例套接字失败: {}", std::strerror(err)));
        // Nobody answered on an existing socket: a crashed instance left it behind.
        if (!hand_over(path, argv)) ::unlink(path.c_str());
        else return Outcome{};
    }
    return std::unexpected(std::string("无法确定单实例状态"));
}

SingleInstance::SingleInstance(fs::path path, int listen_fd, SecondInstanceHandler handler)
    : path_(std::move(path)), listen_fd_(listen_fd), handler_(std::move(handler)) {
    if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { serve(); });
}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::release() {
    if (listen_fd_ < 0) return;
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
    listen_fd_ = -1;
    for (int & fd : wake_)
        if (fd >= 0) ::close(fd), fd = -1;
    ::unlink(path_.c_str());
}

void SingleInstance::serve() {
    std::size_t failed_accepts = 0;
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, wake_[0] >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors or memory the launch waits in the queue: report it once and pause,
            // instead of spinning on a socket that stays readable.
            if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM) continue;
            if (failed_accepts++ == 0) single_instance_log().error("[单实例] 无法接受连接: {}", std::strerror(errno));
            pollfd wake{wake_[0], POLLIN, 0};
            if (poll(&wake, wake_[0] >= 0 ? 1 : 0, 100) > 0) return;
            continue;
        }
        if (failed_accepts > 0)
            single_instance_log().info("[单实例] 恢复接受连接，此前失败 {} 次", std::exchange(failed_accepts, 0));
        ucred cred{};
        socklen_t len = sizeof cred;
        // Only our own user may hand a launch over.
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
            single_instance_log().warn("[单实例] 拒绝其他用户的连接 uid={}", cred.uid);
            ::close(fd);
            continue;
        }
        auto line = read_line(fd, 2000);
        auto parsed = line ? text::parse_json_limited<nlohmann::json>(*line) : std::unexpected(std::string());
        nlohmann::json msg = parsed ? std::move(*parsed) : nlohmann::json();
        if (!msg.is_object()) {
            ::close(fd);
            continue;
        }
        std::vector<std::string> argv;
        if (msg.contains("argv") && msg["argv"].is_array())
            for (const auto & a : msg["argv"])
                if (a.is_string()) argv.push_back(a.get<std::string>());
        std::string cwd = msg.value("cwd", nlohmann::json("")).is_string() ? msg.value("cwd", std::string()) : "";
        write_all(fd, "ok\n");
        ::close(fd);
        if (handler_) handler_(std::move(argv), std::move(cwd));
    }
}

}  // namespace quorvel::shell
