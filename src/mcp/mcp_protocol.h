#pragma once
// The MCP messages of POST /message: JSON-RPC 2.0 requests (one, or a batch) for "initialize",
// "ping", "tools/list" and "tools/call", and notifications, which get no answer. Tools:
// transcribe_file {file_path}, get_transcription_status {job_id}, get_transcription_result
// {job_id}; their results are JSON objects with snake_case members, given as text content and as
// structured content. A tool that cannot do its work answers a result with isError.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/mcp_jobs.h"

namespace quorvel::mcp {

namespace rpc {
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kServerError = -32000;  // refused by the transport (host, origin, size)
}  // namespace rpc

struct ServerInfo {
    std::string name = "quorvel-mcp";
    std::string version;
};

// The HTTP status and body of one POST: 200 with the answer, 202 with no body when the message held
// only notifications, 400 with an error answer when it was not JSON-RPC at all.
struct RpcReply {
    int status = 200;
    std::string body;
};

// Whether an MCP-Protocol-Version header names a version this server speaks.
bool is_supported_protocol_version(std::string_view version);

RpcReply handle_rpc(std::string_view body, JobQueue & jobs, const ServerInfo & info);

// {"jsonrpc":"2.0","id":id,"error":{"code":code,"message":message}}
std::string rpc_error_body(const nlohmann::json & id, int code, std::string_view message);

}  // namespace quorvel::mcp
