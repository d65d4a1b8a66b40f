#pragma once
// A loopback stand-in for a chat-completions endpoint, on raw sockets so that a test sees the exact
// bytes of each request and can make the answer misbehave: late, cut short, or missing. Every
// connection gets the scripted answer and is closed after it. A test can also hold requests back
// until it releases them, and see how many were in flight at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ai_test {

struct Scripted {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};  // before the response head
    bool cut_short = false;              // announce more body than is sent, then close
    std::string content_type = "application/json";
    std::vector<std::string> headers = {};  // more "Name: value" lines, e.g. a Location
};

struct Captured {
    std::string raw;  // head and body as received
    std::string request_line;
    std::vector<std::string> header_lines;  // "Name: value" as sent
    std::string body;
    // The first header line whose name matches (any case), value as sent after ": ".
    std::string header(std::string_view name) const {
        for (const auto & l : header_lines) {
            const auto colon = l.find(':');
            if (colon == std::string::npos || colon != name.size()) continue;
            if (std::equal(name.begin(), name.end(), l.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
                std::string v = l.substr(colon + 1);
                if (!v.empty() && v.front() == ' ') v.erase(0, 1);
                return v;
            }
        }
        return "<absent>";
    }
};

// {"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":<content>},"finish_reason":"stop"}]}
inline std::string chat_answer(const std::string & content_json, const std::string & extra = "") {
    return R"({"id":"chatcmpl-1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":)" +
           content_json + R"(},"finish_reason":"stop"}])" + extra + "}";
}

class ChatServer {
public:
    ChatServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 64);
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    ~ChatServer() {
        {
            std::lock_guard l(mu_);
            stopping_ = true;
            cv_.notify_all();
        }
        accept_thread_.join();
        std::vector<std::thread> workers;
        {
            std::lock_guard l(mu_);
            workers.swap(workers_);
        }
        for (auto & w : workers) w.join();
        ::close(fd_);
    }

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(const std::string & path = "/v1") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    void answer(Scripted s) {
        std::lock_guard l(mu_);
        script_ = std::move(s);
    }
    // Each request gets what `by` chooses for it instead of the script (`by` runs under the
    // server's lock: it must not call the server).
    void answer_by(std::function<Scripted(const Captured &)> by) {
        std::lock_guard l(mu_);
        respond_ = std::move(by);
    }
    // Requests for which `which` holds get no answer until release(). The in-flight peak counts
    // anew from here.
    void hold(std::function<bool(const Captured &)> which) {
        std::lock_guard l(mu_);
        hold_ = std::move(which);
        released_ = false;
        max_in_flight_ = in_flight_;
    }
    void release() {
        std::lock_guard l(mu_);
        released_ = true;
        cv_.notify_all();
    }
    // Waits until `n` requests have arrived and are not answered yet; false when the time passes.
    bool wait_in_flight(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock l(mu_);
        return cv_.wait_for(l, limit, [&] { return in_flight_ >= n; });
    }
    // Waits until every request has had its answer sent (a client can read an answer before the server
    // counts it out); false when the time passes.
    bool wait_idle(std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock l(mu_);
        return cv_.wait_for(l, limit, [&] { return in_flight_ == 0; });
    }
    // The most requests ever in flight at once.
    std::size_t max_in_flight() const {
        std::lock_guard l(mu_);
        return max_in_flight_;
    }
    std::vector<Captured> requests() const {
        std::lock_guard l(mu_);
        return seen_;
    }
    Captured last() const {
        std::lock_guard l(mu_);
        return seen_.empty() ? Captured{} : seen_.back();
    }

private:
    void accept_loop() {
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::lock_guard l(mu_);
            workers_.emplace_back([this, c] { serve(c); });
        }
    }

    void serve(int c) {
        std::string in;
        char buf[8192];
        std::size_t head_end = std::string::npos, need = 0;
        while (!stopping_) {
            if (head_end != std::string::npos && in.size() >= head_end + 4 + need) break;
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const auto n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<std::size_t>(n));
            if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
                Captured probe = parse(in.substr(0, head_end), "");
                const auto cl = probe.header("Content-Length");
                need = cl == "<absent>" ? 0 : std::stoul(cl);
            }
        }
        Scripted s;
        bool counted = false;
        {
            std::unique_lock l(mu_);
            if (head_end != std::string::npos) {
                Captured got = parse(in.substr(0, head_end), in.substr(head_end + 4));
                got.raw = in;
                const bool held = hold_ && hold_(got);
                if (respond_) s = respond_(got);
                else s = script_;
                seen_.push_back(std::move(got));
                counted = true;
                max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
                cv_.notify_all();
                if (held) cv_.wait(l, [&] { return released_ || stopping_; });
            }
        }
        const auto until = std::chrono::steady_clock::now() + s.delay;
        while (!stopping_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::string out = "HTTP/1.1 " + std::to_string(s.status) + " Whatever\r\nContent-Type: " + s.content_type +
                          "\r\nContent-Length: " + std::to_string(s.body.size() + (s.cut_short ? 64 : 0)) + "\r\n";
        for (const auto & h : s.headers) out += h + "\r\n";
        out += "Connection: close\r\n\r\n" + s.body;
        if (!stopping_) (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        if (counted) {
            std::lock_guard l(mu_);
            --in_flight_;
            cv_.notify_all();
        }
        ::shutdown(c, SHUT_WR);
        // Let the client read everything before the socket goes.
        for (int i = 0; i < 100; ++i) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 10) > 0 && ::recv(c, buf, sizeof buf, 0) <= 0) break;
        }
        ::close(c);
    }

    static Captured parse(const std::string & head, std::string body) {
        Captured out;
        std::size_t pos = 0;
        bool first = true;
        while (pos <= head.size()) {
            auto end = head.find("\r\n", pos);
            if (end == std::string::npos) end = head.size();
            const auto line = head.substr(pos, end - pos);
            if (first) out.request_line = line;
            else if (!line.empty()) out.header_lines.push_back(line);
            first = false;
            pos = end + 2;
        }
        out.body = std::move(body);
        return out;
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread accept_thread_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::thread> workers_;
    Scripted script_;
    std::vector<Captured> seen_;
    std::function<bool(const Captured &)> hold_;
    std::function<Scripted(const Captured &)> respond_;
    bool released_ = false;
    std::size_t in_flight_ = 0, max_in_flight_ = 0;
};

// A loopback port nobody listens on.
inline int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace ai_test
