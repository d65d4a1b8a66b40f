// The file transcription page of the built front end in the real program's settings window, on a
// private X desktop: the page loads in the web view, talks to the core through the real bridge,
// takes a dropped WAV (handed over as the shell's drop event) and, once the core's recognition
// engine (the stand-in dictation models) is ready, transcribes it and shows the text. The share image of the statistics
// page is made by the same web view on the way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "../platform_shell/x_session.h"
#include "stand_in_models.h"
#include "test_scratch.h"
#include "eventually.h"

extern char ** environ;

using quorvel::test::eventually;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::test::run_program;

std::string slurp(const fs::path & p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class MediaPage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(session_.ok()) << session_.error();
        root_ = quorvel::test::scratch_dir("media");
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "run");
        fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        setenv("HOME", (root_ / "home").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
        setenv("PULSE_SERVER", ("unix:" + (root_ / "no-sound-server").string()).c_str(), 1);
        // The widget's silent update check stays on this machine (nothing listens there).
        setenv("QUORVEL_UPDATE_ENDPOINT", "https://127.0.0.1:9/update.json", 1);
        for (const char * v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) unsetenv(v);
        data_ = root_ / "home/.local/share/Quorvel";
        // The default model's stand-ins at the catalogue's sizes, so start-up never asks the model
        // hub and the engine gets ready; a settings file keeps onboarding away.
        ASSERT_NO_FATAL_FAILURE(quorvel::test::lay_dictation_models(DICTATION_MODELS_DIR, data_ / "models"));
        std::ofstream(data_ / "ui_settings.json") << "{}";
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        unsetenv("QUORVEL_DEV_UI_DIR");
    }

    void start() {
        const auto out = root_ / "quorvel.out";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        char * argv[] = {const_cast<char *>(QUORVEL_APP_BIN), nullptr};
        ASSERT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&fa);
    }
    std::string log() const { return slurp(data_ / "logs/Quorvel.log"); }

    quorvel::test::XSession session_;
    fs::path root_, data_;
    pid_t pid_ = -1;
};

TEST_F(MediaPage, TakesADroppedWavAndTranscribesItThroughTheCore) {
    ASSERT_FALSE(std::string_view(QUORVEL_UI_DIST).empty()) << "this build has no front end: scripts/setup installs node and npm";
    const fs::path dist = QUORVEL_UI_DIST;
    ASSERT_TRUE(fs::is_regular_file(dist / "index.html")) << "front end not built: " << dist;

    const auto wav = root_ / "speech.wav";
    ASSERT_EQ(run_program({"espeak-ng", "-v", "en", "-w", wav.string(), "Hello world, this is a short test."}).code, 0);
    ASSERT_GT(fs::file_size(wav), 1000u);

    const auto dev = root_ / "ui-dev";
    fs::copy(dist, dev, fs::copy_options::recursive);
    auto probe = slurp(QUORVEL_MEDIA_PROBE);
    const auto mark = probe.find("__MEDIA_FILE__");
    ASSERT_NE(mark, std::string::npos);
    probe.replace(mark, std::string("__MEDIA_FILE__").size(), wav.string());
    std::ofstream(dev / "quorvel-probe.js") << probe;
    auto index = slurp(dev / "index.html");
    const auto head_end = index.find("</head>");
    ASSERT_NE(head_end, std::string::npos);
    index.insert(head_end, "<script type=\"module\" src=\"/quorvel-probe.js\"></script>\n");
    std::ofstream(dev / "index.html", std::ios::trunc) << index;
    setenv("QUORVEL_DEV_UI_DIR", dev.c_str(), 1);

    start();
    ASSERT_TRUE(eventually([&] { return log().find("[前端] 开发模式：从目录加载页面") != std::string::npos; }))
        << slurp(root_ / "quorvel.out");
    // A second launch hands over to the running instance, which shows its settings window.
    ASSERT_EQ(run_program({QUORVEL_APP_BIN}).code, 0);

    nlohmann::json found;
    ASSERT_TRUE(eventually([&] {
        auto r = run_program({"xclip", "-selection", "clipboard", "-o"});
        found = nlohmann::json::parse(r.out, nullptr, false);
        return found.is_object() && found.value("probe", "") == "quorvel-media";
    }, quorvel::test::kModelLoadLimit)) << log();
    EXPECT_FALSE(found.contains("failure")) << found.dump();
    EXPECT_EQ(found["nav"], true) << found.dump();
    EXPECT_EQ(found["page"], true) << found.dump();
    // The drop event went through the real bridge and the page took the file.
    EXPECT_EQ(found["fileName"], "speech.wav") << found.dump();
    // The web view renders the statistics share card to a PNG of the card's size at scale 3.
    EXPECT_EQ(found["shareSize"], nlohmann::json::array({1125, 2040})) << found.dump();

    const auto ids = run_program({"xdotool", "search", "--onlyvisible", "--name", "^settings$"}).out;
    const auto xid = ids.substr(0, ids.find('\n'));
    const auto shot = fs::path(QUORVEL_TEST_TMP) / "quorvel-media-page.png";
    EXPECT_EQ(run_program({"import", "-window", xid, shot.string()}).code, 0) << shot;

    ASSERT_TRUE(found["formats"].is_array()) << found.dump();
    EXPECT_NE(found.value("formatLine", "").find("wav"), std::string::npos) << found.dump();
    ASSERT_EQ(found["startEnabled"], true) << "no recognition engine became ready: " << found.dump() << "\n" << log();
    EXPECT_TRUE(found["error"].is_null()) << found.dump();
    // The stand-in reads the speech as 你 好 世 界; the punctuation model and the file's full stop do the rest.
    EXPECT_EQ(found["text"], "你好，世界。") << found.dump();
}

}  // namespace
