// Every model of the catalogue in the real quorvel program, one program run per model: the model's
// stand-in laid in the model store at the catalogue's sizes, the program started on a private X
// desktop (Xvfb + D-Bus + openbox) with a user-mode PulseAudio whose pipe source the test speaks
// into, and the MCP server on. A probe beside the settings page opens model management (the GGUF
// device list must answer), chooses the model on its card and transcribes a WAV on the file
// transcription page; then the hotkey dictates espeak-ng speech into a focused text view, and an
// MCP client transcribes the same WAV. Every route must give the model's texts of stand_ins.h, whose
// recogniser texts the sibling test (stand_ins_test.cpp) gets from the same files in-process. The
// program starts on another model, so the choice is a real change.
//
// stand_ins.h comes first: its helpers must see only speech.h's run_program.
#include "stand_ins.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "desktop_rig.h"
#include "eventually.h"
#include "free_port.h"
#include "mcp/mcp_config.h"
#include "pulse_daemon.h"
#include "stand_in_models.h"
#include "x_session.h"

extern char ** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using quorvel::test::eventually;
using quorvel::test::read_file;
using quorvel::test::StandIn;
using quorvel::asr_model_type::AsrModelType;

constexpr unsigned kRate = 16000;
const std::string kReady = "✅ 所有引擎加载成功，已就绪";

quorvel::test::RunResult run(const std::vector<std::string> & argv) { return quorvel::test::run_program(argv, {}, true); }

std::string name_of(AsrModelType t) { return std::string(quorvel::asr_model_type::to_name(t)); }

// The model the program starts with: the default one of a new install, or for that one another ONNX
// model, so that the model page's device list is the first to start the speech library's back-ends.
AsrModelType start_model(AsrModelType chosen) {
    return chosen == AsrModelType::ParaformerChinese ? AsrModelType::ParaformerEnglish : AsrModelType::ParaformerChinese;
}

// One JSON-RPC request to the MCP server; its result, or an empty object with a test failure.
json mcp_call(std::uint16_t port, const std::string & method, const json & params, int id) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    const json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    auto r = client.Post("/message", request.dump(), "application/json");
    if (!r) {
        ADD_FAILURE() << method << ": no answer";
        return json::object();
    }
    const auto body = json::parse(r->body, nullptr, false);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_FALSE(body.is_discarded() || body.contains("error")) << r->body;
    return body.is_object() && body.contains("result") ? body["result"] : json::object();
}

json mcp_tool(std::uint16_t port, const std::string & name, const json & arguments, int id) {
    const auto result = mcp_call(port, "tools/call", {{"name", name}, {"arguments", arguments}}, id);
    EXPECT_EQ(result.value("isError", true), false) << result;
    return result.value("structuredContent", json::object());
}

// Seconds between the first log line with `from` and the next line with `to` (the log's timestamps
// have whole seconds); -1 when either is missing.
long log_seconds(const std::string & log, const std::string & from, const std::string & to) {
    auto stamp = [&](std::size_t at) {
        const auto line = log.rfind('\n', at);
        const auto start = line == std::string::npos ? 0 : line + 1;
        int y, mo, d, h, mi, s;
        if (std::sscanf(log.c_str() + start, "[%d-%d-%d][%d:%d:%d]", &y, &mo, &d, &h, &mi, &s) != 6) return -1L;
        return static_cast<long>(((d * 24L + h) * 60 + mi) * 60 + s);
    };
    const auto f = log.find(from);
    if (f == std::string::npos) return -1;
    const auto t = log.find(to, f);
    if (t == std::string::npos) return -1;
    return stamp(t) - stamp(f);
}

class CatalogueProgram : public ::testing::TestWithParam<StandIn> {
protected:
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

    void SetUp() override {
        ASSERT_TRUE(session_.ok()) << session_.error();
        if (std::string_view(QUORVEL_UI_DIST).empty()) FAIL() << "this build has no front end (node/npm missing)";
        wav_ = quorvel::test::speech_wav();
        ASSERT_FALSE(wav_.empty()) << "espeak-ng or sox did not produce speech";
        speech_ = quorvel::test::espeak_speech(quorvel::test::kSpokenText, kRate);
        ASSERT_FALSE(speech_.empty());
        auto pa = quorvel::test_support::PulseDaemon::start({.description = "Test Mic", .rate = kRate, .channels = 1});
        ASSERT_TRUE(pa) << pa.error();
        pulse_ = std::move(*pa);
        mic_ = std::make_unique<quorvel::test::Microphone>(pulse_->fifo(), kRate);

        // Short: the single-instance socket lives under it.
        root_ = quorvel::test::scratch_dir("c");
        const auto home = root_ / "home";
        fs::create_directories(root_ / "run");
        fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
        setenv("PULSE_SERVER", pulse_->server().c_str(), 1);
        // The update check stays on this machine (nothing listens there).
        setenv("QUORVEL_UPDATE_ENDPOINT", "https://127.0.0.1:9/update.json", 1);
        for (const char * v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) unsetenv(v);
        data_ = home / ".local/share/Quorvel";

        const auto chosen = GetParam().type;
        for (auto type : {start_model(chosen), chosen})
            ASSERT_NO_FATAL_FAILURE(quorvel::test::lay_models_of(type, CATALOGUE_MODELS_DIR, data_ / "models"));
        // An existing settings file also keeps onboarding away.
        const json settings = {{"recording_hotkey", "Alt+ArrowLeft"},
                               {"hold_to_record", true},
                               {"force_clipboard_input", false},
                               {"asr_model_type", name_of(start_model(chosen))}};
        std::ofstream(data_ / "ui_settings.json") << settings.dump(2);
        // A port of this case's own, so the cases run side by side and a Quorvel the developer runs
        // (on the configured port) is never the one answering.
        mcp_port_ = quorvel::test::free_port();
        ASSERT_GT(mcp_port_, 0);
        setenv("QUORVEL_MCP_PORT", std::to_string(mcp_port_).c_str(), 1);
        fs::create_directories(home / ".config/Quorvel");
        std::ofstream(home / ".config/Quorvel/mcp_config.json") << json{{"enabled", true}, {"port", quorvel::mcp::kDefaultPort}}.dump();
        ASSERT_NO_FATAL_FAILURE(serve_front_end(name_of(chosen)));
    }

    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        target_.reset();
        // The sound server first: an idle pipe source stops reading, and the microphone's write
        // only returns once the pipe has no reader.
        pulse_.reset();
        mic_.reset();
        unsetenv("QUORVEL_DEV_UI_DIR");
    }

    // The built front end in development mode, with the probe beside index.html's pages.
    void serve_front_end(const std::string & model) {
        const fs::path dist = QUORVEL_UI_DIST;
        ASSERT_TRUE(fs::is_regular_file(dist / "index.html")) << "front end not built: " << dist;
        const auto dev = root_ / "ui-dev";
        fs::copy(dist, dev, fs::copy_options::recursive);
        auto probe = read_file(CATALOGUE_PROBE);
        for (const auto & [mark, value] : {std::pair<std::string, std::string>{"__MODEL_TYPE__", model},
                                           std::pair<std::string, std::string>{"__MEDIA_FILE__", wav_.string()}}) {
            const auto at = probe.find(mark);
            ASSERT_NE(at, std::string::npos) << mark;
            probe.replace(at, mark.size(), value);
        }
        std::ofstream(dev / "quorvel-probe.js") << probe;
        auto index = read_file(dev / "index.html");
        const auto head_end = index.find("</head>");
        ASSERT_NE(head_end, std::string::npos);
        index.insert(head_end, "<script type=\"module\" src=\"/quorvel-probe.js\"></script>\n");
        std::ofstream(dev / "index.html", std::ios::trunc) << index;
        setenv("QUORVEL_DEV_UI_DIR", dev.c_str(), 1);
    }

    void start_program() {
        const auto out = root_ / "quorvel.out";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        char * argv[] = {const_cast<char *>(QUORVEL_APP_BIN), nullptr};
        ASSERT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&fa);
    }

    std::string log() const { return read_file(data_ / "logs/Quorvel.log"); }
    bool has_log(const std::string & text) const { return log().find(text) != std::string::npos; }

    // The probe's findings once it has put them on the clipboard.
    json probe_report(std::chrono::milliseconds limit) {
        json found;
        const bool seen = eventually([&] {
            found = json::parse(run({"timeout", "5", "xclip", "-selection", "clipboard", "-o"}).out, nullptr, false);
            return found.is_object() && found.value("probe", "") == "quorvel-catalogue";
        }, limit);
        EXPECT_TRUE(seen) << "no probe report\n" << log();
        return found;
    }

    // Holds Alt+Left, speaks, lets go; true once the focused view shows `text`.
    bool dictate(const std::string & text) {
        quorvel::test::xtest_key(XK_Alt_L, true);
        quorvel::test::xtest_key(XK_Left, true);
        EXPECT_TRUE(eventually([&] { return has_log("音频采集已启动（传统模式），session_id=1"); })) << log();
        mic_->say(speech_);
        EXPECT_TRUE(eventually([&] { return mic_->quiet(); }));
        std::this_thread::sleep_for(400ms);
        quorvel::test::xtest_key(XK_Left, false);
        quorvel::test::xtest_key(XK_Alt_L, false);
        return eventually([&] { return target_->text() == text; });
    }

    quorvel::test::XSession session_;
    std::unique_ptr<quorvel::test_support::PulseDaemon> pulse_;
    std::unique_ptr<quorvel::test::Microphone> mic_;
    std::unique_ptr<quorvel::test::FocusTarget> target_;
    std::vector<float> speech_;
    fs::path root_, data_, wav_;
    std::uint16_t mcp_port_ = 0;
    pid_t pid_ = -1;
};

TEST_P(CatalogueProgram, ChosenOnItsCardDictatesAndTranscribesOnThePageAndThroughMcp) {
    const StandIn & model = GetParam();
    const auto name = name_of(model.type);
    ASSERT_NO_FATAL_FAILURE(start_program());
    // The limits stay below ctest's, so a hang is reported here.
    ASSERT_TRUE(eventually([&] { return has_log(kReady) || has_log("检测到选中模型未下载完整"); }, quorvel::test::kModelLoadLimit))
        << log();
    ASSERT_FALSE(has_log("检测到选中模型未下载完整")) << "the laid models were not found:\n" << log();

    // A second launch shows the settings window, where the probe runs.
    ASSERT_EQ(run({QUORVEL_APP_BIN}).code, 0);
    const auto found = probe_report(quorvel::test::kModelLoadLimit);
    ASSERT_TRUE(found.is_object());
    EXPECT_FALSE(found.contains("failure")) << found.dump();
    EXPECT_EQ(found["modelPage"], true) << found.dump();
    // The device list answers (a CPU-only machine lists no GPU).
    EXPECT_TRUE(found["gpuDevices"].contains("value") && found["gpuDevices"]["value"].is_array()) << found.dump();
    EXPECT_EQ(found["cardEnabled"], true) << found.dump();
    const json engine = {{"status", "ready"}, {"loadedModel", name}, {"savedModel", name}};
    ASSERT_EQ(found["engine"], engine) << found.dump() << "\n" << log();
    // The page shows the chosen card's model as the current one.
    EXPECT_TRUE(found["cardName"].is_string() && found["current"] == found["cardName"]) << found.dump();
    EXPECT_EQ(found["fileName"], wav_.filename().string()) << found.dump();
    ASSERT_EQ(found["startEnabled"], true) << found.dump();
    EXPECT_TRUE(found["error"].is_null()) << found.dump();
    EXPECT_EQ(found["text"], model.transcribed) << found.dump() << "\n" << log();

    // Dictation into the focused application: the target opened last takes the focus.
    target_ = std::make_unique<quorvel::test::FocusTarget>(QUORVEL_TYPE_TARGET, root_ / "target");
    ASSERT_TRUE(eventually([&] { return target_->ready(); })) << "the target window never got the focus";
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(dictate(model.dictated)) << "typed: " << target_->text() << "\nkeys the target saw:\n"
                                         << target_->keys() << log();

    // A local MCP client's round for the same file.
    ASSERT_TRUE(eventually([&] { return has_log("[MCP] 服务器启动成功"); })) << log();
    const auto init = mcp_call(mcp_port_, "initialize",
                               {{"protocolVersion", "2025-03-26"},
                                {"capabilities", json::object()},
                                {"clientInfo", {{"name", "catalogue-test"}, {"version", "0"}}}},
                               1);
    EXPECT_TRUE(init.contains("serverInfo")) << init;
    const auto queued = mcp_tool(mcp_port_, "transcribe_file", {{"file_path", wav_.string()}}, 2);
    ASSERT_TRUE(queued.contains("job_id")) << queued;
    const std::string job = queued["job_id"];
    json status;
    int id = 3;
    ASSERT_TRUE(eventually([&] {
        status = mcp_tool(mcp_port_, "get_transcription_status", {{"job_id", job}}, id++);
        return status.value("status", "") == "completed" || status.value("status", "") == "failed";
    }, quorvel::test::kHangLimit)) << status;
    ASSERT_EQ(status["status"], "completed") << status << "\n" << log();
    const auto result = mcp_tool(mcp_port_, "get_transcription_result", {{"job_id", job}}, id++);
    EXPECT_EQ(result["full_text"], model.transcribed) << result;

    // The loading time of the chosen model, for the record.
    const auto text = log();
    const long load = log_seconds(text, "初始化 ASR 引擎，模型类型: " + name, "ASR 引擎初始化完成");
    std::printf("[catalogue] %s: recogniser loaded in %ld s (log), ready %d ms after the card's click; page \"%s\", "
                "dictation \"%s\", MCP \"%s\"\n",
                name.c_str(), load, found.value("loadMs", -1), found.value("text", "").c_str(), target_->text().c_str(),
                result.value("full_text", "").c_str());
    RecordProperty("load_seconds", std::to_string(load));
}

std::string case_name(const ::testing::TestParamInfo<StandIn> & info) { return name_of(info.param.type); }

INSTANTIATE_TEST_SUITE_P(Catalogue, CatalogueProgram, ::testing::ValuesIn(quorvel::test::stand_ins()), case_name);

}  // namespace
