// The permission checks with probes that a test can hold, as a sound server or an X display that
// takes the connection and never answers would. A held probe costs each check its time limit and
// nothing more: the check answers as if there were no server, the main thread is never asked to
// wait, and no second probe piles up behind the stuck one.
#include "permission/permission.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

namespace quorvel::permission {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A probe that answers `answer` unless held; counts its runs.
template <class T> struct HeldProbe {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
    int runs = 0;
    T answer;

    T operator()() {
        std::unique_lock l(mu);
        ++runs;
        cv.wait(l, [&] { return !held; });
        return answer;
    }
    void hold(bool on) {
        std::lock_guard l(mu);
        held = on;
        cv.notify_all();
    }
    int count() {
        std::lock_guard l(mu);
        return runs;
    }
};

struct Rig {
    explicit Rig(std::chrono::milliseconds limit) : limit(limit) {
        sound.answer = SoundProbe{true, "", 1};
        display.answer = DisplayProbe{true, "", true, true};
    }
    ~Rig() {
        sound.hold(false);
        display.hold(false);
        rt.shutdown();
    }

    std::chrono::milliseconds limit;
    HeldProbe<SoundProbe> sound;
    HeldProbe<DisplayProbe> display;
    platform::system::FakeProcessLauncher launcher;
    runtime::Runtime rt{{.io_threads = 1, .blocking_threads = 4}};
    std::vector<ipc::CommandSpec> specs = permission_command_specs(PermissionDeps{
        .probe_sound = [this] { return sound(); },
        .probe_display = [this] { return display(); },
        .launcher = launcher,
        .runtime = rt,
        .current_desktop = [] { return std::string("GNOME"); },
        .probe_limit = limit,
    });

    const ipc::CommandSpec & spec(std::string_view name) {
        for (const auto & s : specs)
            if (s.name == name) return s;
        throw std::out_of_range(std::string(name));
    }
    std::future<ipc::Result> start(std::string_view name) { return rt.spawn(spec(name).async_handler(json::object())); }
    json call(std::string_view name) { return start(name).get().value(); }
    // Returns once the one io thread has run everything started before: each started check has
    // begun or joined its probes.
    void settle() {
        std::promise<void> done;
        rt.post([&] { done.set_value(); });
        done.get_future().wait();
    }
};

// A limit no probe of these tests reaches unless the test holds it.
constexpr auto kNoLimit = std::chrono::milliseconds(std::chrono::hours(1));

TEST(PermissionChecks, ProbingChecksAreAsynchronousAndShareAProbeInFlight) {
    Rig rig(kNoLimit);
    for (const char * name : {"check_microphone_permission", "check_accessibility_permission",
                              "check_automation_permission", "trigger_accessibility_prompt"})
        EXPECT_EQ(rig.spec(name).mode, ipc::Mode::Async) << name;

    rig.sound.hold(true);
    auto a = rig.start("check_microphone_permission");
    auto b = rig.start("check_automation_permission");
    rig.settle();
    rig.sound.hold(false);
    EXPECT_EQ(a.get().value(), json("Authorized"));
    EXPECT_EQ(b.get().value(), json(true));
    EXPECT_EQ(rig.sound.count(), 1) << "the second check joined the probe in flight";
    EXPECT_EQ(rig.call("check_microphone_permission"), json("Authorized"));
    EXPECT_EQ(rig.sound.count(), 2) << "a check after it probes afresh";
    EXPECT_EQ(rig.call("check_accessibility_permission"), json(true));
}

// With the sound server stuck, every check that needs it answers as without a server once its
// limit is up, and they all share the one stuck probe.
TEST(PermissionChecks, AStuckSoundServerCostsEachCheckItsLimitAndOneProbe) {
    Rig rig(20ms);
    rig.sound.hold(true);
    std::vector<std::future<ipc::Result>> mic;
    for (int i = 0; i < 4; ++i) mic.push_back(rig.start("check_microphone_permission"));
    auto automation = rig.start("check_automation_permission");
    for (auto & f : mic) EXPECT_EQ(f.get().value(), json("Denied"));
    EXPECT_EQ(automation.get().value(), json(false));
    EXPECT_EQ(rig.spec("request_microphone_permission").handler(json::object()).value(), json(nullptr));
    EXPECT_EQ(rig.call("check_microphone_permission"), json("Denied"));
    EXPECT_EQ(rig.sound.count(), 1) << "one probe, shared while it is stuck";
}

TEST(PermissionChecks, AStuckDisplayCostsEachCheckItsLimitAndOneProbe) {
    Rig rig(20ms);
    rig.display.hold(true);
    auto accessibility = rig.start("check_accessibility_permission");
    auto automation = rig.start("check_automation_permission");
    auto trigger = rig.start("trigger_accessibility_prompt");
    EXPECT_EQ(accessibility.get().value(), json(false));
    EXPECT_EQ(automation.get().value(), json(false));
    EXPECT_EQ(trigger.get().value(), json(nullptr));
    EXPECT_EQ(rig.display.count(), 1);
}

}  // namespace
}  // namespace quorvel::permission
