// The template shortcut handlers: which presses start or stop, how the shared press flags move, the
// release that waits for its start, and the start-failure text.
#include <gtest/gtest.h>

#include <thread>

#include "ai_support.h"
#include "prompt_template/template_handlers.h"
#include "runtime/runtime.h"
#include "template_fakes.h"

namespace ai_test {
namespace template_handlers_test {
namespace {

using namespace quorvel::prompt_template;
using Events = std::vector<std::string>;
using Clock = quorvel::hotkey::HotkeyPressState::Clock;

struct Rig {
    explicit Rig(fs::path d) : logs(std::move(d)) {}
    Logs logs;
    Journal journal;
    FakeRecording session{journal};
    Clock::time_point now = Clock::now();
    quorvel::hotkey::HotkeyPressState press{[this] { return now; }};
    quorvel::runtime::Runtime rt{{.io_threads = 2, .blocking_threads = 1}};
    TemplateShortcutHandlers handlers{TemplateHandlerDeps{.press_state = press,
                                                          .recording = session.control(),
                                                          .start_wait_step = std::chrono::milliseconds(10),
                                                          .start_wait_limit = std::chrono::milliseconds(1000)}};
    std::expected<void, std::string> start() { return rt.spawn(handlers.handle_template_shortcut_start("t1", "alt+KeyT")).get(); }
    std::expected<void, std::string> stop() { return rt.spawn(handlers.handle_template_shortcut_stop("t1", "alt+KeyT")).get(); }
    std::expected<void, std::string> toggle() { return rt.spawn(handlers.handle_template_shortcut_toggle("t2", "AltRight")).get(); }
    void later(int ms) { now += std::chrono::milliseconds(ms); }
};

TEST(TemplateHandlers, HoldPressAndReleaseMoveTheSharedFlags) {
    Rig r(test_dir());
    // A session already running: the press is ignored, the release binds and stops it.
    r.session.recording = true;
    ASSERT_TRUE(r.start());
    EXPECT_FALSE(r.press.in_flight);
    EXPECT_TRUE(r.logs.has("DEBUG [模板快捷键] 已在录音中，忽略 alt+KeyT"));
    ASSERT_TRUE(r.stop());
    EXPECT_EQ(r.journal.take(), Events{"stop t1/alt+KeyT"});

    // A started press leaves in_flight set until the release.
    ASSERT_TRUE(r.start());
    EXPECT_TRUE(r.press.in_flight);
    EXPECT_FALSE(r.press.start_pending);
    r.later(50);
    ASSERT_TRUE(r.start());  // refused by the gate: in flight
    ASSERT_TRUE(r.stop());
    EXPECT_FALSE(r.press.in_flight);
    EXPECT_EQ(r.journal.take(), (Events{"start t1/alt+KeyT", "stop t1/alt+KeyT"}));

    // 60 ms after an accepted press (released already) is too soon, 120 ms is not.
    r.later(200);
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(r.stop());
    r.journal.take();
    r.later(60);
    ASSERT_TRUE(r.start());
    EXPECT_TRUE(r.journal.take().empty());
    r.later(60);
    ASSERT_TRUE(r.start());
    EXPECT_EQ(r.journal.take(), Events{"start t1/alt+KeyT"});
    ASSERT_TRUE(r.stop());
    r.journal.take();

    // A refused start: the text, both flags clear, and a release with no session does nothing.
    r.session.refuse = true;
    r.later(200);
    EXPECT_EQ(r.start().error(), "[4101] error.microphone.unavailable: 麦克风不可用");
    EXPECT_FALSE(r.press.in_flight);
    EXPECT_FALSE(r.press.start_pending);
    ASSERT_TRUE(r.stop());
    EXPECT_EQ(r.journal.take(), Events{"start t1/alt+KeyT"});
}

TEST(TemplateHandlers, ReleaseWaitsForItsStartUpToTheLimit) {
    Rig r(test_dir());
    r.session.start_takes = std::chrono::milliseconds(100);
    auto press = r.rt.spawn(r.handlers.handle_template_shortcut_start("t1", "alt+KeyT"));
    while (!r.press.start_pending) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(r.stop());  // released early in a 100 ms start
    ASSERT_TRUE(press.get());
    EXPECT_EQ(r.journal.take(), (Events{"start t1/alt+KeyT", "stop t1/alt+KeyT"}));

    // A start still running after the limit: the warning, then the release goes on without it.
    // (Far longer than the limit, so a loaded machine cannot finish it while the release gives up.)
    r.session.start_takes = std::chrono::milliseconds(6000);
    r.later(200);
    auto slow = r.rt.spawn(r.handlers.handle_template_shortcut_start("t1", "alt+KeyT"));
    while (!r.press.start_pending) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(r.stop());
    EXPECT_TRUE(r.logs.has("WARN [模板快捷键] 等待录音启动超时"));
    EXPECT_TRUE(r.journal.take().empty()) << "no session yet, nothing stopped";
    ASSERT_TRUE(slow.get());
}

TEST(TemplateHandlers, TogglePressStartsOrStopsAndBinds) {
    Rig r(test_dir());
    ASSERT_TRUE(r.toggle());
    EXPECT_FALSE(r.press.in_flight);
    r.later(120);
    ASSERT_TRUE(r.toggle());
    EXPECT_EQ(r.journal.take(), (Events{"start t2/AltRight", "stop t2/AltRight"}));
    // A recording started elsewhere is stopped and bound to this template.
    r.session.recording = true;
    r.later(120);
    ASSERT_TRUE(r.toggle());
    EXPECT_EQ(r.journal.take(), Events{"stop t2/AltRight"});
    r.session.refuse = true;
    r.later(120);
    EXPECT_EQ(r.toggle().error(), "[4101] error.microphone.unavailable: 麦克风不可用");
    EXPECT_FALSE(r.press.in_flight);
}

}  // namespace
}  // namespace template_handlers_test
}  // namespace ai_test
