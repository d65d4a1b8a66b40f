/*
 * Reads and writes the MCP server's settings as a small JSON object and works out where that file
 * lives. Failures come back as error texts, and load() also turns the JSON library's exceptions
 * into one. default_config_file() only names the path; save() is what creates the directory, so a
 * load() before the first save finds no file and returns the defaults.
 */
#include "mcp/mcp_config.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "fsutil/file_io.h"
#include "text/json_limits.h"

namespace quorvel::mcp {

using nlohmann::json;

std::expected<McpConfig, std::string> McpConfig::load(const std::filesystem::path & file) {
    auto bytes = fsutil::read_file(file, fsutil::kStateFileMaxBytes);
    if (!bytes) {
        // Any other read error is reported, so an existing but unreadable file does not pass for a
        // fresh setup.
        if (bytes.error().not_found()) return McpConfig{};
        return std::unexpected(fmt::format("读取 MCP 配置失败: {}", bytes.error().description));
    }
    auto parsed = text::parse_json_limited<json>(*bytes);
    if (!parsed) return std::unexpected(fmt::format("解析 MCP 配置失败: {}", parsed.error()));
    const json & j = *parsed;
    McpConfig config;
    try {
        if (!j.is_object()) return std::unexpected(std::string("解析 MCP 配置失败: 不是 JSON 对象"));
        // A key left out keeps its default; a key of the wrong type makes the file unreadable.
        config.enabled = j.value("enabled", config.enabled);
        // Read as 64 bits so the range check sees the number as written: narrowed first, 70000
        // would wrap to 4464 and be accepted.
        const auto port = j.value("port", static_cast<std::int64_t>(config.port));
        if (port < 1 || port > 65535) return std::unexpected(fmt::format("解析 MCP 配置失败: 端口 {} 无效", port));
        config.port = static_cast<std::uint16_t>(port);
    } catch (const json::exception & e) {
        return std::unexpected(fmt::format("解析 MCP 配置失败: {}", e.what()));
    }
    return config;
}

std::expected<void, std::string> McpConfig::save(const std::filesystem::path & file, const McpConfig & config) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("创建配置目录失败: {}", ec.message()));
    const auto text = config.to_json().dump(2);
    auto tmp = file;
    tmp += ".tmp";
    if (auto r = fsutil::write_file_atomic(file, text, tmp); !r)
        return std::unexpected(fmt::format("写入 MCP 配置失败: {}", r.error().error.description));
    return {};
}

nlohmann::ordered_json McpConfig::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["enabled"] = enabled;
    j["port"] = port;
    return j;
}

std::expected<std::filesystem::path, std::string> default_config_file() {
    std::filesystem::path base;
    // A relative XDG_CONFIG_HOME is ignored and HOME is tried instead; an empty HOME counts as
    // unset.
    if (const char * x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') base = x;
    else if (const char * home = std::getenv("HOME"); home && *home) base = std::filesystem::path(home) / ".config";
    else return std::unexpected(std::string("无法确定配置目录: 未设置 XDG_CONFIG_HOME 或 HOME"));
    return base / "Quorvel" / kConfigFileName;
}

}  // namespace quorvel::mcp
