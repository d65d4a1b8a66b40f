/*
 * Runs a real McpService on loopback with fake transcription work, so tests can hold jobs back,
 * slow them down, stop them and count them without a model. Service wires the parts together: a
 * submitted file passes the real media check, its job runs FakeWork's coroutine on the shared
 * runtime, and the result is the file's own name. Tests steer the work through its atomics, which
 * are shared with the runtime's threads. The service has to go before the runtime and the work
 * that its jobs use, and Service's destructor and member order see to that.
 */
#pragma once
// An MCP service on a free loopback port whose jobs only wait and name their file.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../file_transcribe/media_fixtures.h"
#include "mcp_client.h"
#include "transcribe/file_transcribe/media_file.h"

namespace quorvel::mcp::testing {

using namespace std::chrono_literals;
using error::CommandError;
using transcribe::FileJob;
using transcribe::FileTranscribeResult;

// A listening socket of the test's own on a free loopback port: its descriptor (-1 on failure) and port.
inline std::pair<int, std::uint16_t> loopback_listener() {
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the system picks a free one; getsockname below reads back
    // which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The order matters: the port is known only after bind, and only a listening socket keeps the
    // port taken for a server. If socket itself failed, bind fails on -1 and ends here too.
    if (::bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(sock, 4) != 0 ||
        ::getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        ::close(sock);
        return {-1, 0};
    }
    // The caller owns the descriptor and has to close it; the port is returned in host byte order.
    return {sock, ntohs(addr.sin_port)};
}

// Applies the real open check and drops the opened file at once, passing on only the error.
inline CheckFile media_check() {
    return [](const fs::path & p) -> std::expected<void, CommandError> {
        auto f = transcribe::MediaFile::open(p);
        if (!f) return std::unexpected(f.error());
        return {};
    };
}

// Jobs that wait for `release` (or their stop) and then read their own file name.
struct FakeWork {
    // True by default, so jobs finish at once unless a test sets it to false before submitting.
    std::atomic<bool> release{true};
    std::chrono::milliseconds delay{0};  // each job's own time
    std::atomic<int> started{0};
    std::atomic<int> stopped{0};
    TranscribeJob transcribe() {
        // Captures this, so the FakeWork has to outlive every job made from it.
        return [this](FileJob job) -> asio::awaitable<FileTranscribeResult> {
            ++started;
            while (!release.load() && !job.cancelled()) co_await runtime::sleep_for(2ms);
            // Tested before the result is made, so a job cancelled while waiting counts as stopped
            // even if release was set meanwhile.
            if (job.cancelled()) {
                ++stopped;
                co_return std::unexpected(CommandError::from_text("转录已取消"));
            }
            if (delay.count()) co_await runtime::sleep_for(delay);
            const auto name = job.path.filename().string();
            co_return transcribe::TranscribeFileResult{{{0, 1000, name}}, name};
        };
    }
};

struct Service {
    explicit Service(std::uint16_t port = 0, JobQueueOptions queue = {}, HttpLimits http = {}, PeerUidLookup peer_uid = {}) {
        fs::remove_all(dir);
        service = std::make_unique<McpService>(McpServiceDeps{
            .runtime = rt,
            .transcribe = work.transcribe(),
            .check_file = media_check(),
            .config_file = [this]() -> std::expected<fs::path, std::string> { return dir / "Quorvel" / "mcp_config.json"; },
            .port = port,
            .version = "9.9.9",
            .queue = queue,
            .http = http,
            .peer_uid = std::move(peer_uid),
        });
    }
    // Ends the service while the runtime still runs, as its jobs are coroutines on it.
    ~Service() {
        service.reset();
        rt.shutdown();
    }
    std::uint16_t start() {
        auto r = service->start();
        EXPECT_TRUE(r.has_value()) << r.error();
        return service->status().port;
    }
    std::expected<void, std::string> stop() { return rt.spawn(service->stop()).get(); }
    // `n` small files the checks accept.
    std::vector<fs::path> media_files(int n, const std::string & prefix = "clip") {
        std::vector<fs::path> out;
        fs::create_directories(dir / "media");
        for (int i = 0; i < n; ++i) {
            out.push_back(dir / "media" / (prefix + std::to_string(i) + ".wav"));
            // Four bytes and a .wav name are enough for the check; the fake job never decodes the
            // file.
            test::write_bytes(out.back(), "RIFF");
        }
        return out;
    }

    runtime::Runtime rt{{.io_threads = 2, .blocking_threads = 2}};
    // The same folder for each Service of the process, and the constructor empties it, so a second
    // one removes the files of the first.
    fs::path dir = test::process_dir() / "mcp";
    FakeWork work;
    std::unique_ptr<McpService> service;
};

}  // namespace quorvel::mcp::testing
