/*
 * Turns the body of one POST into an HTTP status and a JSON-RPC answer. handle_rpc() parses the
 * body and passes each message to handle_one(), which checks its shape, dispatches on the method
 * and wraps the outcome. Tool calls go on to call_tool(), which reaches the JobQueue only through
 * submit() and find() and so never waits for a transcription to end. Malformed calls travel as
 * RpcError values and become JSON-RPC errors, while a job's failure travels inside an ordinary
 * result. No session is kept between calls, so a tool call is answered even without an earlier
 * "initialize".
 */
#include "mcp/mcp_protocol.h"

#include <algorithm>
#include <expected>
#include <optional>

#include "logging/log.h"
#include "logging/peer_text.h"
#include "text/json_limits.h"
#include "text/utf8.h"

namespace quorvel::mcp {

namespace {

const logging::Logger mcp_protocol_log{"quorvel_lib::mcp::protocol"};

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using error::CommandError;

// Newest first; a client asking for another gets the newest.
constexpr const char * kProtocolVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};

// Paths and engine texts need not be valid UTF-8: such bytes become U+FFFD instead of failing.
std::string to_text(const ojson & j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

// Carries a code and text up to handle_one(), which adds the request's id to make the full error
// message.
struct RpcError {
    int code;
    std::string message;
};

// ordered_json keeps the members in the order they are set here; a plain json object would sort
// them by name.
ojson error_message(const json & id, int code, std::string_view message) {
    ojson e = ojson::object();
    e["code"] = code;
    e["message"] = message;
    ojson m = ojson::object();
    m["jsonrpc"] = "2.0";
    m["id"] = id;
    m["error"] = std::move(e);
    return m;
}

ojson result_message(const json & id, ojson result) {
    ojson m = ojson::object();
    m["jsonrpc"] = "2.0";
    m["id"] = id;
    m["result"] = std::move(result);
    return m;
}

// Builds a tool entry whose input schema has exactly one property, a required string. A tool with
// more arguments or another type needs a different builder.
ojson tool(std::string_view name, std::string_view description, std::string_view argument,
           std::string_view argument_description) {
    ojson property = ojson::object();
    property["type"] = "string";
    property["description"] = argument_description;
    ojson properties = ojson::object();
    properties[std::string(argument)] = std::move(property);
    ojson schema = ojson::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    schema["required"] = ojson::array({argument});
    ojson t = ojson::object();
    t["name"] = name;
    t["description"] = description;
    t["inputSchema"] = std::move(schema);
    return t;
}

// The names and arguments listed here must match what call_tool() compares against and reads,
// since nothing else ties the two together.
ojson tools_list() {
    ojson tools = ojson::array();
    tools.push_back(tool("transcribe_file",
                         "Queue the transcription of a local audio or video file (wav, mp3, flac, aac, m4a, ogg, mp4, "
                         "mkv, webm, mov) with the speech model selected in Quorvel. Returns a job_id to poll.",
                         "file_path", "Absolute path of the media file"));
    tools.push_back(tool("get_transcription_status",
                         "Status of a transcription job: queued, processing, completed or failed, with its progress in "
                         "percent.",
                         "job_id", "The job_id returned by transcribe_file"));
    tools.push_back(tool("get_transcription_result",
                         "Transcript of a completed job: full_text and time-stamped segments (start_ms, end_ms, text).",
                         "job_id", "The job_id returned by transcribe_file"));
    ojson r = ojson::object();
    r["tools"] = std::move(tools);
    return r;
}

ojson tool_result(ojson structured) {
    ojson text = ojson::object();
    text["type"] = "text";
    // The text copy must be made before `structured` is moved from below; afterwards it would no
    // longer hold the result.
    text["text"] = to_text(structured);
    ojson r = ojson::object();
    r["content"] = ojson::array({std::move(text)});
    r["structuredContent"] = std::move(structured);
    r["isError"] = false;
    return r;
}

// The RPC itself succeeds here: handle_one() wraps this like any other result, and the client
// tells the failure by isError.
ojson tool_failure(std::string message) {
    ojson text = ojson::object();
    text["type"] = "text";
    text["text"] = std::move(message);
    ojson r = ojson::object();
    r["content"] = ojson::array({std::move(text)});
    r["isError"] = true;
    return r;
}

// Message "M" with details "D" and key "error.x" gives "M: D (error.x)"; empty details and the key
// "error.unknown" are left out.
std::string describe(const CommandError & e) {
    std::string s = e.message;
    if (e.details && !e.details->empty()) s += ": " + *e.details;
    if (e.error_key != "error.unknown") s += " (" + e.error_key + ")";
    return s;
}

// Serves both the tool's name in params and the tool's own arguments. A missing member and one of
// the wrong type give the same error.
std::expected<std::string, RpcError> string_argument(const json & arguments, const char * name) {
    auto it = arguments.find(name);
    if (it == arguments.end() || !it->is_string())
        return std::unexpected(RpcError{rpc::kInvalidParams, std::string("Invalid params: ") + name + " must be a string"});
    return it->get<std::string>();
}

ojson status_object(const JobSnapshot & job) {
    ojson s = ojson::object();
    s["job_id"] = job.id;
    s["status"] = status_name(job.status);
    s["progress"] = job.progress;
    s["stage"] = job.stage;
    // The member is present in every status, null while there is no error, so clients can rely on
    // the shape.
    s["error"] = job.error ? ojson(describe(*job.error)) : ojson(nullptr);
    return s;
}

// Needs a job with a result. call_tool() calls it only for Completed jobs, and the queue sets that
// status and the result under one lock.
ojson result_object(const JobSnapshot & job) {
    ojson segments = ojson::array();
    for (const auto & seg : job.result->segments) {
        ojson s = ojson::object();
        s["start_ms"] = seg.start_ms;
        s["end_ms"] = seg.end_ms;
        s["text"] = seg.text;
        segments.push_back(std::move(s));
    }
    ojson r = ojson::object();
    r["job_id"] = job.id;
    r["status"] = status_name(job.status);
    r["full_text"] = job.result->full_text;
    r["segments"] = std::move(segments);
    return r;
}

// Has two ways to fail: params of the wrong shape or an unknown tool name give an RpcError, while
// a refused path, an unknown job or a failed one gives a tool result marked as an error.
std::expected<ojson, RpcError> call_tool(const json & params, JobQueue & jobs) {
    if (!params.is_object()) return std::unexpected(RpcError{rpc::kInvalidParams, "Invalid params: expected an object"});
    auto name = string_argument(params, "name");
    if (!name) return std::unexpected(name.error());
    const json no_arguments = json::object();
    const auto it = params.find("arguments");
    // Binds a reference without copying, so no_arguments has to be a named object that outlives
    // it. An explicit null is treated like a missing member.
    const json & arguments = it == params.end() || it->is_null() ? no_arguments : *it;
    if (!arguments.is_object()) return std::unexpected(RpcError{rpc::kInvalidParams, "Invalid params: arguments must be an object"});

    if (*name == "transcribe_file") {
        auto path = string_argument(arguments, "file_path");
        if (!path) return std::unexpected(path.error());
        // The server's working directory means nothing to a client.
        if (!std::filesystem::path(*path).is_absolute()) return tool_failure("file_path 必须是绝对路径");
        auto id = jobs.submit(*path);
        if (!id) return tool_failure(describe(id.error()));
        ojson r = ojson::object();
        r["job_id"] = *id;
        // A fixed answer rather than a lookup: the worker may already have started the job, and
        // the client learns that by polling.
        r["status"] = status_name(JobStatus::Queued);
        return tool_result(std::move(r));
    }
    if (*name == "get_transcription_status" || *name == "get_transcription_result") {
        auto id = string_argument(arguments, "job_id");
        if (!id) return std::unexpected(id.error());
        // A snapshot, so the status tests and the result below describe the same moment even if
        // the worker updates the job meanwhile.
        const auto job = jobs.find(*id);
        if (!job) return tool_failure("未找到转录任务: " + *id);
        if (*name == "get_transcription_status") return tool_result(status_object(*job));
        // The error can be dereferenced because the queue fills it in wherever it marks a job
        // Failed.
        if (job->status == JobStatus::Failed) return tool_failure("转录任务失败: " + describe(*job->error));
        if (job->status != JobStatus::Completed)
            return tool_failure("转录任务尚未完成，当前状态: " + std::string(status_name(job->status)));
        return tool_result(result_object(*job));
    }
    return std::unexpected(RpcError{rpc::kInvalidParams, "Unknown tool: " + *name});
}

ojson initialize_result(const json & params, const ServerInfo & info) {
    // A client asking for "2025-03-26" gets that version back; one asking for "2030-01-01", or
    // naming none, gets "2025-06-18".
    std::string version = kProtocolVersions[0];
    if (params.is_object()) {
        if (auto it = params.find("protocolVersion"); it != params.end() && it->is_string()) {
            const auto asked = it->get<std::string>();
            if (std::ranges::find(kProtocolVersions, asked) != std::end(kProtocolVersions)) version = asked;
        }
    }
    ojson tools = ojson::object();
    // The tool list is fixed, so no change notifications are promised.
    tools["listChanged"] = false;
    ojson capabilities = ojson::object();
    capabilities["tools"] = std::move(tools);
    ojson server = ojson::object();
    server["name"] = info.name;
    server["version"] = info.version;
    ojson r = ojson::object();
    r["protocolVersion"] = version;
    r["capabilities"] = std::move(capabilities);
    r["serverInfo"] = std::move(server);
    return r;
}

// One message of the body; none when nothing is to be answered.
std::optional<ojson> handle_one(const json & message, JobQueue & jobs, const ServerInfo & info) {
    if (!message.is_object()) return error_message(nullptr, rpc::kInvalidRequest, "Invalid Request");
    const auto id_it = message.find("id");
    const bool has_id = id_it != message.end();
    // A number such as 1.5 is refused. The answer then carries a null id, as the one sent cannot
    // be echoed.
    if (has_id && !(id_it->is_string() || id_it->is_number_integer() || id_it->is_null()))
        return error_message(nullptr, rpc::kInvalidRequest, "Invalid Request: id must be a string, an integer or null");
    // Null also stands in for a missing id, so has_id must be used to tell a notification from a
    // request whose id is null.
    const json id = has_id ? *id_it : json(nullptr);
    const auto version = message.find("jsonrpc");
    if (version == message.end() || *version != "2.0")
        return error_message(id, rpc::kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"");
    const auto method_it = message.find("method");
    // A client's answer to a request of ours (we send none) or its error: accepted, not answered.
    if (method_it == message.end() && has_id && (message.contains("result") || message.contains("error"))) return std::nullopt;
    if (method_it == message.end() || !method_it->is_string())
        return error_message(id, rpc::kInvalidRequest, "Invalid Request: method must be a string");
    const auto method = method_it->get<std::string>();
    const json no_params = json::object();
    const auto params_it = message.find("params");
    const json & params = params_it == message.end() ? no_params : *params_it;
    // Unlike "arguments" in a tool call, an explicit null is refused here. An array passes, but
    // call_tool() turns it down later and initialize_result() ignores it.
    if (!params.is_object() && !params.is_array())
        return error_message(id, rpc::kInvalidRequest, "Invalid Request: params must be an object or an array");

    // Notifications ("notifications/initialized" and the like) change nothing here.
    if (!has_id) return std::nullopt;

    // From here on the message has an id. The shape checks above come first, so a malformed
    // message without an id is still answered, while a well-formed "tools/call" without one queues
    // no job.
    std::expected<ojson, RpcError> result;
    if (method == "initialize") result = initialize_result(params, info);
    else if (method == "ping") result = ojson::object();
    else if (method == "tools/list") result = tools_list();
    else if (method == "tools/call") result = call_tool(params, jobs);
    else result = std::unexpected(RpcError{rpc::kMethodNotFound, "Method not found: " + method});
    if (!result) return error_message(id, result.error().code, result.error().message);
    return result_message(id, std::move(*result));
}

}  // namespace

// Uses the same list that initialize_result() picks from, so a version agreed there is accepted
// here.
bool is_supported_protocol_version(std::string_view version) {
    return std::ranges::find(kProtocolVersions, version) != std::end(kProtocolVersions);
}

std::string rpc_error_body(const json & id, int code, std::string_view message) {
    return to_text(error_message(id, code, message));
}

// The status describes the HTTP exchange, not the outcome of the work: a failed tool or an unknown
// method still gives 200.
RpcReply handle_rpc(std::string_view body, JobQueue & jobs, const ServerInfo & info) {
    auto parsed = text::parse_json_limited<json>(body);
    if (!parsed) {
        // The parser's message quotes what it read last: up to a whole body of the peer's.
        mcp_protocol_log.warn("[MCP] 无法解析的请求: {}", logging::peer_text(parsed.error(), {}, 200));
        return {400, rpc_error_body(nullptr, rpc::kParseError, "Parse error")};
    }
    if (parsed->is_array()) {
        if (parsed->empty()) return {400, rpc_error_body(nullptr, rpc::kInvalidRequest, "Invalid Request: empty batch")};
        // Messages are handled in order and notifications add nothing: a ping with id 1 followed
        // by a notification gives an array of one answer. An invalid message adds its own error
        // without stopping the rest, and the batch still answers 200.
        ojson answers = ojson::array();
        for (const auto & message : *parsed)
            if (auto answer = handle_one(message, jobs, info)) answers.push_back(std::move(*answer));
        if (answers.empty()) return {202, ""};
        return {200, to_text(answers)};
    }
    auto answer = handle_one(*parsed, jobs, info);
    if (!answer) return {202, ""};
    // A message that is not a request object at all is a bad HTTP request too.
    const bool bad = answer->contains("error") && (*answer)["error"]["code"] == rpc::kInvalidRequest;
    // Unknown methods and bad tool parameters keep 200, because their codes differ from
    // kInvalidRequest.
    return {bad ? 400 : 200, to_text(*answer)};
}

}  // namespace quorvel::mcp
