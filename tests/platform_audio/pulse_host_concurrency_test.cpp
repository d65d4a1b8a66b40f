// Several callers of one host while the sound server hangs: none drops or replaces the context
// another waits on, and when the connection breaks every one of them ends with a status; the next
// call connects again. The server hangs by SIGSTOP and dies by SIGKILL, so no test waits for the
// client library's own 30 s time-outs.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/audio/pulse_audio_host.h"
#include "pulse_daemon.h"

using namespace quorvel;
using namespace std::chrono_literals;
namespace audio = platform::audio;

namespace {

// The host talks to the server through a link to its socket: a server that dies (killed while it
// hangs) breaks the connection at once, and a new server behind the same link is the one that
// answers again.
class HungServer : public ::testing::Test {
protected:
    void SetUp() override {
        // Under /tmp, as the server's own: a socket's path must stay short.
        char dir[] = "/tmp/quorvel-link-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        link_ = std::filesystem::path(dir) / "native";
        ASSERT_NO_FATAL_FAILURE(start_server());
        host = audio::make_pulse_audio_host({.server = "unix:" + link_.string(), .app_name = "quorvel-test"});
    }
    void TearDown() override {
        host.reset();
        pa.reset();
        std::filesystem::remove_all(link_.parent_path());
    }
    void start_server() {
        auto d = test_support::PulseDaemon::start({});
        ASSERT_TRUE(d) << d.error();
        pa = std::move(*d);
        ASSERT_TRUE(pa->server().starts_with("unix:"));
        std::filesystem::remove(link_);
        std::filesystem::create_symlink(pa->server().substr(5), link_);
    }
    void hang() { kill(pa->pid(), SIGSTOP); }
    // The hung server dies: every connection to it breaks.
    void die() {
        kill(pa->pid(), SIGKILL);
        pa.reset();
    }

    std::filesystem::path link_;
    std::unique_ptr<test_support::PulseDaemon> pa;
    std::unique_ptr<audio::AudioHost> host;
};

const audio::DeviceHandle kMic{"source:mic", false};

// The host's calls, each as a caller on a thread of its own would make it: the text of what it
// got, and how it must begin once the connection broke under it. A broken connection is the
// server's failure, never a device that went away, and never a success made of a cancelled
// query's empty answer.
struct Call {
    const char * name;
    std::function<std::string(audio::AudioHost &)> run;
    std::string broken;
};
const std::string kBackend = "A backend-specific error has occurred: ";
const std::vector<Call> kCalls = {
    {"devices",
     [](audio::AudioHost & h) {
         auto r = h.devices();
         return r ? "ok " + std::to_string(r->size()) : r.error();
     },
     kBackend},
    {"default input device", [](audio::AudioHost & h) { return std::string(h.default_input_device() ? "ok" : "none"); }, "none"},
    {"device name",
     [](audio::AudioHost & h) {
         auto r = h.device_name(kMic);
         return r ? "ok " + *r : r.error();
     },
     kBackend},
    {"default input config",
     [](audio::AudioHost & h) {
         auto r = h.default_input_config(kMic);
         return r ? std::string("ok") : r.error();
     },
     kBackend},
    {"input stream",
     [](audio::AudioHost & h) {
         auto r = h.build_input_stream(kMic, {48000, 2, audio::SampleFormat::F32}, [](const audio::InputData &) {},
                                       [](const std::string &) {});
         return r ? std::string("ok") : r.error();
     },
     kBackend},
};

// Starts every call, a little apart, with the server hung.
std::vector<std::future<std::string>> start_all(audio::AudioHost & host) {
    std::vector<std::future<std::string>> out;
    for (const auto & call : kCalls) {
        out.push_back(std::async(std::launch::async, [&host, &call] { return call.run(host); }));
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(300ms);
    return out;
}

void expect_statuses_after_break(std::vector<std::future<std::string>> & calls) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(kCalls[i].name);
        ASSERT_EQ(calls[i].wait_for(20s), std::future_status::ready) << "the call never woke";
        const auto got = calls[i].get();
        EXPECT_TRUE(got.starts_with(kCalls[i].broken)) << got;
    }
}

void expect_working(audio::AudioHost & host) {
    for (const auto & call : kCalls) {
        SCOPED_TRACE(call.name);
        const auto got = call.run(host);
        EXPECT_TRUE(got.starts_with("ok")) << got;
    }
}

}  // namespace

// The callers wait on the connection the first of them started.
TEST_F(HungServer, CallersWaitingToConnectAllEndWhenTheConnectionBreaks) {
    hang();
    auto calls = start_all(*host);
    for (auto & c : calls) EXPECT_EQ(c.wait_for(0s), std::future_status::timeout);
    die();
    expect_statuses_after_break(calls);

    ASSERT_NO_FATAL_FAILURE(start_server());
    expect_working(*host);
}

// The callers wait on their queries.
TEST_F(HungServer, CallersOnAReadyConnectionAllEndWhenItBreaks) {
    expect_working(*host);
    hang();
    auto calls = start_all(*host);
    for (auto & c : calls) EXPECT_EQ(c.wait_for(0s), std::future_status::timeout);
    die();
    expect_statuses_after_break(calls);

    ASSERT_NO_FATAL_FAILURE(start_server());
    expect_working(*host);
}
