#pragma once
// An MCP service on a free loopback port and a small JSON-RPC client for it.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "mcp/mcp_server.h"
#include "speech.h"

namespace quorvel::mcp::testing {

namespace fs = std::filesystem;
using nlohmann::json;

struct Reply {
    int status = 0;  // 0: no answer
    json body;       // null when empty or not JSON
};

inline Reply post(std::uint16_t port, const std::string & body, const httplib::Headers & headers = {},
                  const std::string & path = "/message") {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(20, 0);
    auto r = client.Post(path.c_str(), headers, body, "application/json");
    if (!r) return {};
    return {r->status, r->body.empty() ? json() : json::parse(r->body, nullptr, false)};
}

inline int health(std::uint16_t port) {
    httplib::Client client("127.0.0.1", port);
    auto r = client.Get("/health");
    return r ? r->status : 0;
}

// The result of a JSON-RPC request that must succeed.
inline json call(std::uint16_t port, const std::string & method, json params, int id = 1) {
    const auto r = post(port, json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body["id"], id) << r.body;
    EXPECT_FALSE(r.body.contains("error")) << r.body;
    return r.body["result"];
}

// tools/call: the tool's result object.
inline json tool(std::uint16_t port, const std::string & name, json arguments) {
    return call(port, "tools/call", {{"name", name}, {"arguments", std::move(arguments)}});
}

// A tool result's structured content, checked against its text content.
inline json content(const json & result) {
    EXPECT_EQ(result["isError"], false) << result;
    EXPECT_EQ(json::parse(result["content"][0]["text"].get<std::string>()), result["structuredContent"]);
    return result["structuredContent"];
}

inline std::string error_text(const json & result) {
    EXPECT_EQ(result["isError"], true) << result;
    return result["content"][0]["text"];
}

// Polls get_transcription_status until the job has finished or `limit` passes.
inline json wait_finished(std::uint16_t port, const std::string & job, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto status = content(tool(port, "get_transcription_status", {{"job_id", job}}));
        if (status["status"] == "completed" || status["status"] == "failed") return status;
        if (std::chrono::steady_clock::now() > until) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace quorvel::mcp::testing
