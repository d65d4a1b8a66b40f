#pragma once
// A loopback stand-in for the account API under "/api/v1": each endpoint answers as the test
// scripts it (status, headers, body, a delay before the answer), and every request is recorded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace account_test {

struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::string body = {};
    std::chrono::milliseconds delay{0};
};

struct Seen {
    std::string method, endpoint, authorization, content_type, body;
};

// {"code":<code>,"message":<message>} plus `rest` (e.g. R"(,"data":null)").
inline std::string envelope(int code, const std::string & message, const std::string & rest = "") {
    return "{\"code\":" + std::to_string(code) + ",\"message\":\"" + message + "\"" + rest + "}";
}

class AccountServer {
public:
    AccountServer() {
        auto handle = [this](const httplib::Request & req, httplib::Response & res) {
            const std::string endpoint = req.matches[1];
            Answer a;
            {
                std::lock_guard l(mu_);
                seen_.push_back({req.method, endpoint, req.get_header_value("Authorization"),
                                 req.get_header_value("Content-Type"), req.body});
                auto it = answers_.find(endpoint);
                if (it == answers_.end()) {
                    res.status = 404;
                    return;
                }
                a = it->second;
            }
            const auto until = std::chrono::steady_clock::now() + a.delay;
            while (std::chrono::steady_clock::now() < until && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            res.status = a.status;
            for (const auto & [k, v] : a.headers) res.set_header(k, v);
            if (!a.body.empty()) res.set_content(a.body, "application/json");
        };
        server_.Get(R"(/api/v1(/.*))", handle);
        server_.Post(R"(/api/v1(/.*))", handle);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~AccountServer() {
        stopping_ = true;
        server_.stop();
        thread_.join();
    }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1"; }
    void on(const std::string & endpoint, Answer a) {
        std::lock_guard l(mu_);
        answers_[endpoint] = std::move(a);
    }
    std::vector<Seen> seen() const {
        std::lock_guard l(mu_);
        return seen_;
    }
    void forget() {
        std::lock_guard l(mu_);
        seen_.clear();
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mu_;
    std::map<std::string, Answer> answers_;
    std::vector<Seen> seen_;
};

// A loopback port nobody listens on: bound for a moment to learn a free number, never listened on.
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

}  // namespace account_test
