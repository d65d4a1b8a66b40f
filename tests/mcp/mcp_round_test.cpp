// A client's whole round through the real file pipeline: initialize, tools/list, transcribe_file,
// polling the status, the result.
#include "../file_transcribe/file_test_rig.h"
#include "mcp_client.h"

namespace quorvel::mcp::testing {
namespace {

using transcribe::FileJob;

// Uses the rig's real file pipeline with a recognizer that names tones, so the final text proves
// that decoding, splitting and recognition all took place behind the HTTP calls.
TEST(McpServer, ClientRoundThroughTheFilePipeline) {
    transcribe::testing::Rig rig;
    rig.load(std::make_shared<transcribe::testing::ToneAsr>());
    // A fixed seed gives the same audio on each run.
    std::mt19937 rng(11);
    std::vector<float> audio;
    transcribe::testing::append_pause(audio, 0.5, rng);
    // Tone 0 comes back as 甲 and tone 3 as 丁, so the result shows which tones were heard and in
    // what order. The long pause between them is what splits the audio into two segments.
    transcribe::testing::append_tone(audio, 0, 1.5, rng);
    transcribe::testing::append_pause(audio, 2.5, rng);
    transcribe::testing::append_tone(audio, 3, 1.5, rng);
    transcribe::testing::append_pause(audio, 1.0, rng);
    const auto wav = test::process_dir() / "mcp-round.wav";
    const auto ogg = test::process_dir() / "mcp-round.ogg";
    ASSERT_TRUE(test::write_wav(wav, audio, 16000));
    // The job gets the Ogg file, so the pipeline has to decode compressed audio; the WAV is only
    // ffmpeg's input.
    ASSERT_TRUE(test::ffmpeg({"-i", wav.string(), "-c:a", "libvorbis"}, ogg));

    runtime::Runtime rt;
    McpService service(McpServiceDeps{
        .runtime = rt,
        .transcribe = transcribe_with(rig.files),
        .check_file = check_with(rig.files),
        .config_file = [] { return std::expected<fs::path, std::string>(test::process_dir() / "cfg.json"); },
        .port = 0,
        .version = "1.2.3",
    });
    ASSERT_TRUE(service.start().has_value());
    // Port 0 was asked for, so the actual one is known only after the start.
    const auto port = service.status().port;

    const auto init = call(port, "initialize",
                           {{"protocolVersion", "2025-03-26"}, {"capabilities", json::object()},
                            {"clientInfo", {{"name", "test"}, {"version", "0"}}}});
    EXPECT_EQ(init["protocolVersion"], "2025-03-26");
    EXPECT_EQ(init["serverInfo"]["version"], "1.2.3");
    EXPECT_TRUE(init["capabilities"].contains("tools"));
    // The client's acknowledgement is a notification: accepted, unanswered.
    const auto ack = post(port, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(ack.status, 202);
    // post turns an empty body into null, so this checks that nothing was sent back.
    EXPECT_TRUE(ack.body.is_null());

    const auto tools = call(port, "tools/list", json::object(), 2)["tools"];
    std::set<std::string> names;
    for (const auto & t : tools) {
        names.insert(t["name"]);
        EXPECT_EQ(t["inputSchema"]["type"], "object");
    }
    // Compared as a set: the tools must be exactly these three, in whatever order they are listed.
    EXPECT_EQ(names, (std::set<std::string>{"transcribe_file", "get_transcription_status", "get_transcription_result"}));

    const auto queued = content(tool(port, "transcribe_file", {{"file_path", ogg.string()}}));
    EXPECT_EQ(queued["status"], "queued");
    const std::string job = queued["job_id"];
    EXPECT_EQ(job.size(), 32u);
    const auto status = wait_finished(port, job);
    // wait_finished also returns when its time runs out, with the last status seen, so completion
    // has to be asserted before the result is fetched.
    ASSERT_EQ(status["status"], "completed") << status;
    EXPECT_EQ(status["progress"], 100);
    EXPECT_TRUE(status["error"].is_null());

    const auto result = content(tool(port, "get_transcription_result", {{"job_id", job}}));
    EXPECT_EQ(result["full_text"], "甲丁");
    ASSERT_EQ(result["segments"].size(), 2u);
    EXPECT_EQ(result["segments"][0]["text"], "甲");
    EXPECT_EQ(result["segments"][1]["text"], "丁");
    // Strictly less, because the pause lies between the two segments.
    EXPECT_LT(result["segments"][0]["end_ms"], result["segments"][1]["start_ms"]);
    // The page hears MCP jobs' progress too.
    EXPECT_FALSE(rig.sink->payloads("transcribe_progress").empty());
    // The service goes first, while the runtime that carries its coroutines is still alive.
    service.shutdown();
    rt.shutdown();
}

}  // namespace
}  // namespace quorvel::mcp::testing
