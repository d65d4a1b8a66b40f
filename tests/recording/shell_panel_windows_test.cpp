// The panel over the shell's windows: the calls come from run-time threads and must not wait for
// the main loop, so every window operation happens only when the main loop runs the posted work,
// in the order the calls were made.
#include "recording/shell_panel_windows.h"

#include <gtest/gtest.h>

#include <thread>

#include "test_support.h"
#include "platform/shell/fake_shell.h"
#include "window/labels.h"

namespace quorvel::recording {
namespace {

struct PanelRig {
    std::filesystem::path dir = app::testing::test_dir();
    app::testing::LogCapture logs{dir};
    platform::shell::FakeShell shell;  // its main loop runs only in run_pending(), on this thread
    ShellPanelWindows panel{shell.windows(), shell.main_thread()};

    // Calls from a thread of their own, as the run time would make them.
    template <class F> void off_main(F f) { std::thread(std::move(f)).join(); }
    std::optional<platform::shell::FakeWindow> window() { return shell.fake_windows.window(window::kFloatingBall); }
};

TEST(ShellPanelWindows, ShowsAndHidesRunOnTheMainLoopInTheOrderAsked) {
    PanelRig rig;
    rig.off_main([&] {
        rig.panel.show_floating_ball(kPanelWidth);
        rig.panel.hide_floating_ball();
        rig.panel.show_floating_ball(kPanelNoticeWidth);
    });
    EXPECT_FALSE(rig.window()) << "no window work before the main loop runs";
    EXPECT_EQ(rig.shell.fake_main.run_pending(), 3u);

    const auto w = rig.window();
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->visible) << "the later show wins over the hide between";
    EXPECT_FALSE(w->focused);
    const auto placed = panel_placement(kPanelNoticeWidth, *rig.shell.fake_windows.monitor);
    EXPECT_EQ(w->options.size.width, placed.size.width);
    EXPECT_EQ(w->options.size.height, placed.size.height);
    ASSERT_TRUE(w->options.position && placed.position);
    EXPECT_EQ(w->options.position->x, placed.position->x);
    EXPECT_EQ(w->options.position->y, placed.position->y);

    rig.off_main([&] { rig.panel.hide_floating_ball(); });
    EXPECT_TRUE(rig.window()->visible);
    rig.shell.fake_main.run_pending();
    EXPECT_FALSE(rig.window()->visible);
}

TEST(ShellPanelWindows, AShowThatFailsIsLoggedOnTheMainLoop) {
    PanelRig rig;
    rig.shell.fake_windows.fail_next = "no display";  // the build fails, so the show finds no window
    rig.off_main([&] { rig.panel.show_floating_ball(kPanelWidth); });
    EXPECT_EQ(rig.logs.text().find("显示录音悬浮球失败"), std::string::npos);
    rig.shell.fake_main.run_pending();
    EXPECT_FALSE(rig.window());
    EXPECT_NE(rig.logs.text().find("[窗口] 显示录音悬浮球失败: "), std::string::npos) << rig.logs.text();
}

}  // namespace
}  // namespace quorvel::recording
