#include "mcp/local_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "logging/log.h"
#include "logging/peer_text.h"
#include "text/ascii.h"

namespace quorvel::mcp {

namespace {

const logging::Logger http_log{"quorvel_lib::mcp::mcp_server"};

using Clock = std::chrono::steady_clock;
constexpr const char * kRefusalContentType = "application/json";
// Room for a burst of connections in the kernel (no descriptor of ours until accepted): a full
// queue drops new ones, and their clients wait a second before they retry.
constexpr int kBacklog = 1024;
// What a refused peer may still send while it reads our answer.
constexpr std::size_t kMaxLingering = 16;
constexpr auto kLinger = std::chrono::seconds(1);
// An evicted peer had sent nothing: only a request already on its way is read away, and its
// worker is soon free for the newcomer.
constexpr auto kEvictedLinger = std::chrono::milliseconds(200);
constexpr int kEvictionCheckMs = 20;
// More than the largest body a client may mean to send (a stated length of twice the cap is
// still read away, so the client reads our 413 rather than a reset).
constexpr std::size_t kLingerBytes = 4 << 20;
// Evicted connections close on their worker; until they have, each holds a descriptor beside the
// newcomer that took its slot. This many may be on their way out at once.
constexpr std::size_t kMaxEvicting = 8;
// After the process ran out of descriptors, accepting resumes after this pause.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
constexpr auto kLogInterval = std::chrono::seconds(10);

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Waits for `events` until `deadline`; false once it has passed. Hang-ups count as ready: the
// next call on the socket reports them.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, remaining_ms(deadline));
        if (r > 0) return true;
        if (r == 0 && Clock::now() >= deadline) return false;
        if (r < 0 && errno != EINTR) return false;
    }
}

// Reads and drops what the peer sends; false once it is done (end, error, or the byte budget).
bool drain(int fd, std::size_t & budget) {
    char sink[16 * 1024];
    for (;;) {
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0) {
            if (static_cast<std::size_t>(n) >= budget) return false;
            budget -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Lets a peer that is still sending read the answer before the socket closes: closing with unread
// input would reset the connection and destroy the answer on its way.
void linger(int fd, Clock::duration at_most = kLinger) {
    ::shutdown(fd, SHUT_WR);
    const auto until = Clock::now() + at_most;
    std::size_t budget = kLingerBytes;
    while (drain(fd, budget) && wait_for(fd, POLLIN, until)) {
    }
}

const char * reason(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

std::string ip_text(const sockaddr_storage & a, int & port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
        const auto & in = reinterpret_cast<const sockaddr_in &>(a);
        ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        port = ntohs(in.sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto & in = reinterpret_cast<const sockaddr_in6 &>(a);
        ::inet_ntop(AF_INET6, &in.sin6_addr, text, sizeof text);
        port = ntohs(in.sin6_port);
    }
    return text;
}

// Digits only: a sign, blanks or a second number would let the parser and us read different lengths.
std::optional<std::uint64_t> parse_length(const std::string & s) {
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

// httplib answers a request line longer than this with 414 itself; we answer before it looks.
constexpr std::size_t kMaxRequestLine = 8192;

bool is_token_char(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string_view trim_blanks(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// Reads the head's lines into `head`; false when a line is not one httplib and we would read
// alike (a bare LF, a folded or nameless line, a name with blanks): such a head is refused.
bool parse_head(std::string_view text, RequestHead & head) {
    std::size_t at = 0;
    bool first = true;
    while (at < text.size()) {
        const std::size_t end = text.find("\r\n", at);
        if (end == std::string_view::npos) return !head.complete;  // the cut-off last line
        const std::string_view line = text.substr(at, end - at);
        at = end + 2;
        if (line.find('\n') != std::string_view::npos || line.find('\r') != std::string_view::npos) return false;
        if (first) {
            first = false;
            const auto sp = line.find(' ');
            if (sp == std::string_view::npos || sp == 0) return false;
            head.method = line.substr(0, sp);
            const auto rest = line.substr(sp + 1);
            head.target = rest.substr(0, rest.find(' '));
            continue;
        }
        if (line.empty()) return true;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        const auto name = line.substr(0, colon);
        if (!std::ranges::all_of(name, [](char c) { return is_token_char(static_cast<unsigned char>(c)); })) return false;
        head.headers.emplace_back(name, trim_blanks(line.substr(colon + 1)));
    }
    return !head.complete;
}

}  // namespace

std::size_t RequestHead::count(std::string_view name) const {
    return static_cast<std::size_t>(std::ranges::count_if(headers, [&](const auto & h) { return text::ascii_iequals(h.first, name); }));
}

std::optional<std::string_view> RequestHead::value(std::string_view name) const {
    for (const auto & [n, v] : headers)
        if (text::ascii_iequals(n, name)) return v;
    return std::nullopt;
}

struct LocalHttpServer::Connection {
    enum class Phase { Waiting, Head, Body, Reply };

    int fd = -1;
    sockaddr_storage peer{};
    sockaddr_storage local{};
    std::atomic<Phase> phase{Phase::Waiting};
    std::atomic<Clock::rep> waiting_since{Clock::now().time_since_epoch().count()};
    Clock::time_point idle_deadline{}, head_deadline{}, deadline{};
    std::size_t head_bytes = 0;
    std::size_t body_bytes = 0;
    std::atomic<bool> evicted{false};  // set under the server's lock
    bool woken = false;                // the worker saw it evicted
    bool must_close = false;    // refused or over a limit: what the peer still sends is not a request
    bool stop_reading = false;  // timed out or over a limit
    bool timed_out = false;     // the peer is not reading either: close at once
    bool write_failed = false;
};

namespace {

using Connection = LocalHttpServer::Connection;
using Phase = Connection::Phase;

// The connection the calling worker serves, for the handlers httplib calls back.
thread_local Connection * t_current = nullptr;

// httplib's parser reads through this: every byte is charged to the request's head or body, every
// wait ends at the deadline of the phase. The head of each request is read into the buffer first
// (read_head) and checked there before httplib reads it from the buffer.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(Connection & c, const HttpLimits & l) : c_(c), l_(l) {}

    void begin_request() {
        const auto now = Clock::now();
        c_.phase = Phase::Waiting;
        c_.waiting_since = now.time_since_epoch().count();
        c_.idle_deadline = now + l_.idle_timeout;
        c_.head_deadline = now + l_.head_timeout;
        c_.head_bytes = c_.body_bytes = 0;
    }

    enum class HeadRead { Complete, TooLarge, Gone };
    // Buffers the next request's head: Complete with its length (up to and with the blank line),
    // TooLarge once `limit` bytes hold no end of it, Gone when the peer closed, idled or trickled.
    HeadRead read_head(std::size_t limit, std::size_t & length) {
        std::size_t seen = 0;  // of the pending bytes, searched already
        for (;;) {
            const std::string_view pending(buf_.data() + pos_, buf_.size() - pos_);
            if (const auto end = pending.find("\r\n\r\n", seen > 3 ? seen - 3 : 0);
                end != std::string_view::npos && end + 4 <= limit) {
                length = end + 4;
                return HeadRead::Complete;
            }
            if (pending.size() >= limit) return HeadRead::TooLarge;
            seen = pending.size();
            if (fill() <= 0) return HeadRead::Gone;
            if (c_.phase == Phase::Waiting) c_.phase = Phase::Head;
        }
    }
    std::string_view buffered() const { return {buf_.data() + pos_, buf_.size() - pos_}; }
    // Replaces the first `length` buffered bytes (the head) by `head`.
    void replace_head(std::size_t length, std::string_view head) { buf_.replace(pos_, length, head); }

    bool is_readable() const override { return pos_ < buf_.size() || wait_for(c_.fd, POLLIN, read_deadline()); }
    bool is_writable() const override { return wait_for(c_.fd, POLLOUT, c_.deadline); }

    ssize_t read(char * ptr, size_t size) override {
        if (c_.stop_reading) return -1;
        if (pos_ == buf_.size()) {
            const ssize_t filled = fill();
            if (filled <= 0) return filled;
        }
        const std::size_t n = std::min(size, buf_.size() - pos_);
        if (!charge(n)) {
            c_.stop_reading = c_.must_close = true;
            return -1;
        }
        std::memcpy(ptr, buf_.data() + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char * ptr, size_t size) override {
        if (c_.write_failed) return -1;
        if (c_.phase != Phase::Reply) {
            c_.phase = Phase::Reply;
            c_.deadline = Clock::now() + l_.write_timeout;
        }
        // A response head goes out in one write. After an error answer the peer's further bytes
        // are not a request: they may be the body of the refused one.
        if (const std::string_view out(ptr, size); out.starts_with("HTTP/1.") && out.size() >= 12) {
            int status = 0;
            std::from_chars(out.data() + 9, out.data() + 12, status);
            if (status >= 400) c_.must_close = true;
        }
        for (;;) {
            const ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_for(c_.fd, POLLOUT, c_.deadline)) {
                c_.write_failed = true;
                return -1;
            }
        }
    }

    void get_remote_ip_and_port(std::string & ip, int & port) const override { ip = ip_text(c_.peer, port); }
    void get_local_ip_and_port(std::string & ip, int & port) const override { ip = ip_text(c_.local, port); }
    socket_t socket() const override { return c_.fd; }

private:
    Clock::time_point read_deadline() const {
        switch (c_.phase.load()) {
            case Phase::Waiting: return c_.idle_deadline;
            case Phase::Head: return c_.head_deadline;
            default: return c_.deadline;
        }
    }

    // Appends what the socket has (waiting until the phase's deadline); the bytes added.
    ssize_t fill() {
        if (pos_ == buf_.size()) {
            buf_.clear();
            pos_ = 0;
        }
        char chunk[8 * 1024];
        for (;;) {
            const ssize_t n = ::recv(c_.fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0) {
                buf_.append(chunk, static_cast<std::size_t>(n));
                return n;
            }
            if (n == 0) return 0;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                c_.stop_reading = true;
                return -1;
            }
            if (!wait_for_input()) return -1;
        }
    }

    // False when the phase's deadline passed or the connection was evicted. The wait is cut in
    // slices to see an eviction: the socket itself must stay open for a request on its way.
    bool wait_for_input() {
        const auto deadline = read_deadline();
        for (;;) {
            if (c_.evicted) {
                c_.stop_reading = c_.woken = true;
                return false;
            }
            pollfd p{c_.fd, POLLIN, 0};
            const int r = ::poll(&p, 1, std::min(remaining_ms(deadline), kEvictionCheckMs));
            if (r > 0) return true;
            if ((r == 0 && Clock::now() >= deadline) || (r < 0 && errno != EINTR)) {
                c_.stop_reading = c_.timed_out = true;
                return false;
            }
        }
    }

    // Framing of a capped body (chunk sizes, trailers) may add to it, never double it.
    std::size_t raw_body_cap() const { return 2 * l_.max_body_bytes + 64 * 1024; }

    bool charge(std::size_t n) {
        switch (c_.phase.load()) {
            case Phase::Waiting: c_.phase = Phase::Head; [[fallthrough]];
            case Phase::Head: return (c_.head_bytes += n) <= l_.max_head_bytes;
            default: return (c_.body_bytes += n) <= raw_body_cap();
        }
    }

    Connection & c_;
    const HttpLimits & l_;
    std::string buf_;
    std::size_t pos_ = 0;
};

// An answer of our own, before httplib has seen the request; the connection closes after it.
void write_answer(ConnectionStream & stream, int status, std::string_view content_type, std::string_view body) {
    const auto text = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                  status, reason(status), content_type, body.size(), body);
    for (std::size_t done = 0; done < text.size();) {
        const auto n = stream.write(text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

bool is_range_header(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const auto name = line.substr(0, colon);
    return text::ascii_iequals(name, "Range") || text::ascii_iequals(name, "If-Range");
}

// The head without its Range lines: answers are always whole.
std::optional<std::string> without_ranges(std::string_view head) {
    std::string out;
    bool dropped = false;
    for (std::size_t at = 0; at < head.size();) {
        const auto end = head.find("\r\n", at);
        const auto line = head.substr(at, end - at);
        at = end == std::string_view::npos ? head.size() : end + 2;
        if (is_range_header(line)) {
            dropped = true;
            continue;
        }
        out.append(line);
        if (end != std::string_view::npos) out += "\r\n";
    }
    if (!dropped) return std::nullopt;
    return out;
}

// Reads and checks the next request head; false when the connection is done (answered here).
bool checked_head(Connection & c, ConnectionStream & stream, std::size_t max_head, const LocalHttpServer::HeadCheck & check,
                  const std::function<std::string(int, std::string_view)> & body) {
    std::size_t length = 0;
    const auto got = stream.read_head(max_head, length);
    if (got == ConnectionStream::HeadRead::Gone) return false;
    const std::string_view text = stream.buffered();
    RequestHead head;
    head.complete = got == ConnectionStream::HeadRead::Complete;
    const bool well_formed = parse_head(head.complete ? text.substr(0, length) : text, head);
    // The check first: a refusal of the head's owner outranks what is wrong with its size or form.
    std::optional<Refusal> refusal = check ? check(head) : std::nullopt;
    if (!refusal && !head.complete) {
        const bool line_cut = text.find("\r\n") == std::string_view::npos;
        refusal = line_cut ? Refusal{414, "URI Too Long"} : Refusal{431, "Request Header Fields Too Large"};
    }
    if (!refusal && !well_formed) refusal = Refusal{400, "Bad Request: malformed request head"};
    if (!refusal && text.find("\r\n") > kMaxRequestLine) refusal = Refusal{414, "URI Too Long"};
    if (refusal) {
        c.must_close = true;
        write_answer(stream, refusal->status, kRefusalContentType, body(refusal->status, refusal->why));
        return false;
    }
    if (auto kept = without_ranges(text.substr(0, length))) stream.replace_head(length, *kept);
    return true;
}

}  // namespace

bool LocalHttpServer::Throttle::due() {
    const auto now = Clock::now();
    if (last != Clock::time_point{} && now - last < kLogInterval) {
        ++suppressed;
        return false;
    }
    last = now;
    return true;
}

LocalHttpServer::LocalHttpServer(HttpLimits limits, PeerUidLookup peer_uid, RefusalBody refusal)
    : limits_(limits), peer_uid_(std::move(peer_uid)), refusal_(std::move(refusal)), own_uid_(::geteuid()) {
    set_payload_max_length(limits_.max_body_bytes);
    // What the answers announce; the loop below enforces it.
    set_keep_alive_timeout(std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limits_.idle_timeout).count()));
    set_keep_alive_max_count(limits_.max_requests_per_connection);
    // A body that would be refused is not asked for.
    set_expect_100_continue_handler([this](const httplib::Request & req, httplib::Response & res) {
        const auto stated = parse_length(req.get_header_value("Content-Length"));
        if (!stated || *stated <= limits_.max_body_bytes) return 100;
        refuse(res, 413, refusal_body(413, "Request body too large"));
        return 413;
    });
    set_pre_routing_handler([this](const httplib::Request & req, httplib::Response & res) {
        if (auto * c = t_current) {
            c->phase = Phase::Body;
            c->deadline = Clock::now() + limits_.body_timeout;
            c->body_bytes = 0;
        }
        // Framed twice, the body's end is in doubt: a peer before us may have read it by the
        // other length, so what follows on this connection is not trusted to be a request.
        if (req.has_header("Transfer-Encoding") && req.has_header("Content-Length")) {
            res.set_header("Connection", "close");
            if (t_current) t_current->must_close = true;
        }
        if (req.has_header("Content-Length")) {
            const auto stated = parse_length(req.get_header_value("Content-Length"));
            if (!stated || req.get_header_value_count("Content-Length") != 1) {
                refuse(res, 400, refusal_body(400, "Bad Request: invalid Content-Length"));
                return HandlerResponse::Handled;
            }
            if (*stated > limits_.max_body_bytes) {
                refuse(res, 413, refusal_body(413, "Request body too large"));
                return HandlerResponse::Handled;
            }
        }
        return route(req, res);
    });
    // httplib would send an exception's text in a header; it goes to our log only.
    set_exception_handler([this](const httplib::Request &, httplib::Response & res, std::exception_ptr ep) {
        std::string what = "unknown";
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception & e) {
            what = e.what();
        } catch (...) {
        }
        http_log.error("[MCP] 处理请求时出错: {}", logging::peer_text(what));
        res.headers.clear();
        refuse(res, 500, refusal_body(500, "Internal error"));
    });
}

httplib::Server::HandlerResponse LocalHttpServer::route(const httplib::Request & req, httplib::Response & res) {
    const bool posted = posts_.contains(req.path);
    if (posted && req.method == "POST") return HandlerResponse::Unhandled;  // its body is read under the cap
    // Nothing else reads a body: one that follows the head is not a request, so the connection
    // closes after the answer.
    const bool body_follows = req.has_header("Transfer-Encoding") || parse_length(req.get_header_value("Content-Length")).value_or(0) > 0 ||
                              (req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS");
    if (body_follows && t_current) t_current->must_close = true;
    const auto get = gets_.find(req.path);
    if (get != gets_.end() && req.method == "GET") {
        get->second(req, res);
        if (res.status == -1) res.status = 200;
        return HandlerResponse::Handled;
    }
    if (posted || get != gets_.end()) {
        refuse(res, 405, refusal_body(405, "Method Not Allowed"));
        res.set_header("Allow", posted ? "POST" : "GET");
        return HandlerResponse::Handled;
    }
    refuse(res, 404, refusal_body(404, "Not Found"));
    return HandlerResponse::Handled;
}

LocalHttpServer::~LocalHttpServer() {
    stop();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

void LocalHttpServer::refuse(httplib::Response & res, int status, std::string body) {
    res.status = status;
    res.set_header("Connection", "close");
    res.set_content(std::move(body), kRefusalContentType);
    if (t_current) t_current->must_close = true;
}

std::string LocalHttpServer::refusal_body(int status, std::string_view why) const {
    return refusal_ ? refusal_(status, why) : std::string(why);
}

void LocalHttpServer::get(const std::string & path, GetHandler handler) { gets_.emplace(path, std::move(handler)); }

void LocalHttpServer::post(const std::string & path, BodyHandler handler) {
    posts_.insert(path);
    std::string pattern;
    for (char c : path) {
        if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) pattern += '\\';
        pattern += c;
    }
    Post(pattern, [this, handler = std::move(handler)](const httplib::Request & req, httplib::Response & res,
                                                       const httplib::ContentReader & read) {
        // Counted as it arrives (after any content decoding): neither a chunked nor an unstated
        // nor a compressed body is ever held past the cap.
        std::string body;
        bool over = false;
        const bool complete = read([&](const char * data, std::size_t n) {
            if (n > limits_.max_body_bytes - body.size()) {
                over = true;
                return false;
            }
            body.append(data, n);
            return true;
        });
        if (over) return refuse(res, 413, refusal_body(413, "Request body too large"));
        if (!complete) return refuse(res, 400, refusal_body(400, "Bad request: incomplete body"));
        handler(req, body, res);
    });
}

std::expected<std::uint16_t, std::string> LocalHttpServer::bind_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    // Address reuse after a restart, but never a port shared with another socket (SO_REUSEPORT
    // would let another program bind the port beside us and take connections).
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, kBacklog) != 0) {
        const int e = errno;
        ::close(fd);
        return std::unexpected(std::string(std::strerror(e)));
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int e = errno;
        ::close(fd);
        return std::unexpected(std::string(std::strerror(e)));
    }
    listen_fd_ = fd;
    return ntohs(addr.sin_port);
}

void LocalHttpServer::serve() {
    for (std::size_t i = 0; i < limits_.max_connections; ++i) workers_.emplace_back([this] { worker(); });
    while (!stopping_) {
        const bool accepting = Clock::now() >= accept_paused_until_;
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {accepting ? listen_fd_ : -1, POLLIN, 0}};
        auto wake_at = accepting ? Clock::time_point::max() : accept_paused_until_;
        for (const auto & l : lingering_) {
            fds.push_back({l.fd, POLLIN, 0});
            wake_at = std::min(wake_at, l.until);
        }
        const int timeout = wake_at == Clock::time_point::max() ? -1 : std::max(1, remaining_ms(wake_at));
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            http_log.error("[MCP] 等待连接失败: {}", std::strerror(errno));
            break;
        }
        if (fds[0].revents) break;

        const auto now = Clock::now();
        std::vector<Lingering> still;
        for (std::size_t i = 0; i < lingering_.size(); ++i) {
            std::size_t budget = kLingerBytes;
            const auto & l = lingering_[i];
            if (now >= l.until || (fds[2 + i].revents && !drain(l.fd, budget))) ::close(l.fd);
            else still.push_back(l);
        }
        lingering_ = std::move(still);

        if (accepting && (fds[1].revents & POLLIN))
            for (int i = 0; i < 64 && accept_one(); ++i) {
            }
    }

    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        for (auto * c : active_) ::shutdown(c->fd, SHUT_RDWR);
    }
    work_.notify_all();
    for (auto & t : workers_) t.join();
    workers_.clear();
    for (const auto & q : queue_) ::close(q.fd);
    queue_.clear();
    for (const auto & l : lingering_) ::close(l.fd);
    lingering_.clear();
    ::close(listen_fd_);
    listen_fd_ = -1;
}

bool LocalHttpServer::accept_one() {
    Accepted a{};
    socklen_t len = sizeof a.peer;
    a.fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr *>(&a.peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (a.fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Out of descriptors or memory: an error to report, never a reason to stop or spin.
            if (accept_log_.due())
                http_log.error("[MCP] 接受连接失败: {}, 此前未记录 {} 次", std::strerror(errno),
                               std::exchange(accept_log_.suppressed, 0));
            accept_paused_until_ = Clock::now() + kAcceptBackoff;
        }
        return false;
    }
    len = sizeof a.local;
    ::getsockname(a.fd, reinterpret_cast<sockaddr *>(&a.local), &len);
    const auto uid = peer_uid_ ? peer_uid_(a.peer, a.local) : std::nullopt;
    if (uid == own_uid_) {
        admit(a);
        return true;
    }
    if (refused_log_.due())
        http_log.warn("[MCP] 拒绝其他用户的连接: uid={}, 此前未记录 {} 次", uid ? std::to_string(*uid) : std::string("未知"),
                      std::exchange(refused_log_.suppressed, 0));
    answer_and_linger(a.fd, 403, "Forbidden: the client runs as another user");
    return true;
}

void LocalHttpServer::stop() {
    stopping_ = true;
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    std::lock_guard lock(mu_);
    for (auto * c : active_) ::shutdown(c->fd, SHUT_RDWR);
    work_.notify_all();
}

std::size_t LocalHttpServer::open_connections() const {
    std::lock_guard lock(mu_);
    return active_.size() - evicted_ + queue_.size();
}

std::size_t LocalHttpServer::closing_connections() const {
    std::lock_guard lock(mu_);
    return evicted_;
}

void LocalHttpServer::admit(const Accepted & a) {
    {
        std::lock_guard lock(mu_);
        const bool room = active_.size() - evicted_ + queue_.size() < limits_.max_connections || evict_idle();
        if (room) {
            queue_.push_back(a);
            work_.notify_one();
            return;
        }
        if (busy_log_.due())
            http_log.warn("[MCP] 连接数已达上限 {}，拒绝新连接, 此前未记录 {} 次", limits_.max_connections,
                          std::exchange(busy_log_.suppressed, 0));
    }
    answer_and_linger(a.fd, 503, "Service Unavailable: too many connections");
}

bool LocalHttpServer::evict_idle() {
    if (evicted_ >= kMaxEvicting) return false;
    // The longest-idle connection whose peer has sent nothing of a request.
    Connection * victim = nullptr;
    for (auto * c : active_) {
        int pending = 0;
        if (c->evicted || c->phase.load() != Phase::Waiting || ::ioctl(c->fd, FIONREAD, &pending) != 0 || pending > 0) continue;
        if (!victim || c->waiting_since.load() < victim->waiting_since.load()) victim = c;
    }
    if (!victim) return false;
    victim->evicted = true;
    ++evicted_;
    // The victim may be a client whose request is still on its way: it reads an answer it can
    // retry, and its worker reads away what still comes rather than reset the connection.
    const auto text = refusal_text(503, "Service Unavailable: too many connections");
    (void)::send(victim->fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(victim->fd, SHUT_WR);
    return true;
}

std::string LocalHttpServer::refusal_text(int status, std::string_view why) const {
    const auto body = refusal_body(status, why);
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                       status, reason(status), kRefusalContentType, body.size(), body);
}

void LocalHttpServer::answer_and_linger(int fd, int status, std::string_view why) {
    const auto text = refusal_text(status, why);
    // A fresh socket's send buffer takes this whole.
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    if (lingering_.size() >= kMaxLingering) {
        ::close(fd);
        return;
    }
    lingering_.push_back({fd, Clock::now() + kLinger});
}

void LocalHttpServer::worker() {
    for (;;) {
        Connection c;
        std::list<Connection *>::iterator self;
        {
            std::unique_lock lock(mu_);
            work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            const Accepted next = queue_.front();
            queue_.pop_front();
            c.fd = next.fd;
            c.peer = next.peer;
            c.local = next.local;
            // Idle from now, not from when this worker began to wait: a socket taken after a long
            // wait is the newest connection, never the first one evicted.
            c.waiting_since = Clock::now().time_since_epoch().count();
            self = active_.insert(active_.end(), &c);
        }
        try {
            serve_connection(c);
        } catch (const std::exception & e) {
            http_log.error("[MCP] 处理连接时出错: {}", e.what());
        }
        std::lock_guard lock(mu_);
        active_.erase(self);
        if (c.evicted) --evicted_;
        // Closed under the lock: stop() and eviction shut down only sockets still listed.
        ::close(c.fd);
    }
}

void LocalHttpServer::serve_connection(Connection & c) {
    ConnectionStream stream(c, limits_);
    for (std::size_t n = 1; n <= limits_.max_requests_per_connection && !stopping_; ++n) {
        stream.begin_request();
        if (!checked_head(c, stream, limits_.max_head_bytes, head_check_,
                          [this](int status, std::string_view why) { return refusal_body(status, why); }))
            break;
        bool closed = false;
        t_current = &c;
        const bool ok = process_request(stream, n == limits_.max_requests_per_connection, closed, nullptr);
        t_current = nullptr;
        if (!ok || closed || c.must_close || c.stop_reading || c.write_failed) break;
    }
    if (stopping_ || c.timed_out || c.write_failed) return;
    if (c.woken) linger(c.fd, kEvictedLinger);
    else if (c.must_close) linger(c.fd);
}

}  // namespace quorvel::mcp
