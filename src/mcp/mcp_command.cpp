/*
 * Publishes the MCP service to IPC callers as a list of named async commands. Loading, saving and
 * starting go through the runtime's `run_blocking`, and the handler resumes with the result. Where
 * a call returns an error, it becomes a text failure; otherwise the answer is JSON.
 */
#include "mcp/mcp_command.h"

namespace quorvel::mcp {

using nlohmann::json;
using ipc::text_failure;

std::vector<ipc::CommandSpec> mcp_command_specs(McpService & service, runtime::Runtime & runtime) {
    // The handlers capture these raw pointers and own nothing, so both objects must outlive the
    // returned specs and any command still running.
    McpService * s = &service;
    runtime::Runtime * rt = &runtime;
    return {
        ipc::async_command("get_mcp_config", [s, rt](json) -> ipc::AsyncResult {
            auto load = [s] { return s->load_config(); };
            auto config = co_await rt->run_blocking(std::move(load));
            if (!config) co_return text_failure(std::move(config.error()));
            co_return config->to_json();
        }),
        ipc::async_command("save_mcp_config", [s, rt](json args) -> ipc::AsyncResult {
            auto enabled = ipc::Args("save_mcp_config", args).required<bool>("enabled");
            // Bad arguments end the command before `save_config` is scheduled, so nothing is
            // written.
            if (!enabled) co_return text_failure(std::move(enabled.error()));
            auto save = [s, on = *enabled] { return s->save_config(on); };
            auto saved = co_await rt->run_blocking(std::move(save));
            if (!saved) co_return text_failure(std::move(saved.error()));
            co_return json(nullptr);
        }),
        ipc::async_command("start_mcp_server", [s, rt](json) -> ipc::AsyncResult {
            auto begin = [s] { return s->start(); };
            auto started = co_await rt->run_blocking(std::move(begin));
            if (!started) co_return text_failure(std::move(started.error()));
            co_return json(nullptr);
        }),
        ipc::async_command("stop_mcp_server", [s](json) -> ipc::AsyncResult {
            // `stop` is itself awaitable, so it is awaited directly rather than handed to
            // `run_blocking`.
            auto stopped = co_await s->stop();
            if (!stopped) co_return text_failure(std::move(stopped.error()));
            co_return json(nullptr);
        }),
        ipc::async_command("get_mcp_status", [s](json) -> ipc::AsyncResult { co_return s->status().to_json(); }),
    };
}

}  // namespace quorvel::mcp
