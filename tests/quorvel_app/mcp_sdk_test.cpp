// The real quorvel program's MCP server driven by the MCP TypeScript SDK's own client over
// Streamable HTTP (tests/mcp/sdk_client, pinned by its lock file), as an MCP host drives it:
// initialize, tools/list, transcribe_file on a spoken WAV with the stand-in dictation models,
// get_transcription_status until it has finished, get_transcription_result.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app_fixture.h"
#include "eventually.h"
#include "free_port.h"
#include "stand_in_models.h"
#include "test_scratch.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::test::eventually;
using quorvel::test::run_program;
using quorvel::test::slurp;

class McpSdk : public quorvel::test::DesktopApp {
protected:
    void TearDown() override {
        DesktopApp::TearDown();
        unsetenv("QUORVEL_MCP_PORT");
    }
};

TEST_F(McpSdk, TheSdkClientCompletesARoundWithTheRealProgram) {
    // What the test needs is part of the checkout and of scripts/setup: missing is a failure.
    const fs::path client_dir = QUORVEL_MCP_SDK_CLIENT_DIR;
    ASSERT_TRUE(fs::is_directory(client_dir / "node_modules/@modelcontextprotocol/sdk"))
        << "the SDK client's packages are not installed (scripts/setup): " << client_dir;
    ASSERT_FALSE(std::string_view(QUORVEL_NODE_BIN).empty()) << "node not found when configuring";

    quorvel::test::lay_dictation_models(DICTATION_MODELS_DIR, data_ / "models");
    const auto config = root_ / "home/.config/Quorvel/mcp_config.json";
    fs::create_directories(config.parent_path());
    std::ofstream(config) << R"({"enabled": true, "port": 36058})";
    const int port = quorvel::test::free_port();
    ASSERT_GT(port, 0);
    setenv("QUORVEL_MCP_PORT", std::to_string(port).c_str(), 1);
    const auto wav = root_ / "speech.wav";
    ASSERT_EQ(run_program({"espeak-ng", "-v", "zh", "-w", wav.string(), "今天天气很好"}).code, 0);

    start();
    ASSERT_TRUE(eventually([&] { return log().find("[MCP] 服务器启动成功") != std::string::npos; }, 120s))
        << slurp(root_ / "quorvel.out");
    // The job waits for nothing: the engines load first (the limit stays below ctest's).
    ASSERT_TRUE(eventually([&] { return log().find("所有引擎加载成功") != std::string::npos; }, 420s)) << log();

    const auto out = run_program({QUORVEL_NODE_BIN, (client_dir / "round.mjs").string(),
                                  "http://127.0.0.1:" + std::to_string(port) + "/message", wav.string(), "120"});
    const auto seen = nlohmann::json::parse(out.out, nullptr, false);
    ASSERT_TRUE(seen.is_object()) << out.out;
    ASSERT_EQ(out.code, 0) << seen.dump(2);
    EXPECT_EQ(seen["server"]["name"], "quorvel-mcp") << seen.dump(2);
    EXPECT_EQ(seen["tools"], nlohmann::json::array({"get_transcription_result", "get_transcription_status", "transcribe_file"}));
    EXPECT_EQ(seen["queued"]["status"], "queued") << seen.dump(2);
    EXPECT_EQ(seen["status"]["status"], "completed") << seen.dump(2);
    EXPECT_EQ(seen["status"]["progress"], 100) << seen.dump(2);
    ASSERT_TRUE(seen["result"]["full_text"].is_string()) << seen.dump(2);
    EXPECT_TRUE(seen["result"]["segments"].is_array()) << seen.dump(2);
    EXPECT_EQ(seen["result"]["job_id"], seen["queued"]["job_id"]);

    // The program keeps serving after the round.
    EXPECT_EQ(kill(pid_, 0), 0);
    const auto again = run_program({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                    "http://127.0.0.1:" + std::to_string(port) + "/health"});
    EXPECT_EQ(again.out, "200");
}

}  // namespace
