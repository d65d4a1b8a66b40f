// The file transcription and MCP commands as the page calls them: the whole app wiring on the fake
// shell, the MCP configuration in a scratch folder and the server on a free port.
#include <gtest/gtest.h>

#include "../quorvel_app/harness.h"
#include "mcp_client.h"

namespace quorvel::app::testing {
namespace {

using nlohmann::json;

// Follows one configuration and one server through their whole life. Refusals come back as ok ==
// false with the text or object in value, so both outcomes are read from the same reply.
TEST(McpCommands, ConfigurationServerAndStatusThroughTheDispatcher) {
    Harness h;
    const auto file = h.dir / "config" / "Quorvel" / "mcp_config.json";

    auto config = h.call("get_mcp_config");
    ASSERT_TRUE(config.ok) << config.value;
    // These are the defaults of an absent file. Neither this read nor the refused save below
    // creates it.
    EXPECT_EQ(config.value, json({{"enabled", false}, {"port", 36058}}));
    auto missing = h.call("save_mcp_config");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, json("command save_mcp_config missing required key enabled"));
    EXPECT_FALSE(fs::exists(file));
    // Only the switch is passed; the port is filled in with 36058 and the whole object is written.
    ASSERT_TRUE(h.call("save_mcp_config", {{"enabled", true}}).ok);
    EXPECT_EQ(slurp(file), "{\n  \"enabled\": true,\n  \"port\": 36058\n}");
    EXPECT_EQ(h.call("get_mcp_config").value["enabled"], true);
    EXPECT_NE(h.log().find("[MCP] 保存配置: enabled=true"), std::string::npos);

    EXPECT_EQ(h.call("get_mcp_status").value["running"], false);
    auto started = h.call("start_mcp_server");
    ASSERT_TRUE(started.ok) << started.value;
    EXPECT_TRUE(started.value.is_null());
    const auto status = h.call("get_mcp_status").value;
    EXPECT_EQ(status["running"], true);
    EXPECT_TRUE(status["error"].is_null());
    // The server's port is read from its status, not from the configuration, which still says
    // 36058.
    const auto port = status["port"].get<std::uint16_t>();
    EXPECT_EQ(mcp::testing::health(port), 200);
    EXPECT_NE(h.log().find("[MCP] 服务器启动成功，监听"), std::string::npos);
    EXPECT_EQ(h.call("start_mcp_server").value, json("MCP 服务器已在运行"));

    ASSERT_TRUE(h.call("stop_mcp_server").ok);
    EXPECT_EQ(h.call("get_mcp_status").value["running"], false);
    // health gives 0 when nothing answers, so this shows that the socket is closed and not merely
    // that the status changed.
    EXPECT_EQ(mcp::testing::health(port), 0);
    auto again = h.call("stop_mcp_server");
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.value, json("MCP 服务器未运行"));

    // A damaged file is an error text, and the start-up task then starts nothing.
    std::ofstream(file) << "{";
    auto broken = h.call("get_mcp_config");
    EXPECT_FALSE(broken.ok);
    EXPECT_TRUE(broken.value.get<std::string>().starts_with("解析 MCP 配置失败")) << broken.value;
    // The start-up task is a coroutine; get() waits for it to end, so the log and the status are
    // settled when they are checked.
    h.rt.spawn(h.services->mcp.auto_start_if_enabled()).get();
    EXPECT_NE(h.log().find("[MCP] 加载配置失败: 解析 MCP 配置失败"), std::string::npos);
    EXPECT_FALSE(h.services->mcp.status().running);
}

// Runs the same start-up task twice, first without a file, where the default is off, and then with
// the switch stored as on.
TEST(McpCommands, StartUpTaskFollowsTheStoredSwitch) {
    Harness h;
    h.rt.spawn(h.services->mcp.auto_start_if_enabled()).get();
    EXPECT_NE(h.log().find("[MCP] 配置未启用，跳过自动启动"), std::string::npos);
    EXPECT_FALSE(h.services->mcp.status().running);

    ASSERT_TRUE(h.call("save_mcp_config", {{"enabled", true}}).ok);
    h.rt.spawn(h.services->mcp.auto_start_if_enabled()).get();
    EXPECT_NE(h.log().find("[MCP] 配置已启用，自动启动服务"), std::string::npos);
    EXPECT_TRUE(h.services->mcp.status().running);
    EXPECT_EQ(mcp::testing::health(h.services->mcp.status().port), 200);
}

// Pins the order of the checks: first the argument, then whether a model is ready, then the file
// itself.
TEST(McpCommands, TranscribeMediaFileTakesTheGateBeforeTheFile) {
    Harness h;
    auto no_path = h.call("transcribe_media_file");
    EXPECT_FALSE(no_path.ok);
    EXPECT_EQ(no_path.value, json("command transcribe_media_file missing required key filePath"));

    { auto startup = h.services->gate.startup_lease(); }  // start-up has ended without a model
    // Both calls use this path, which does not exist. The first still complains about the model,
    // so the file has not been looked at by then.
    const auto missing = (h.dir / "missing.mp3").string();
    auto refused = h.call("transcribe_media_file", {{"filePath", missing}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, json({{"code", 0}, {"errorKey", "error.unknown"}, {"message", "模型不可用，请先选择模型"}}));

    // With the gate open, the same call gets as far as the file and fails with the file's own
    // code.
    h.services->gate.set_ready(true);
    auto not_found = h.call("transcribe_media_file", {{"filePath", missing}});
    EXPECT_FALSE(not_found.ok);
    EXPECT_EQ(not_found.value["code"], 5010);
    EXPECT_EQ(not_found.value["errorKey"], "error.file.not_found");
    EXPECT_EQ(not_found.value["message"], "文件不存在");
    EXPECT_TRUE(not_found.value.contains("details"));
    // A transcription that fails on its file has to give the gate back, or later tasks would find
    // it busy.
    EXPECT_FALSE(h.services->gate.task_snapshot().busy);
}

}  // namespace
}  // namespace quorvel::app::testing
