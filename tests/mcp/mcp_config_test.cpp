// mcp_config.json: defaults when absent, an error text when unreadable, the whole file on save.
#include <gtest/gtest.h>

#include <fstream>

#include "mcp/mcp_config.h"
#include "speech.h"

namespace quorvel::mcp {
namespace {

namespace fs = std::filesystem;

// Writes each row's content to a file of its own and loads it. Good rows are compared field by
// field, bad ones by the start of their error text.
TEST(McpConfig, LoadTable) {
    const auto dir = test::process_dir() / "mcp-config";
    fs::remove_all(dir);
    fs::create_directories(dir);
    struct Case {
        const char * name;
        const char * content;  // nullptr: no file
        bool ok;
        // Compared only when ok is true; the failing rows leave it at its default.
        McpConfig expected = {};
    };
    const Case cases[] = {
        {"missing file", nullptr, true, {false, 36058}},
        {"enabled", R"({"enabled": true, "port": 36058})", true, {true, 36058}},
        {"a key left out keeps its default", R"({"enabled": true})", true, {true, 36058}},
        {"unknown keys are skipped", R"({"enabled": false, "port": 4000, "extra": [1]})", true, {false, 4000}},
        {"not JSON", R"({"enabled": tru)", false},
        {"not an object", R"([true])", false},
        {"wrong type", R"({"enabled": "yes"})", false},
        {"port out of range", R"({"enabled": true, "port": 70000})", false},
    };
    for (const auto & c : cases) {
        const auto file = dir / (std::string(c.name) + ".json");
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before load reads it. The row without content relies on the folder having been emptied
        // above.
        if (c.content) std::ofstream(file) << c.content;
        const auto r = McpConfig::load(file);
        ASSERT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "" : r.error());
        if (r) {
            EXPECT_EQ(*r, c.expected) << c.name;
        } else {
            // Syntax errors, wrong types and a port of 70000, above the 65535 that a port can
            // hold, share this prefix.
            EXPECT_TRUE(r.error().starts_with("解析 MCP 配置失败")) << c.name << ": " << r.error();
        }
    }
}

TEST(McpConfig, SaveWritesTheWholeFileAndCreatesItsFolder) {
    const auto file = test::process_dir() / "mcp-save" / "Quorvel" / "mcp_config.json";
    // Removes both folder levels, so save has to create mcp-save as well as Quorvel.
    fs::remove_all(file.parent_path().parent_path());
    ASSERT_TRUE(McpConfig::save(file, {true, 36058}).has_value());
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "{\n  \"enabled\": true,\n  \"port\": 36058\n}");
    EXPECT_EQ(McpConfig::load(file).value(), (McpConfig{true, 36058}));

    ::setenv("XDG_CONFIG_HOME", "/cfg/home", 1);
    EXPECT_EQ(default_config_file().value(), fs::path("/cfg/home/Quorvel/mcp_config.json"));
    ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace quorvel::mcp
