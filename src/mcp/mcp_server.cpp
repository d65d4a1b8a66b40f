/*
 * Runs the JSON-RPC job server on the loopback address and guards its life cycle. start() binds
 * the port, installs the head check, the two routes and the error bodies, then gives the server a
 * listener thread; a posted message goes through handle_rpc to the job queue. mu_ guards the
 * server, the thread, the bound port and the last error, and a non-null server_ is what counts as
 * running. stop() and shutdown() move the server and the thread out under the lock and do the slow
 * work after releasing it.
 */
#include "mcp/mcp_server.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include "logging/log.h"
#include "logging/peer_text.h"
#include "mcp/local_http_server.h"
#include "mcp/peer_owner.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace quorvel::mcp {

namespace {

const logging::Logger mcp_server_log{"quorvel_lib::mcp::mcp_server"};
const logging::Logger command_log{"quorvel_lib::mcp::mcp_command"};

constexpr const char * kLoopback = "127.0.0.1";
constexpr const char * kJson = "application/json";

// "name" or "name:port" of a Host header or an origin's authority; the name in lower case.
struct Authority {
    std::string name;
    std::optional<int> port;
};

// An IPv6 literal is split after its bracket, everything else at the first colon: "[::1]:36058"
// gives the name "[::1]" and port 36058. A bare "::1" gets an empty name and the rest "::1", whose
// second colon fails the digit test, so it is refused.
std::optional<Authority> parse_authority(std::string_view s) {
    Authority a;
    std::string_view rest;
    if (s.starts_with('[')) {
        const auto close = s.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        a.name = text::ascii_lower(s.substr(0, close + 1));
        rest = s.substr(close + 1);
    } else {
        const auto colon = s.find(':');
        a.name = text::ascii_lower(s.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view{} : s.substr(colon);
    }
    if (!rest.empty()) {
        // A colon and one to five digits. The length limit keeps the number at 99999 or less, so
        // the int below cannot overflow; "localhost:" with nothing after the colon is refused.
        if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return std::nullopt;
        int port = 0;
        for (char c : rest.substr(1)) {
            if (c < '0' || c > '9') return std::nullopt;
            port = port * 10 + (c - '0');
        }
        a.port = port;
    }
    return a;
}

// An exact comparison that relies on parse_authority having lowered the name and kept the
// brackets.
bool loopback_name(const std::string & name) { return name == "127.0.0.1" || name == "localhost" || name == "[::1]"; }

// The Host a local client sends; a page of another site that reached us through DNS rebinding
// sends its own name.
bool host_allowed(const std::string & host, int port) {
    const auto a = parse_authority(host);
    // A Host without a port passes on its name alone. With the server on 36058, "localhost:36058"
    // passes and "localhost:80" does not.
    return a && loopback_name(a->name) && (!a->port || *a->port == port);
}

// A peer's header in a log line: short, escaped and masked.
std::string shown(std::string_view value) { return logging::peer_text(value, {}, 128); }

// The JSON-RPC error of a refusal by the HTTP layer.
std::string refusal_body(int status, std::string_view why) {
    // A 400 is told apart by its wording: the head check's "Unsupported protocol version" contains
    // the phrase looked for here. Rewording that refusal without this test would turn its code
    // into kParseError.
    const int code = status == 413 ? rpc::kInvalidRequest
                     : status == 400 ? (why.find("protocol version") != std::string_view::npos ? rpc::kInvalidRequest : rpc::kParseError)
                                     : rpc::kServerError;
    return rpc_error_body(nullptr, code, why);
}

}  // namespace

nlohmann::ordered_json McpStatus::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["running"] = running;
    j["port"] = port;
    j["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
    return j;
}

// d_ is declared before info_ and jobs_, so both are built from the stored copy; `deps` has been
// moved from by then.
McpService::McpService(McpServiceDeps deps)
    : d_(std::move(deps)), info_{.name = "quorvel-mcp", .version = d_.version.empty() ? QUORVEL_PROGRAM_VERSION : d_.version},
      jobs_(d_.runtime, d_.transcribe, d_.check_file, d_.queue) {}

// The listener thread and the "/message" handler use this object's parts, and destroying a
// joinable std::thread ends the program, so everything is stopped and joined first.
McpService::~McpService() { shutdown(); }

std::expected<McpConfig, std::string> McpService::load_config() const {
    auto file = d_.config_file();
    if (!file) return std::unexpected(file.error());
    return McpConfig::load(*file);
}

std::expected<void, std::string> McpService::save_config(bool enabled) const {
    auto file = d_.config_file();
    if (!file) return std::unexpected(file.error());
    // The port written is the default one, whatever port this service was constructed with.
    if (auto r = McpConfig::save(*file, McpConfig{.enabled = enabled, .port = kDefaultPort}); !r) return r;
    command_log.info("[MCP] 保存配置: enabled={}", enabled);
    return {};
}

std::expected<void, std::string> McpService::start() {
    // Held for the whole start, so two callers cannot both bind: the second waits, then gets
    // kAlreadyRunningText if the first succeeded. status() waits as well.
    std::lock_guard lock(mu_);
    if (server_) return std::unexpected(std::string(kAlreadyRunningText));

    auto server = std::make_unique<LocalHttpServer>(d_.http, d_.peer_uid ? d_.peer_uid : PeerUidLookup(loopback_peer_uid),
                                                     refusal_body);
    // Binding comes before the job worker and the thread are started, so a failure here leaves
    // nothing to undo. The result is the port really bound, which differs from d_.port when that
    // is 0.
    const auto bound = server->bind_loopback(d_.port);
    if (!bound) {
        last_error_ = fmt::format("无法监听 {}:{}。可能端口已被占用。", kLoopback, d_.port);
        mcp_server_log.error("[MCP] 服务器启动失败: {} ({})", *last_error_, bound.error());
        return std::unexpected(*last_error_);
    }
    const int port = *bound;

    // The bound port is captured by value, so the check needs neither mu_ nor d_.port, which may
    // be 0.
    server->set_head_check([port](const RequestHead & head) -> std::optional<Refusal> {
        // Local programs send no Origin; any page does, even one served from this machine.
        if (head.count("Origin") > 0) {
            mcp_server_log.warn("[MCP] 拒绝网页发起的请求: Origin={}", shown(head.value("Origin").value_or("")));
            return Refusal{403, "Forbidden: requests from web pages are not accepted"};
        }
        // One Host that names us; a page of another site that reached us through DNS rebinding
        // sends its own name. A head cut off at its size limit may not have reached its Host yet.
        const auto hosts = head.count("Host");
        // Two Hosts are refused, one has to name us, and none is refused only when the whole head
        // was read. The value is dereferenced only after the count has shown there is one.
        if (hosts > 1 || (hosts == 1 && !host_allowed(std::string(*head.value("Host")), port)) || (hosts == 0 && head.complete)) {
            mcp_server_log.warn("[MCP] 拒绝请求: Host={}", shown(head.value("Host").value_or("")));
            return Refusal{403, "Forbidden: Host header does not name this server"};
        }
        // A request without this header passes. The test comes last, so a web page gets its 403
        // even when its version is wrong too.
        if (const auto version = head.value("MCP-Protocol-Version"); version && !is_supported_protocol_version(*version)) {
            mcp_server_log.warn("[MCP] 不支持的协议版本: {}", shown(*version));
            return Refusal{400, "Bad Request: Unsupported protocol version"};
        }
        return std::nullopt;
    });
    // The handler holds a bare `this` and uses jobs_ and info_ without mu_, so the server has to
    // be stopped and its listener joined before the service is destroyed.
    server->post("/message", [this](const httplib::Request &, const std::string & body, httplib::Response & res) {
        auto reply = handle_rpc(body, jobs_, info_);
        res.status = reply.status;
        // A reply may consist of a status alone, such as the 202 for a notification.
        if (!reply.body.empty()) res.set_content(reply.body, kJson);
    });
    server->get("/health", [](const httplib::Request &, httplib::Response & res) {
        res.set_content(R"({"status":"ok"})", kJson);
    });
    server->set_error_handler([](const httplib::Request &, httplib::Response & res) {
        // A body already set, by a refusal or by handle_rpc, holds the more exact error and must
        // not be replaced.
        if (!res.body.empty()) return;
        if (res.status == 413) res.set_content(rpc_error_body(nullptr, rpc::kInvalidRequest, "Request body too large"), kJson);
        else if (res.status == 400) res.set_content(rpc_error_body(nullptr, rpc::kParseError, "Bad request"), kJson);
        else res.set_content(rpc_error_body(nullptr, rpc::kServerError, "HTTP error"), kJson);
    });

    // The worker starts before the listener, so the first request accepted finds the queue
    // running.
    jobs_.start();
    // The thread takes the raw pointer because ownership moves to server_ on the next line. Moving
    // the unique_ptr leaves the object where it is, so the pointer stays good.
    listener_ = std::thread([raw = server.get()] { raw->serve(); });
    server_ = std::move(server);
    bound_port_ = static_cast<std::uint16_t>(port);
    // Clears the message of an earlier failed start, which status() would otherwise go on
    // reporting.
    last_error_.reset();
    mcp_server_log.info("[MCP] 服务器启动成功，监听 {}:{}", kLoopback, port);
    return {};
}

asio::awaitable<std::expected<void, std::string>> McpService::stop() {
    std::unique_ptr<LocalHttpServer> server;
    std::thread listener;
    {
        // The scope ends before the first co_await, since a coroutine may resume on another thread
        // and a mutex has to be unlocked by the thread that locked it. Once the server is moved
        // out, status() reports it as stopped and a second stop() gets kNotStartedText.
        std::lock_guard lock(mu_);
        if (!server_) co_return std::unexpected(std::string(kNotStartedText));
        server = std::move(server_);
        listener = std::move(listener_);
    }
    jobs_.stop();
    server->stop();
    co_await runtime::sleep_for(std::chrono::milliseconds(100));
    // The listener ends once its connections have; joining may wait for one in progress.
    auto join = [listener = std::move(listener), server = std::move(server)]() mutable {
        // The join has to come before the reset: the thread is inside serve() on this very object.
        if (listener.joinable()) listener.join();
        server.reset();
    };
    co_await d_.runtime.run_blocking(std::move(join));
    mcp_server_log.info("[MCP] 服务器已停止");
    co_return std::expected<void, std::string>{};
}

McpStatus McpService::status() const {
    std::lock_guard lock(mu_);
    McpStatus s;
    s.running = server_ != nullptr;
    // While running, the bound port. When stopped, the configured one, or with d_.port 0 the last
    // one bound: after a run on 41000 it still says 41000, and 0 before the first start.
    s.port = s.running || d_.port == 0 ? bound_port_ : d_.port;
    s.error = last_error_;
    return s;
}

std::size_t McpService::open_connections() const {
    std::lock_guard lock(mu_);
    // The lock keeps stop() from moving the server away during the call.
    return server_ ? server_->open_connections() : 0;
}

std::size_t McpService::closing_connections() const {
    std::lock_guard lock(mu_);
    return server_ ? server_->closing_connections() : 0;
}

asio::awaitable<void> McpService::auto_start_if_enabled() {
    auto load = [this] { return load_config(); };
    // Reading the file and, further down, starting the server both block, so they run off the
    // coroutine's thread. Failures are logged and go no further, so the application's own start is
    // not held up.
    auto config = co_await d_.runtime.run_blocking(std::move(load));
    if (!config) {
        command_log.error("[MCP] 加载配置失败: {}", config.error());
        co_return;
    }
    if (!config->enabled) {
        command_log.info("[MCP] 配置未启用，跳过自动启动");
        co_return;
    }
    command_log.info("[MCP] 配置已启用，自动启动服务");
    auto begin = [this] { return start(); };
    if (auto started = co_await d_.runtime.run_blocking(std::move(begin)); !started)
        command_log.error("[MCP] 自动启动失败: {}", started.error());
}

void McpService::shutdown() {
    std::unique_ptr<LocalHttpServer> server;
    std::thread listener;
    {
        std::lock_guard lock(mu_);
        server = std::move(server_);
        listener = std::move(listener_);
    }
    // Runs even when no server was started. The server object is a local declared before the
    // thread, so it is destroyed only after the join below.
    jobs_.stop();
    if (server) server->stop();
    if (listener.joinable()) listener.join();
}

}  // namespace quorvel::mcp
