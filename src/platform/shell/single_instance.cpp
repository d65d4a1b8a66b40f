#include "platform/shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "text/json_limits.h"

namespace quorvel::platform::shell {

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

struct Address {
    sockaddr_un addr{};
    socklen_t len = sizeof(sockaddr_un);
    const sockaddr * get() const { return reinterpret_cast<const sockaddr *>(&addr); }
};

// The address of a socket file. A path longer than an address holds is named through a descriptor
// of its folder (/proc/self/fd/<n>/<name>), so a long runtime folder still has its socket where
// every launch looks for it. The descriptor is needed only while binding or connecting.
class FileAddress {
public:
    explicit FileAddress(const fs::path & path) {
        a_.addr.sun_family = AF_UNIX;
        std::string name = path.string();
        if (name.size() >= sizeof(a_.addr.sun_path)) {
            dir_fd_ = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (dir_fd_ < 0) return;
            name = fmt::format("/proc/self/fd/{}/{}", dir_fd_, path.filename().string());
            if (name.size() >= sizeof(a_.addr.sun_path)) return;
        }
        std::memcpy(a_.addr.sun_path, name.c_str(), name.size() + 1);
        ok_ = true;
    }
    ~FileAddress() {
        if (dir_fd_ >= 0) ::close(dir_fd_);
    }
    FileAddress(const FileAddress &) = delete;
    FileAddress & operator=(const FileAddress &) = delete;
    bool ok() const { return ok_; }
    const Address & get() const { return a_; }

private:
    Address a_;
    int dir_fd_ = -1;
    bool ok_ = false;
};

// A name in the abstract namespace: no file to leave behind, gone with the last descriptor.
Address abstract_address(std::string_view name) {
    Address a;
    a.addr.sun_family = AF_UNIX;
    const auto n = std::min(name.size(), sizeof(a.addr.sun_path) - 1);
    std::memcpy(a.addr.sun_path + 1, name.data(), n);
    a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    return a;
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

enum class Handover { Done, NoAnswer, Foreign };

// Hands argv and cwd to a running instance. Done when it acknowledged them; Foreign when the socket
// belongs to another user (anyone may bind a name in the abstract namespace).
Handover hand_over(const Address & to, const std::vector<std::string> & argv, bool check_owner = false) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Handover::NoAnswer;
    bool ok = connect(fd, to.get(), to.len) == 0;
    if (ok && check_owner) {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
            ::close(fd);
            return Handover::Foreign;
        }
    }
    if (ok) {
        std::error_code ec;
        auto cwd = fs::current_path(ec);
        nlohmann::json msg{{"argv", argv}, {"cwd", ec ? std::string() : cwd.string()}};
        ok = write_all(fd, msg.dump() + "\n");
        auto ack = ok ? read_line(fd, 5000) : std::nullopt;
        ok = ack && *ack == "ok";
    }
    ::close(fd);
    return ok ? Handover::Done : Handover::NoAnswer;
}

bool hand_over(const FileAddress & at, const std::vector<std::string> & argv) {
    return at.ok() && hand_over(at.get(), argv) == Handover::Done;
}

// The listening per-display socket, or -errno.
int listen_abstract(const Address & at) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    if (bind(fd, at.get(), at.len) != 0 || listen(fd, 8) != 0) {
        const int err = errno;
        ::close(fd);
        return -err;
    }
    return fd;
}

}  // namespace

std::string SingleInstance::display_key(std::string_view display) {
    const auto colon = display.rfind(':');
    if (colon == std::string_view::npos) return {};
    std::string_view host = display.substr(0, colon), rest = display.substr(colon + 1);
    if (host == "unix" || host == "localhost") host = {};  // the same local server
    const auto dot = rest.find('.');
    const auto number = rest.substr(0, dot);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) return {};
    return fmt::format("{}:{}", host, number);
}

std::expected<SingleInstance::Outcome, std::string> SingleInstance::acquire(const std::string & app_id,
                                                                            const std::vector<std::string> & argv,
                                                                            SecondInstanceHandler handler,
                                                                            fs::path dir, std::string display) {
    auto d = socket_dir(app_id, std::move(dir));
    if (!d) return std::unexpected(d.error());
    const auto path = *d / (app_id + ".sock");
    const FileAddress at_path(path);

    // The per-display lock first: an instance of another runtime directory answers there.
    int display_fd = -1;
    if (const auto key = display.empty() ? std::string() : display_key(display); !key.empty()) {
        const auto at = abstract_address(fmt::format("{}-{}-display{}", app_id, getuid(), key));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (display_fd < 0) {
            display_fd = listen_abstract(at);
            if (display_fd >= 0) break;
            if (display_fd != -EADDRINUSE) {
                single_instance_log().warn("[单实例] 无法创建显示器锁: {}", std::strerror(-display_fd));
                break;
            }
            const auto h = hand_over(at, argv, true);
            if (h == Handover::Done) return Outcome{};
            if (h == Handover::Foreign) {
                single_instance_log().warn("[单实例] 显示器锁被其他用户占用: {}", display);
                break;
            }
            // Held by a live process of ours that did not answer (just starting, or stopped).
            if (std::chrono::steady_clock::now() >= deadline) {
                Outcome busy;
                busy.busy = true;
                return busy;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (display_fd < 0) display_fd = -1;
    }
    auto give_up_display = [&] {
        if (display_fd >= 0) ::close(display_fd), display_fd = -1;
    };

    if (!at_path.ok()) {
        // The display's lock alone keeps this display to one instance.
        if (display_fd < 0) return std::unexpected(fmt::format("单实例套接字路径过长: {}", path.string()));
        single_instance_log().warn("[单实例] 套接字路径过长，仅使用显示器锁: {}", path.string());
        return Outcome{std::unique_ptr<SingleInstance>(new SingleInstance({}, -1, display_fd, std::move(handler)))};
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (hand_over(at_path, argv)) {
            give_up_display();
            return Outcome{};
        }
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            give_up_display();
            return std::unexpected(fmt::format("创建套接字失败: {}", std::strerror(errno)));
        }
        if (bind(fd, at_path.get().get(), at_path.get().len) == 0 && listen(fd, 8) == 0) {
            chmod(path.c_str(), 0600);
            return Outcome{std::unique_ptr<SingleInstance>(new SingleInstance(path, fd, display_fd, std::move(handler)))};
        }
        const int err = errno;
        ::close(fd);
        if (err != EADDRINUSE) {
            give_up_display();
            return std::unexpected(fmt::format("绑定单实例套接字失败: {}", std::strerror(err)));
        }
        // Nobody answered on an existing socket: a crashed instance left it behind.
        if (!hand_over(at_path, argv)) {
            ::unlink(path.c_str());
        } else {
            give_up_display();
            return Outcome{};
        }
    }
    give_up_display();
    return std::unexpected(std::string("无法确定单实例状态"));
}

SingleInstance::SingleInstance(fs::path path, int listen_fd, int display_fd, SecondInstanceHandler handler)
    : path_(std::move(path)), listen_fd_(listen_fd), display_fd_(display_fd), handler_(std::move(handler)) {
    if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { serve(); });
}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::release() {
    if (!thread_.joinable()) return;
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    thread_.join();
    if (listen_fd_ >= 0) {
        ::close(listen_fd_), listen_fd_ = -1;
        ::unlink(path_.c_str());
    }
    if (display_fd_ >= 0) ::close(display_fd_), display_fd_ = -1;
    for (int & fd : wake_)
        if (fd >= 0) ::close(fd), fd = -1;
}

void SingleInstance::serve() {
    std::size_t failed_accepts = 0;
    for (;;) {
        // The wake pipe, the runtime-dir socket and, when held, the per-display one.
        pollfd fds[3] = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}, {display_fd_, POLLIN, 0}};
        pollfd * first = wake_[0] >= 0 ? fds : fds + 1;
        const nfds_t n = static_cast<nfds_t>((fds + (display_fd_ >= 0 ? 3 : 2)) - first);
        if (poll(first, n, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents && wake_[0] >= 0) return;
        for (const auto & p : {fds[1], fds[2]}) {
            if (p.fd < 0 || !(p.revents & POLLIN)) continue;
            int fd = accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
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
            handle(fd);
        }
    }
}

void SingleInstance::handle(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // Only our own user may hand a launch over.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
        single_instance_log().warn("[单实例] 拒绝其他用户的连接 uid={}", cred.uid);
        ::close(fd);
        return;
    }
    auto line = read_line(fd, 2000);
    auto parsed = line ? text::parse_json_limited<nlohmann::json>(*line) : std::unexpected(std::string());
    nlohmann::json msg = parsed ? std::move(*parsed) : nlohmann::json();
    if (!msg.is_object()) {
        ::close(fd);
        return;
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

}  // namespace quorvel::platform::shell
