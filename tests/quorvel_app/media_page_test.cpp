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

#include "app_fixture.h"
#include "stand_in_models.h"
#include "test_scratch.h"
#include "eventually.h"

using quorvel::test::eventually;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::test::run_program;
using quorvel::test::slurp;

class MediaPage : public quorvel::test::DesktopApp {
protected:
    void SetUp() override {
        DesktopApp::SetUp();
        if (HasFatalFailure()) return;
        // The default model's stand-ins at the catalogue's sizes, so start-up never asks the model
        // hub and the engine gets ready; a settings file keeps onboarding away.
        ASSERT_NO_FATAL_FAILURE(quorvel::test::lay_dictation_models(DICTATION_MODELS_DIR, data_ / "models"));
        std::ofstream(data_ / "ui_settings.json") << "{}";
    }
};

TEST_F(MediaPage, TakesADroppedWavAndTranscribesItThroughTheCore) {
    ASSERT_FALSE(std::string_view(QUORVEL_UI_DIST).empty()) << "this build has no front end: scripts/setup installs node and npm";
    const fs::path dist = QUORVEL_UI_DIST;
    ASSERT_TRUE(fs::is_regular_file(dist / "index.html")) << "front end not built: " << dist;

    const auto wav = root_ / "speech.wav";
    ASSERT_EQ(run_program({"espeak-ng", "-v", "en", "-w", wav.string(), "Hello world, this is a short test."}).code, 0);
    ASSERT_GT(fs::file_size(wav), 1000u);

    ASSERT_NE(slurp(QUORVEL_MEDIA_PROBE).find("__MEDIA_FILE__"), std::string::npos);
    ASSERT_TRUE(serve_front_end_with(QUORVEL_MEDIA_PROBE, {{"__MEDIA_FILE__", wav.string()}}));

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

    const auto ids = run_program({"xdotool", "search", "--onlyvisible", "--name", quorvel::test::kSettingsTitle}).out;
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
