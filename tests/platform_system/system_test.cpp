/*
 * Checks program launching and the login autostart entry against the real file system. Launching
 * is judged by its effect: a file made by the started program, or the error for a program that
 * does not exist. The autostart tests go from the Exec quoting rules, through writing, querying
 * and removing an entry, to the path chosen from the environment. Each test that writes files does
 * so in its own scratch folder.
 */
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/system/autostart.h"
#include "platform/system/process_launcher.h"
#include "test_scratch.h"

namespace quorvel::platform::system {
namespace {

namespace fs = std::filesystem;

using quorvel::test::scratch_dir;

std::string slurp(const fs::path & p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(ProcessLauncher, ArgumentsReachTheProgramUnchangedAndNoShellIsInvolved) {
    const auto dir = scratch_dir("spawn");
    // Characters a shell would act on stay part of the one argument.
    const auto target = dir / "a b; touch injected $(x) `y`.txt";
    PosixProcessLauncher launcher;
    ASSERT_TRUE(launcher.spawn_detached("touch", {target.string()}));
    // The program may still be running when the launcher returns, so wait up to 200 x 10 ms, about
    // two seconds, for its file.
    for (int i = 0; i < 200 && !fs::exists(target); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(target));
    // A shell would split at the semicolon and run "touch injected" in the child's working
    // directory, hence the check of the current folder too.
    EXPECT_FALSE(fs::exists(dir / "injected"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "injected"));

    auto missing = launcher.spawn_detached("quorvel-no-such-program", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(Autostart, DesktopExecValueQuotesAndEscapes) {
    struct Case {
        const char * path;
        const char * expected;
    };
    const Case cases[] = {
        {"/usr/bin/quorvel", "/usr/bin/quorvel"},
        {"/opt/My Apps/quorvel", R"("/opt/My Apps/quorvel")"},
        {"/opt/100%/quorvel", "/opt/100%%/quorvel"},
        // Inside quotes $ and " take a backslash, which the string escaping then doubles.
        {"/opt/a$b \"c\"/q", R"("/opt/a\\$b \\"c\\"/q")"},
    };
    for (const auto & c : cases) EXPECT_EQ(desktop_exec_value(c.path).value(), c.expected) << c.path;
    // A line break would end the Exec line early, so such a path gives an error, not a value.
    EXPECT_FALSE(desktop_exec_value("/opt/a\nb"));
}

TEST(Autostart, XdgEntryIsWrittenQueriedAndRemoved) {
    const auto dir = scratch_dir("autostart");
    XdgAutostart a(dir / "autostart" / "com.quorvel.app.desktop", "Quorvel", "/opt/Quorvel App/quorvel");
    EXPECT_EQ(a.is_enabled().value(), false);
    ASSERT_TRUE(a.enable());
    EXPECT_EQ(a.is_enabled().value(), true);
    const auto text = slurp(a.entry_file());
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
    EXPECT_NE(text.find("\nExec=\"/opt/Quorvel App/quorvel\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nName=Quorvel\n"), std::string::npos);

    ASSERT_TRUE(a.disable());
    EXPECT_FALSE(fs::exists(a.entry_file()));
    EXPECT_TRUE(a.disable()) << "disabling twice is no error";
    EXPECT_EQ(a.is_enabled().value(), false);

    // An entry the user hid in the desktop's settings does not count as enabled.
    std::ofstream(a.entry_file()) << "[Desktop Entry]\nHidden=true\n";
    EXPECT_EQ(a.is_enabled().value(), false);
}

TEST(Autostart, ForCurrentUserFollowsXdgConfigHome) {
    const auto dir = scratch_dir("xdg_config");
    const char * old = std::getenv("XDG_CONFIG_HOME");
    // Copied before setenv, which may invalidate the pointer from getenv; afterwards old only
    // tells whether the variable was set.
    const std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    auto a = XdgAutostart::for_current_user("com.quorvel.app", "Quorvel");
    // Restored before the assertions, since a failed ASSERT leaves the test at once.
    if (old) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->entry_file(), dir / "autostart" / "com.quorvel.app.desktop");
    ASSERT_TRUE(a->enable());
    // Holds only while the test binary's own path needs no quotes or percent doubling.
    EXPECT_NE(slurp(a->entry_file()).find("Exec=" + fs::read_symlink("/proc/self/exe").string()), std::string::npos);
}

}  // namespace
}  // namespace quorvel::platform::system
