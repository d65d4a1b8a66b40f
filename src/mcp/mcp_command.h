#pragma once
// The MCP rows of the command table: get_mcp_config, save_mcp_config, start_mcp_server,
// stop_mcp_server and get_mcp_status, all asynchronous; their failures are plain texts.
#include <vector>

#include "ipc/command.h"
#include "mcp/mcp_server.h"

namespace quorvel::mcp {

std::vector<ipc::CommandSpec> mcp_command_specs(McpService & service, runtime::Runtime & runtime);

}  // namespace quorvel::mcp
