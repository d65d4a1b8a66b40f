// The MCP server against hostile peers at the HTTP level: bodies past the cap however they are
// framed, oversized heads, peers that trickle or idle, a flood of connections, other users and web
// pages. After every one it keeps serving. Also run under ThreadSanitizer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>

#include <fmt/format.h>
#include <fstream>
#include <thread>

#include "full_descriptor_table.h"
#include "mcp/peer_owner.h"
#include "mcp_rig.h"
#include "run_program.h"

namespace quorvel::mcp::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A connection of our own making, byte by byte.
class RawClient {
public:
    // `later`: only the socket now, connect() when asked.
    explicit RawClient(std::uint16_t port, bool ipv6 = false, bool later = false) {
        fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (ipv6) {
            int off = 0;
            ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            auto & a = reinterpret_cast<sockaddr_in6 &>(addr_);
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
        } else {
            auto & a = reinterpret_cast<sockaddr_in &>(addr_);
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        }
        if (!later) connect();
    }
    bool connect() {
        const socklen_t len = addr_.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&addr_), len) == 0;
        return connected_;
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(RawClient && o) noexcept : fd_(std::exchange(o.fd_, -1)), addr_(o.addr_), connected_(o.connected_) {}

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    // Sends while the server reads and has not answered; the bytes it took.
    std::size_t send(std::string_view data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            pollfd p{fd_, POLLIN | POLLOUT, 0};
            if (::poll(&p, 1, 20'000) <= 0 || (p.revents & (POLLIN | POLLERR | POLLHUP))) break;
            const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        return sent;
    }
    void half_close() { ::shutdown(fd_, SHUT_WR); }

    // Everything the server sends until it closes (or 30 s pass).
    std::string answer() {
        std::string out;
        char buf[4096];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 30'000) <= 0) break;
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

    // True once the server has closed the connection (waits up to `limit`; any answer is dropped).
    bool closed_by_server(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) continue;
            return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
    }

private:
    int fd_ = -1;
    sockaddr_storage addr_{};
    bool connected_ = false;
};

// The status of the final answer (after any "100 Continue"); 0 when there is none.
int final_status(const std::string & answer) {
    int status = 0;
    for (std::size_t at = answer.find("HTTP/1.1 "); at != std::string::npos; at = answer.find("HTTP/1.1 ", at + 1)) {
        status = std::atoi(answer.c_str() + at + 9);
        if (status >= 200) break;
    }
    return status;
}

json body_of(const std::string & answer) {
    const auto at = answer.rfind("\r\n\r\n");
    return at == std::string::npos ? json() : json::parse(answer.substr(at + 4), nullptr, false);
}

// zlib's format, sent as "deflate".
std::string deflate(const std::string & data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef *>(out.data()), &size, reinterpret_cast<const Bytef *>(data.data()),
              static_cast<uLong>(data.size()), Z_BEST_COMPRESSION);
    out.resize(size);
    return out;
}

std::string request_head(std::uint16_t port, const std::string & extra) {
    return "POST /message HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n";
}

TEST(McpTransport, HostileRequestsAreRefusedAndServingGoesOn) {
    Service s;
    const auto port = s.start();
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";  // 64 KiB a chunk
    const std::string bomb = deflate(R"({"jsonrpc":"2.0","id":1,"method":"ping","pad":")" + std::string(8 << 20, 'a') + "\"}");
    const auto file = s.media_files(1).front();
    const std::string call = json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"},
                                  {"params", {{"name", "transcribe_file"}, {"arguments", {{"file_path", file.string()}}}}}}
                                 .dump();
    // A whole request, sent as the body of another: it must never be served.
    const std::string smuggled = "POST /message HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                 "\r\nContent-Length: " + std::to_string(call.size()) + "\r\n\r\n" + call;
    const std::string long_target = "POST /message?" + std::string(8300, 'a') + " HTTP/1.1\r\n";
    const auto other_head = [port](const char * method, const char * path, const std::string & extra) {
        return std::string(method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n";
    };
    const std::string response = R"({"jsonrpc":"2.0","id":"s1","result":{}})";
    std::string ranges = "bytes=0-";
    for (int i = 0; i < 999; ++i) ranges += ",0-";

    struct Case {
        const char * name;
        std::string head;
        std::string body = {};
        std::size_t repeat = 1;    // the body sent this many times, while the server reads
        bool half_close = false;   // the end of an unstated body
        int status;                // 0: closed without an answer
    };
    const Case cases[] = {
        {"chunked body past the cap", request_head(port, "Transfer-Encoding: chunked\r\n"), chunk, 1024, false, 413},
        {"body of unstated length past the cap", request_head(port, ""), std::string(0x10000, ' '), 1024, true, 413},
        {"compressed body inflating past the cap",
         request_head(port, "Content-Encoding: deflate\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n"), bomb, 1,
         false, 413},
        {"stated length past the cap (no body sent)", request_head(port, "Content-Length: 2097152\r\n"), "", 1, false, 413},
        {"100-continue with a length past the cap", request_head(port, "Expect: 100-continue\r\nContent-Length: 2097152\r\n"),
         "", 1, false, 413},
        {"signed length", request_head(port, "Content-Length: -1\r\n"), ping, 1, false, 400},
        {"two lengths", request_head(port, "Content-Length: 41\r\nContent-Length: 40\r\n"), ping, 1, false, 400},
        {"chunk size past 64 bits", request_head(port, "Transfer-Encoding: chunked\r\n"), "FFFFFFFFFFFFFFFFFFFF\r\nabc", 1,
         true, 400},
        {"chunk size not hex", request_head(port, "Transfer-Encoding: chunked\r\n"), "zz\r\nabc\r\n0\r\n\r\n", 1, false, 400},
        {"header line of 64 KiB", request_head(port, "X-Pad: " + std::string(64 << 10, 'a') + "\r\n"), "", 1, false, 431},
        {"4000 headers", request_head(port, [] {
             std::string h;
             for (int i = 0; i < 4000; ++i) h += "X-A: b\r\n";
             return h;
         }()),
         "", 1, false, 431},
        {"request line of 64 KiB", "GET /" + std::string(64 << 10, 'a'), "", 1, false, 414},
        // A long target once got its 414 before the checks, and the connection then served the
        // body as a request of its own, without an Origin.
        {"long target with an Origin", long_target + "Host: 127.0.0.1:" + std::to_string(port) +
                                           "\r\nOrigin: http://localhost:8000\r\nContent-Length: " +
                                           std::to_string(smuggled.size()) + "\r\n\r\n",
         smuggled, 1, false, 403},
        {"long target whose body is a request", long_target + "Host: 127.0.0.1:" + std::to_string(port) +
                                                    "\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n",
         smuggled, 1, false, 414},
        {"an Origin in a head cut off at its limit",
         request_head(port, "Origin: null\r\nX-Pad: " + std::string(20 << 10, 'a') + "\r\n"), "", 1, false, 403},
        {"an Origin behind a bare line feed", request_head(port, "X-A: b\nOrigin: null\r\n"), "", 1, false, 400},
        {"two Host headers", request_head(port, "Host: evil.example\r\nContent-Length: " + std::to_string(ping.size()) + "\r\n"),
         ping, 1, false, 403},
        {"no Host", "POST /message HTTP/1.1\r\nContent-Length: " + std::to_string(ping.size()) + "\r\n\r\n", ping, 1, false, 403},
        // Only POST /message reads a body, under its cap; other routes and methods never inflate one.
        {"compressed body to PUT /message",
         other_head("PUT", "/message", "Content-Encoding: deflate\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n"),
         bomb, 1, false, 405},
        {"compressed body to POST /health",
         other_head("POST", "/health", "Content-Encoding: deflate\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n"),
         bomb, 1, false, 405},
        {"compressed body to DELETE /x",
         other_head("DELETE", "/x", "Content-Encoding: deflate\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n"),
         bomb, 1, false, 404},
        {"GET /health whose body is a request",
         other_head("GET", "/health", "Content-Length: " + std::to_string(smuggled.size()) + "\r\n"), smuggled, 1, false, 200},
        {"GET /message (no event stream)", other_head("GET", "/message", ""), "", 1, false, 405},
        {"unsupported MCP-Protocol-Version",
         request_head(port, "MCP-Protocol-Version: 1999-01-01\r\nContent-Length: " + std::to_string(ping.size()) + "\r\n"), ping, 1,
         false, 400},
        {"supported MCP-Protocol-Version",
         request_head(port, "MCP-Protocol-Version: 2025-06-18\r\nConnection: close\r\nContent-Length: " + std::to_string(ping.size()) + "\r\n"), ping, 1,
         false, 200},
        {"a posted JSON-RPC response", request_head(port, "Connection: close\r\nContent-Length: " + std::to_string(response.size()) + "\r\n"), response,
         1, false, 202},
        {"a thousand ranges", request_head(port, "Range: " + ranges + "\r\nConnection: close\r\nContent-Length: " + std::to_string(ping.size()) + "\r\n"),
         ping, 1, false, 200},
        {"Origin of a page on this machine",
         request_head(port, "Origin: http://localhost:5173\r\nContent-Length: " + std::to_string(ping.size()) + "\r\n"), ping, 1,
         false, 403},
        {"Origin naming the server itself",
         request_head(port, "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\nContent-Length: " +
                                std::to_string(ping.size()) + "\r\n"),
         ping, 1, false, 403},
        {"opaque Origin", request_head(port, "Origin: null\r\nContent-Length: " + std::to_string(ping.size()) + "\r\n"), ping, 1,
         false, 403},
        // A request framed both ways: whatever follows it is not served (it was the body to a peer
        // that read the stated length).
        {"chunked and a stated length, a request behind",
         request_head(port, "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n"),
         fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", ping.size(), ping) + request_head(port, "Content-Length: " + std::to_string(ping.size()) + "\r\n") + ping,
         1, false, 200},
        {"a plain request (control)", request_head(port, "Content-Length: " + std::to_string(ping.size()) + "\r\n"), ping, 1,
         false, 200},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port);
        ASSERT_TRUE(client.connected());
        client.send(c.head);
        std::size_t sent = 0;
        for (std::size_t i = 0; i < c.repeat; ++i) {
            const auto n = client.send(c.body);
            sent += n;
            if (n < c.body.size()) break;
        }
        if (c.repeat > 1) {
            EXPECT_LT(sent, c.body.size() * c.repeat) << "the server stops reading at the cap";
        }
        if (c.half_close) client.half_close();
        const auto answer = client.answer();
        EXPECT_EQ(final_status(answer), c.status) << answer.substr(0, 300);
        if (c.status >= 400) {
            const auto body = body_of(answer);
            EXPECT_TRUE(body.is_object() && body.contains("error")) << answer.substr(0, 300);
        }
        if (c.status == 200) {
            EXPECT_EQ(answer.find("206"), std::string::npos) << "answers are whole";
            EXPECT_TRUE(body_of(answer).is_object()) << answer.substr(0, 300);
        }
        if (c.status == 405) EXPECT_NE(answer.find("Allow: "), std::string::npos) << answer.substr(0, 300);
        EXPECT_EQ(answer.find("EXCEPTION_WHAT"), std::string::npos);
        // One answer, then the server closes (answer() returned): nothing after the head is a request.
        std::size_t answers = 0;
        for (auto at = answer.find("HTTP/1.1 "); at != std::string::npos; at = answer.find("HTTP/1.1 ", at + 1))
            answers += answer.compare(at, 12, "HTTP/1.1 100") != 0;
        EXPECT_LE(answers, 1u) << answer.substr(0, 600);
        EXPECT_EQ(health(port), 200) << "still serving";
    }
    EXPECT_EQ(s.work.started.load(), 0);
}

TEST(McpTransport, TricklingPeersAreDroppedWhileOthersAreServed) {
    // A peer that sends one header line every so often never finishes its head.
    HttpLimits limits;
    limits.head_timeout = 3s;
    Service s(0, {}, limits);
    const auto port = s.start();
    constexpr int kTricklers = 8;
    std::vector<RawClient> tricklers;
    for (int i = 0; i < kTricklers; ++i) {
        tricklers.emplace_back(port);
        ASSERT_TRUE(tricklers.back().connected());
        tricklers.back().send(request_head(port, "").substr(0, 26));  // the request line only
    }
    for (int i = 0; i < 500 && s.service->open_connections() < kTricklers; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(s.service->open_connections(), static_cast<std::size_t>(kTricklers));

    std::atomic<bool> stop{false};
    std::atomic<int> gone{0};
    std::vector<Clock::time_point> dropped(kTricklers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kTricklers; ++i) {
        threads.emplace_back([&, i] {
            auto & t = tricklers[static_cast<std::size_t>(i)];
            while (!stop) {
                if (t.closed_by_server(500ms)) {
                    dropped[static_cast<std::size_t>(i)] = Clock::now();
                    ++gone;
                    return;
                }
                t.send("X-Slow: 1\r\n");
            }
        });
    }
    // Served while every trickler still holds its connection.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(call(port, "ping", json::object()).is_object());
    EXPECT_EQ(health(port), 200);
    const auto served = Clock::now();
    // Every trickler is dropped at its head time-out (the wait is for the machine, not the check).
    const auto until = Clock::now() + 60s;
    while (gone < kTricklers && Clock::now() < until) std::this_thread::sleep_for(20ms);
    stop = true;
    for (auto & t : threads) t.join();
    for (const auto & at : dropped) {
        EXPECT_NE(at, Clock::time_point{}) << "every trickler is dropped";
        EXPECT_GT(at, served) << "the requests did not wait for the tricklers";
    }
    EXPECT_EQ(s.service->open_connections(), 0u);
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto & e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST(McpTransport, AThousandIdleConnectionsHoldFewDescriptors) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    constexpr std::size_t kIdle = 1000;
    // Client and server share this process: it needs room for both ends.
    if (lim.rlim_cur < 2 * kIdle + 256) {
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4 * kIdle);
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    if (lim.rlim_cur < 2 * kIdle + 256) GTEST_SKIP() << "descriptor limit " << lim.rlim_cur << " too low for the test";

    Service s;
    const auto port = s.start();
    const auto before = open_descriptors();
    std::vector<RawClient> idle;
    for (std::size_t i = 0; i < kIdle; ++i) {
        idle.emplace_back(port);
        ASSERT_TRUE(idle.back().connected()) << i;
    }
    // The server holds at most its slots and a few refusals on their way out, not one per peer.
    const HttpLimits limits;
    EXPECT_LE(s.service->open_connections(), limits.max_connections);
    // (Up to 8 evicted may still be closing, up to 16 refused still be read to their end, and the
    // accept loop may hold one more with the socket of its owner lookup.)
    EXPECT_LE(open_descriptors() - before - kIdle, limits.max_connections + 8 + 16 + 2);
    // Once the flood is absorbed (each peer holds a slot or has been told to go, and the evicted
    // have closed), a newcomer takes the slot of an idle peer at once.
    auto told_to_go = [&idle] {
        std::size_t n = 0;
        for (const auto & c : idle) {
            pollfd p{c.fd(), POLLIN, 0};
            n += ::poll(&p, 1, 0) > 0 ? 1 : 0;
        }
        return n;
    };
    for (const auto until = Clock::now() + 60s; Clock::now() < until;) {
        if (told_to_go() + s.service->open_connections() >= kIdle && s.service->closing_connections() == 0) break;
        std::this_thread::sleep_for(10ms);
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(health(port), 200);
    idle.clear();
    EXPECT_EQ(health(port), 200);
}

// Out of descriptors the server cannot take a connection: the client waits in the queue, the
// server reports it and pauses (never ends, never spins), and serves it once there is room.
TEST(McpTransport, AFullDescriptorTableDelaysButNeverStopsTheServer) {
    Service s;
    const auto port = s.start();
    RawClient client(port, false, true);
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    {
        test::FullDescriptorTable full;
        ASSERT_TRUE(full.ok());
        ASSERT_TRUE(client.connect());
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(s.service->open_connections(), 0u) << "nothing could be accepted";
    }
    client.send(request_head(port, "Connection: close\r\nContent-Length: " + std::to_string(ping.size()) + "\r\n") + ping);
    EXPECT_EQ(final_status(client.answer()), 200);
    EXPECT_EQ(health(port), 200);
}

TEST(McpTransport, OnlyTheAppsOwnUserIsServed) {
    const auto own = ::geteuid();
    struct Case {
        const char * name;
        std::optional<uid_t> uid;
        int status;
    };
    const Case cases[] = {
        {"another user", own + 1, 403},
        {"root, when the app is not root", own == 0 ? 1000 : 0, 403},
        {"a peer whose owner cannot be told", std::nullopt, 403},
        {"the app's own user", own, 200},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        Service s(0, {}, {}, [&c](const sockaddr_storage &, const sockaddr_storage &) { return c.uid; });
        const auto port = s.start();
        const auto file = s.media_files(1).front();
        const auto r = post(port, json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                                       {"params", {{"name", "transcribe_file"}, {"arguments", {{"file_path", file.string()}}}}}}
                                      .dump());
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(health(port), c.status);
        if (c.status == 403) {
            EXPECT_EQ(r.body["error"]["code"], -32000) << r.body;
            EXPECT_EQ(s.work.started.load(), 0) << "nothing queued";
        }
    }
}

std::string read_file(const char * path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(McpTransport, TheKernelsSocketTablesNameThePeer) {
    // A listener of our own, to hold both ends of each connection.
    const auto [listener, listener_port] = loopback_listener();
    ASSERT_GE(listener, 0);
    const auto own = ::geteuid();

    // A client on an IPv4 socket and one on an IPv6 socket (IPv4-mapped): each way finds the owner
    // of the peer's end, and nothing for an end that does not exist.
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6 client" : "IPv4 client");
        RawClient client(listener_port, v6);
        if (!client.connected() && v6) continue;  // no IPv6 on this machine
        ASSERT_TRUE(client.connected());
        sockaddr_storage peer{}, local{};
        socklen_t len = sizeof peer;
        const int served = ::accept4(listener, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
        ASSERT_GE(served, 0);
        len = sizeof local;
        ::getsockname(served, reinterpret_cast<sockaddr *>(&local), &len);
        sockaddr_storage absent = peer;
        reinterpret_cast<sockaddr_in &>(absent).sin_port = htons(1);

        bool unavailable = true;
        EXPECT_EQ(peer_uid_by_diag(peer, local, unavailable), own);
        EXPECT_FALSE(unavailable);
        EXPECT_EQ(peer_uid_by_diag(absent, local, unavailable), std::nullopt);
        EXPECT_FALSE(unavailable) << "an absent socket is an answer";
        const auto table = read_file(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
        EXPECT_EQ(peer_uid_in_table(table, v6, peer, local), own);
        EXPECT_EQ(peer_uid_in_table(table, v6, absent, local), std::nullopt);
        EXPECT_EQ(peer_uid_in_table(table, !v6, peer, local), std::nullopt) << "listed in one table only";
        EXPECT_EQ(loopback_peer_uid(peer, local), own);
        ::close(served);
    }
    ::close(listener);

    Service s;
    const auto port = s.start();
    // Another user for real: a client run as "nobody".
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    if (!::getpwnam("nobody") || ::access("/usr/sbin/runuser", X_OK) != 0 || ::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "runuser, python3 or the user nobody missing";
    const auto out = test::process_dir() / "nobody.out";
    const std::string client = R"(
import socket, sys
port = int(sys.argv[1])
body = b'{"jsonrpc":"2.0","id":1,"method":"ping"}'
s = socket.create_connection(("127.0.0.1", port))
s.sendall(b"POST /message HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\n\r\n" % (port, len(body)) + body)
answer = b""
while True:
    d = s.recv(4096)
    if not d:
        break
    answer += d
print(answer.split(b"\r\n")[0].decode())
)";
    ASSERT_EQ(test::run_program({"/usr/sbin/runuser", "-u", "nobody", "--", "/usr/bin/python3", "-c", client, std::to_string(port)},
                                out.string()),
              0);
    std::ifstream in(out);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(health(port), 200);
}


// A socket in TIME_WAIT (or a half-open one) is listed with uid 0 whoever made it: with the app
// running as root, a peer reusing such a tuple passed as root. Only a live socket names its owner,
// and two live ones leave it in doubt, which is a refusal.
TEST(McpTransport, OnlyALiveSocketNamesThePeer) {
    const char * head = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    sockaddr_storage peer{}, local{};
    auto & p = reinterpret_cast<sockaddr_in &>(peer);
    p.sin_family = AF_INET;
    p.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    p.sin_port = htons(54321);  // D431
    auto & l = reinterpret_cast<sockaddr_in &>(local);
    l.sin_family = AF_INET;
    l.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    l.sin_port = htons(36058);  // 8CDA
    const std::string live = "   1: 0100007F:D431 0100007F:8CDA 01 00000000:00000000 00:00000000 00000000  1000        0 4711 1\n";
    const std::string time_wait = "   2: 0100007F:D431 0100007F:8CDA 06 00000000:00000000 03:00000F00 00000000     0        0 0 3\n";
    const std::string other_live = "   3: 0100007F:D431 0100007F:8CDA 01 00000000:00000000 00:00000000 00000000    65534      0 4712 1\n";
    struct Case {
        const char * name;
        std::string rows;
        std::optional<uid_t> uid;
    };
    const Case cases[] = {
        {"one live socket", live, 1000},
        {"a TIME_WAIT remnant only", time_wait, std::nullopt},
        {"a remnant beside the live socket", time_wait + live, 1000},
        {"two live sockets", live + other_live, std::nullopt},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(peer_uid_in_table(head + c.rows, false, peer, local), c.uid);
    }

    // The kernel's own answer for a real remnant: the client closes first, so its end waits in
    // TIME_WAIT on the same addresses.
    const auto [listener, listener_port] = loopback_listener();
    ASSERT_GE(listener, 0);
    sockaddr_storage client_end{}, server_end{};
    {
        RawClient client(listener_port);
        ASSERT_TRUE(client.connected());
        socklen_t len = sizeof client_end;
        const int served = ::accept4(listener, reinterpret_cast<sockaddr *>(&client_end), &len, SOCK_CLOEXEC);
        ASSERT_GE(served, 0);
        len = sizeof server_end;
        ::getsockname(served, reinterpret_cast<sockaddr *>(&server_end), &len);
        bool unavailable = true;
        EXPECT_EQ(peer_uid_by_diag(client_end, server_end, unavailable), ::geteuid()) << "live: its owner";
        ::shutdown(client.fd(), SHUT_RDWR);
        char c;
        EXPECT_EQ(::recv(served, &c, 1, 0), 0);
        ::close(served);
    }
    ::close(listener);
    const auto tw_key = fmt::format(":{:04X} ", ntohs(reinterpret_cast<sockaddr_in &>(client_end).sin_port));
    bool waiting = false;
    for (int i = 0; i < 200 && !waiting; ++i) {
        const auto table = read_file("/proc/net/tcp");
        for (std::size_t at = table.find(tw_key); at != std::string::npos; at = table.find(tw_key, at + 1))
            waiting = waiting || table.compare(at + tw_key.size() + 13, 3, " 06") == 0;
        if (!waiting) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(waiting) << "the client's end is in TIME_WAIT";
    bool unavailable = true;
    EXPECT_EQ(peer_uid_by_diag(client_end, server_end, unavailable), std::nullopt);
    EXPECT_FALSE(unavailable);
    EXPECT_EQ(loopback_peer_uid(client_end, server_end), std::nullopt);
}

// Under a flood of peers that connect, idle and reconnect as soon as they are evicted, a client
// that sends its request at once keeps its slot: a connection is idle from when a worker takes it.
TEST(McpTransport, AClientThatSendsAtOnceIsServedThroughAFloodOfIdlePeers) {
    HttpLimits limits;
    limits.max_connections = 8;
    Service s(0, {}, limits);
    const auto port = s.start();
    std::atomic<bool> stop{false};
    std::atomic<int> evictions{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < 24; ++i)
        flood.emplace_back([&] {
            while (!stop) {
                RawClient idle(port);
                while (!stop && !idle.closed_by_server(50ms)) {
                }
                ++evictions;
            }
        });
    for (int i = 0; i < 200 && evictions < 50; ++i) std::this_thread::sleep_for(10ms);
    int served = 0, dropped = 0;
    std::string failures;
    for (int i = 0; i < 30; ++i) {
        // A 503 (every slot busy with a peer on its way out, or this client evicted before its
        // request arrived) is an answer a client retries; a connection closed without any answer
        // is the fault.
        Reply r;
        for (int attempt = 0; attempt < 20 && (attempt == 0 || r.status == 503); ++attempt) {
            if (attempt) std::this_thread::sleep_for(20ms);
            r = post(port, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
            if (r.status != 200) failures += std::to_string(r.status) + " ";
            dropped += r.status == 0;
        }
        served += r.status == 200;
    }
    stop = true;
    for (auto & t : flood) t.join();
    EXPECT_GE(evictions.load(), 50) << "the flood ran";
    EXPECT_EQ(served, 30) << failures;
    EXPECT_EQ(dropped, 0) << failures;
    EXPECT_EQ(health(port), 200);
}

}  // namespace
}  // namespace quorvel::mcp::testing
