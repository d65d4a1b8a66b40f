#pragma once
// A loopback HTTP/1.1 server that its own peers cannot wear down. httplib parses and answers the
// requests; the connections are ours: accepted by one thread, at most `max_connections` at a time,
// each served by a worker of a fixed pool through a stream that enforces the limits below.
//
// - Only the user who runs the server is served: the owner of the peer's socket is looked up at
//   accept, and any other (or one that cannot be told) gets 403 before a byte is read.
// - Every request head is read whole (at most `max_head_bytes`) and checked before httplib sees
//   it: the head check runs first, then the length of the request line (414) and of the head
//   (431). Range headers are dropped there, so no answer is ever split into parts.
// - Any answer of 400 or above closes the connection after it: what the peer sent after the head
//   is never read as another request.
// - Only the routes registered here are served; a request for another path gets 404, one with
//   another method 405, both without reading the body. Only POST routes read a body.
// - A connection waits at most `idle_timeout` for a request to begin and `head_timeout` for its
//   request line and headers (at most `max_head_bytes`); its body must arrive within
//   `body_timeout`. A peer that trickles or idles is dropped, never waited for.
// - The body cap holds however the body comes: a stated length over it is answered 413 at once;
//   chunked, compressed and unstated bodies are counted while they are read and stopped at the cap.
// - When every slot is taken, the longest-idle connection whose peer has sent nothing of a request
//   gives its slot to the newcomer; when none is idle, the newcomer gets 503.
//
// A refusal is answered with the body `refusal` makes and the connection is closed after it.
// No exception's text reaches a peer: a handler that throws is answered 500 with a fixed body.
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "mcp/http_limits.h"

namespace quorvel::mcp {

// A request head as the peer sent it (views into the connection's buffer, valid during the check).
struct RequestHead {
    std::string_view method, target;
    std::vector<std::pair<std::string_view, std::string_view>> headers;  // values without blanks
    bool complete = true;  // false: cut off at the size limit, only the whole lines read so far

    std::size_t count(std::string_view name) const;
    std::optional<std::string_view> value(std::string_view name) const;  // the first one
};

struct Refusal {
    int status;
    std::string why;
};

class LocalHttpServer : private httplib::Server {
public:
    // The body of a refusal the server answers itself (403, 411, 413, 503...).
    using RefusalBody = std::function<std::string(int status, std::string_view why)>;
    // A POST handler with its whole body, read under the cap.
    using BodyHandler = std::function<void(const httplib::Request &, const std::string & body, httplib::Response &)>;
    using GetHandler = std::function<void(const httplib::Request &, httplib::Response &)>;
    // Runs on every request head before anything else; a refusal is answered and closes.
    using HeadCheck = std::function<std::optional<Refusal>(const RequestHead &)>;

    LocalHttpServer(HttpLimits limits, PeerUidLookup peer_uid, RefusalBody refusal);
    ~LocalHttpServer() override;
    LocalHttpServer(const LocalHttpServer &) = delete;
    LocalHttpServer & operator=(const LocalHttpServer &) = delete;

    using httplib::Server::set_error_handler;
    // Exact paths. Register before serve().
    void post(const std::string & path, BodyHandler handler);
    void get(const std::string & path, GetHandler handler);
    void set_head_check(HeadCheck check) { head_check_ = std::move(check); }
    // Marks the answer as a refusal: the connection closes after it.
    static void refuse(httplib::Response & res, int status, std::string body);

    // Binds 127.0.0.1 (port 0: any free port) and listens; the port bound, or the reason.
    std::expected<std::uint16_t, std::string> bind_loopback(std::uint16_t port);
    // Accepts and serves until stop(); returns once every connection is closed. Once, after a bind.
    void serve();
    // Safe from any thread, also before serve().
    void stop();

    // Connections holding a slot now, and evicted ones still closing (tests).
    std::size_t open_connections() const;
    std::size_t closing_connections() const;

    struct Connection;

private:
    struct Accepted {
        int fd;
        sockaddr_storage peer, local;
    };
    bool accept_one();  // false when nothing more is to be had now
    void admit(const Accepted & a);
    bool evict_idle();  // under mu_
    void answer_and_linger(int fd, int status, std::string_view why);
    std::string refusal_text(int status, std::string_view why) const;
    void worker();
    void serve_connection(Connection & c);
    std::string refusal_body(int status, std::string_view why) const;
    httplib::Server::HandlerResponse route(const httplib::Request & req, httplib::Response & res);

    HttpLimits limits_;
    PeerUidLookup peer_uid_;
    RefusalBody refusal_;
    HeadCheck head_check_;
    std::map<std::string, GetHandler, std::less<>> gets_;
    std::set<std::string, std::less<>> posts_;
    uid_t own_uid_;

    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};

    // Connections owned by workers; the queue holds admitted sockets no worker has taken yet.
    mutable std::mutex mu_;
    std::condition_variable work_;
    std::deque<Accepted> queue_;
    std::list<Connection *> active_;
    std::size_t evicted_ = 0;  // in active_, shut down, not yet closed
    std::vector<std::thread> workers_;

    // Refused sockets read to their end (bounded) so the peer sees our answer, not a reset.
    struct Lingering {
        int fd;
        std::chrono::steady_clock::time_point until;
    };
    std::vector<Lingering> lingering_;

    // Refusals and accept failures are logged once per interval with a count, not per peer.
    struct Throttle {
        std::chrono::steady_clock::time_point last{};
        std::size_t suppressed = 0;
        bool due();
    };
    Throttle refused_log_, accept_log_, busy_log_;
    std::chrono::steady_clock::time_point accept_paused_until_{};
};

}  // namespace quorvel::mcp
