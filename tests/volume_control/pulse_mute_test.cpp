// Muting the default sink of a private PulseAudio daemon, and the deadline against a server that
// never answers.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pulse_daemon.h"
#include "run_program.h"
#include "volume_control/volume_worker.h"
#include "test_scratch.h"

using namespace quorvel;
using namespace std::chrono_literals;

namespace {

// "yes" or "no" as pactl reports the default sink, or empty.
std::string sink_mute(const test_support::PulseDaemon & d) {
    const auto out = quorvel::test::process_dir() / "mute.txt";
    if (test::run_program({"pactl", "--server=" + d.server(), "get-sink-mute", "@DEFAULT_SINK@"}, out.string()) != 0) return {};
    std::ifstream in(out);
    std::string word, value;
    in >> word >> value;  // "Mute: yes"
    return value;
}

TEST(PulseOutputMute, MutesAndUnmutesTheDefaultSink) {
    auto daemon = test_support::PulseDaemon::start({});
    ASSERT_TRUE(daemon) << daemon.error();
    auto out = platform::audio::make_pulse_output_mute({.server = (*daemon)->server()});
    auto def = out->default_output();
    ASSERT_TRUE(def) << def.error();
    EXPECT_EQ(def->name, "speakers");  // the sink's own name, not "@DEFAULT_SINK@"
    EXPECT_FALSE(def->muted);
    EXPECT_EQ(out->is_muted("no-such-sink").value(), std::optional<bool>{});
    ASSERT_TRUE(out->set_muted("speakers", true));
    EXPECT_EQ(sink_mute(**daemon), "yes");
    EXPECT_EQ(out->is_muted("speakers").value(), std::optional<bool>(true));

    {  // through the worker: the user's own mute is left alone
        volume_control::VolumeWorker worker(out);
        ASSERT_TRUE(worker.submit_mute_job());
        ASSERT_TRUE(worker.submit_restore_job());
    }
    EXPECT_EQ(sink_mute(**daemon), "yes");
    ASSERT_TRUE(out->set_muted("speakers", false));
    {
        volume_control::VolumeWorker worker(out);
        ASSERT_TRUE(worker.submit_mute_job());
        for (int i = 0; i < 300 && sink_mute(**daemon) != "yes"; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(sink_mute(**daemon), "yes");
        ASSERT_TRUE(worker.submit_restore_job());
    }
    EXPECT_EQ(sink_mute(**daemon), "no");
}

TEST(PulseOutputMute, GivesUpOnAServerThatNeverAnswers) {
    // A socket that takes connections and then says nothing.
    const auto path = std::filesystem::path("/tmp") / ("quorvel-mute-" + std::to_string(::getpid()) + ".sock");
    std::filesystem::remove(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);

    auto out = platform::audio::make_pulse_output_mute({.server = "unix:" + path.string(), .timeout = 300ms});
    const auto t0 = std::chrono::steady_clock::now();
    auto r = out->default_output();
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "连接 PulseAudio 超时");
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s);
    ::close(fd);
    std::filesystem::remove(path);

    auto gone = out->set_muted("speakers", true);  // nobody listens any more: refused at once
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().starts_with("连接 PulseAudio 失败: ")) << gone.error();
}

}  // namespace
