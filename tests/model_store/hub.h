#pragma once
// A model hub on 127.0.0.1 for the downloader tests. Bodies always go out chunked, so the server
// library never applies the Range header on its own: each responder decides status, Content-Range
// and body exactly, including faults (breaks, stalls, wrong ranges, long and short bodies).
#include <httplib.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace msupport {

struct HubRequest {
    std::string repo, revision, file_path;
    std::string range;  // empty when none was sent
    std::string user_agent, referer;
    int attempt = 0;    // 1-based count of requests for this file path
    std::chrono::steady_clock::time_point at;
};

// Where a responder's body comes from: `size` bytes from `offset` of the file's content.
using BodySource = std::function<void(std::uint64_t offset, char * out, std::size_t n)>;

// One answer of the hub.
struct HubBody {
    int status = 200;
    std::string content_range{};  // sent when not empty
    std::uint64_t offset = 0;     // first byte of the file that is sent
    std::uint64_t length = 0;     // bytes sent
    bool break_after = false;     // drop the connection instead of ending the body
    std::size_t chunk = 64 * 1024;
    std::chrono::milliseconds chunk_pause{0};
    std::chrono::milliseconds stall_before{0};  // silence after the head
    // Called before each chunk after the first with the bytes sent so far (a test that paces the body on what
    // the client has taken waits in it).
    std::function<void(std::uint64_t sent)> before_chunk{};
};

class TestHub {
public:
    using Responder = std::function<void(const HubRequest &, httplib::Response &)>;

    TestHub() {
        server_.Get(R"(/api/v1/models/(.+)/repo)", [this](const httplib::Request & req, httplib::Response & res) {
            HubRequest r;
            r.repo = req.matches[1];
            r.revision = req.get_param_value("Revision");
            r.file_path = req.get_param_value("FilePath");
            r.range = req.get_header_value("Range");
            r.user_agent = req.get_header_value("User-Agent");
            r.referer = req.get_header_value("Referer");
            r.at = std::chrono::steady_clock::now();
            Responder responder;
            {
                std::lock_guard l(mu_);
                r.attempt = ++attempts_[r.file_path];
                requests_.push_back(r);
                auto it = responders_.find(r.file_path);
                if (it != responders_.end()) responder = it->second;
            }
            if (responder)
                responder(r, res);
            else
                res.status = 404;
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~TestHub() {
        stopping_ = true;
        server_.stop();
        thread_.join();
    }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void on(const std::string & file_path, Responder r) {
        std::lock_guard l(mu_);
        responders_[file_path] = std::move(r);
    }
    std::vector<HubRequest> requests() const {
        std::lock_guard l(mu_);
        return requests_;
    }
    std::vector<HubRequest> requests_for(const std::string & file_path) const {
        std::vector<HubRequest> out;
        for (auto & r : requests())
            if (r.file_path == file_path) out.push_back(r);
        return out;
    }
    const std::atomic<bool> & stopping() const { return stopping_; }

    // The offset a well-behaved server resumes from ("bytes=N-"), 0 without a Range.
    static std::uint64_t range_start(const HubRequest & r) {
        if (r.range.rfind("bytes=", 0) != 0) return 0;
        return std::stoull(r.range.substr(6));
    }

    using Body = HubBody;

    void send(httplib::Response & res, Body b, BodySource src) const {
        res.status = b.status;
        if (!b.content_range.empty()) res.set_header("Content-Range", b.content_range);
        const auto * stopping = &stopping_;
        res.set_chunked_content_provider(
            "application/octet-stream",
            [b, src = std::move(src), stopping, sent = std::uint64_t{0}](std::size_t, httplib::DataSink & sink) mutable {
                if (sent == 0 && b.stall_before.count() > 0) {
                    const auto until = std::chrono::steady_clock::now() + b.stall_before;
                    while (std::chrono::steady_clock::now() < until && !*stopping)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    b.stall_before = {};
                }
                if (sent >= b.length) {
                    if (b.break_after) return false;
                    sink.done();
                    return true;
                }
                if (sent > 0 && b.before_chunk) b.before_chunk(sent);
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(b.chunk, b.length - sent));
                std::string buf(n, '\0');
                src(b.offset + sent, buf.data(), n);
                if (!sink.write(buf.data(), n)) return false;
                sent += n;
                if (b.chunk_pause.count() > 0) std::this_thread::sleep_for(b.chunk_pause);
                return true;
            });
    }

    // A well-behaved answer for a file of this content: 206 from the Range start, 200 without one.
    void send_file(httplib::Response & res, const HubRequest & r, const std::string & data, Body b = {}) const {
        const auto start = range_start(r);
        b.offset = start;
        b.length = start <= data.size() ? data.size() - start : 0;
        if (start > 0) {
            b.status = 206;
            b.content_range = "bytes " + std::to_string(start) + "-" + std::to_string(data.size() - 1) + "/" +
                              std::to_string(data.size());
        }
        send(res, b, from_string(data));
    }

    static BodySource from_string(std::string data) {
        // Past the end it keeps going with filler, for bodies longer than the file.
        return [data = std::move(data)](std::uint64_t off, char * out, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) out[i] = off + i < data.size() ? data[off + i] : 'X';
        };
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mu_;
    std::vector<HubRequest> requests_;
    std::map<std::string, int> attempts_;
    std::map<std::string, Responder> responders_;
};

}  // namespace msupport
