#pragma once
// The MCP server's settings: {"enabled", "port"} in mcp_config.json of the directory "Quorvel" in
// the user's configuration directory ($XDG_CONFIG_HOME, else ~/.config).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::mcp {

inline constexpr std::uint16_t kDefaultPort = 36058;
inline constexpr const char * kConfigFileName = "mcp_config.json";

struct McpConfig {
    bool enabled = false;
    std::uint16_t port = kDefaultPort;

    // A missing file gives the defaults; an unreadable or malformed one an error text.
    static std::expected<McpConfig, std::string> load(const std::filesystem::path & file);
    // Creates the directory and replaces the file whole; an error text on failure.
    static std::expected<void, std::string> save(const std::filesystem::path & file, const McpConfig & config);

    nlohmann::ordered_json to_json() const;  // {enabled, port}
    bool operator==(const McpConfig &) const = default;
};

// <config dir>/Quorvel/mcp_config.json, or why the configuration directory has no name.
std::expected<std::filesystem::path, std::string> default_config_file();

}  // namespace quorvel::mcp
