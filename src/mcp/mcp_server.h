#pragma once
// The local MCP server: HTTP on 127.0.0.1 only (port 36058), POST "/message" with JSON-RPC and GET
// "/health", in front of the transcription job queue. Only programs of the user who runs the app
// are served: a connection from another user's process is refused, and so is any request that
// carries an Origin (a web page; local programs send none) or whose Host names another site (DNS
// rebinding). Bodies are limited to 1 MiB, connections are bounded in number and time
// (local_http_server.h), and only checked media files are ever queued.
//
// Streamable HTTP's status codes: 405 for GET /message (no event stream is offered), 202 for a
// posted notification or client answer, 400 for an MCP-Protocol-Version this server does not speak.
//
// The HTTP server runs on a thread of its own with a fixed pool of connection threads; the job
// worker and the cleanup run on the async run time.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mcp/http_limits.h"
#include "mcp/mcp_config.h"
#include "mcp/mcp_jobs.h"
#include "mcp/mcp_protocol.h"
#include "runtime/runtime.h"

namespace quorvel::mcp {

class LocalHttpServer;

inline constexpr const char * kAlreadyRunningText = "MCP 服务器已在运行";
inline constexpr const char * kNotStartedText = "MCP 服务器未运行";

struct McpStatus {
    bool running = false;
    std::uint16_t port = kDefaultPort;
    std::optional<std::string> error;  // why the last start failed
    nlohmann::ordered_json to_json() const;  // {running, port, error}
};

struct McpServiceDeps {
    runtime::Runtime & runtime;
    TranscribeJob transcribe;
    CheckFile check_file;
    // Where mcp_config.json lives.
    std::function<std::expected<std::filesystem::path, std::string>()> config_file;
    // 0: any free port (tests); the status then names the one bound.
    std::uint16_t port = kDefaultPort;
    std::string version = {};  // empty: the program's version
    JobQueueOptions queue = {};
    HttpLimits http = {};
    // Who runs the peer of a connection; empty: the kernel's socket tables.
    PeerUidLookup peer_uid = {};
};

class McpService {
public:
    explicit McpService(McpServiceDeps deps);
    ~McpService();
    McpService(const McpService &) = delete;
    McpService & operator=(const McpService &) = delete;

    std::expected<McpConfig, std::string> load_config() const;
    // Stores {enabled, 36058}.
    std::expected<void, std::string> save_config(bool enabled) const;

    // Starts the job worker and binds the loopback port. Errors: kAlreadyRunningText, or a bind
    // failure ending in "。可能端口已被占用。". Blocking for a moment (it waits for the listener).
    std::expected<void, std::string> start();
    // Fails the unfinished jobs, stops the worker and the server, then waits 100 ms for it to let
    // go. Error: kNotStartedText.
    asio::awaitable<std::expected<void, std::string>> stop();
    McpStatus status() const;
    // Connections holding a slot of the HTTP server now, and evicted ones still closing; 0 when
    // it is not running.
    std::size_t open_connections() const;
    std::size_t closing_connections() const;

    // The start-up task: starts the server when the stored configuration enables it.
    asio::awaitable<void> auto_start_if_enabled();
    // At exit: stops everything without waiting on the run time.
    void shutdown();

    JobQueue & jobs() { return jobs_; }

private:
    McpServiceDeps d_;
    ServerInfo info_;
    JobQueue jobs_;
    mutable std::mutex mu_;
    std::unique_ptr<LocalHttpServer> server_;
    std::thread listener_;
    std::uint16_t bound_port_ = 0;
    std::optional<std::string> last_error_;
};

}  // namespace quorvel::mcp
