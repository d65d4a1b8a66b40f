// A second launch of a program on the shell hands over to the first and exits with 0.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>

#include "full_descriptor_table.h"
#include "platform/shell/single_instance.h"
#include "x_session.h"
#include "test_scratch.h"

extern char ** environ;
namespace fs = std::filesystem;

namespace single_instance_test {
namespace {

std::string read_file(const fs::path & p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The limit only ends a hang: the programs start, restart and hand over far more slowly on a loaded
// machine than on an idle one.
bool wait_for(const fs::path & file, const std::string & text, int timeout_ms = 120000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (read_file(file).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(SingleInstanceLaunch, SecondLaunchHandsOverAndExitsZero) {
    quorvel::test::XSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    const auto dir = quorvel::test::scratch_dir("single");
    fs::permissions(dir, fs::perms::owner_all);
    const auto report = dir / "report.txt";

    std::vector<std::string> first{QUORVEL_SHELL_DEMO, dir.string(), report.string()};
    std::vector<char *> args;
    for (auto & a : first) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
    ASSERT_TRUE(wait_for(report, "ready ")) << read_file(report);

    auto second = quorvel::test::run_program({QUORVEL_SHELL_DEMO, dir.string(), report.string(), "--again"});
    EXPECT_EQ(second.code, 0);
    EXPECT_TRUE(wait_for(report, "reopen 4 --again " + fs::current_path().string() + "\n")) << read_file(report);
    // The second launch never became an instance of its own.
    const auto text = read_file(report);
    EXPECT_EQ(text.find("ready ", text.find("ready ") + 1), std::string::npos);

    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

// Out of descriptors, the first instance cannot take a launch's connection: the launch waits (the
// listener neither ends nor spins) and is handed over once there is room again.
TEST(SingleInstanceLaunch, ALaunchWaitsOutAFullDescriptorTable) {
    const auto dir = quorvel::test::scratch_dir("fd-single");
    std::atomic<int> handed{0};
    auto acquired = quorvel::platform::shell::SingleInstance::acquire("QuorvelFdTest", {}, [&](auto argv, auto) {
        if (argv == std::vector<std::string>{"late"}) ++handed;
    }, dir);
    ASSERT_TRUE(acquired && acquired->primary) << (acquired ? "" : acquired.error());
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, acquired->primary->socket_path().c_str(), sizeof addr.sun_path - 1);

    quorvel::test::FullDescriptorTable full;
    ASSERT_TRUE(full.ok());
    const bool connected = ::connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    const std::string msg = R"({"argv":["late"],"cwd":"/"})" "\n";
    const bool sent = connected && ::write(client, msg.data(), msg.size()) == static_cast<ssize_t>(msg.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int while_full = handed.load();
    full.release();
    ASSERT_TRUE(sent);
    EXPECT_EQ(while_full, 0);

    char ack[3] = {};
    EXPECT_EQ(::read(client, ack, 3), 3);
    EXPECT_EQ(std::string(ack, 3), "ok\n");
    for (int i = 0; i < 100 && handed.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(handed.load(), 1);
    ::close(client);
}

// A runtime folder deeper than a socket address holds: the second launch still finds the first,
// through the runtime folder's socket alone and through the display's lock.
TEST(SingleInstanceLaunch, ALongRuntimeFolderStillHoldsOneInstance) {
    auto dir = quorvel::test::scratch_dir("long-run");
    while (dir.string().size() < 150) dir /= "a-runtime-folder-of-some-length";
    fs::create_directories(dir);
    for (const std::string & display : std::vector<std::string>{"", ":" + std::to_string(4000 + getpid() % 1000)}) {
        SCOPED_TRACE(display.empty() ? "no display" : display);
        const auto app = "QuorvelLongTest" + std::to_string(getpid());
        std::atomic<int> handed{0};
        auto first = quorvel::platform::shell::SingleInstance::acquire(app, {}, [&](auto argv, auto) {
            if (argv == std::vector<std::string>{"second"}) ++handed;
        }, dir, display);
        ASSERT_TRUE(first && first->primary) << (first ? "" : first.error());
        EXPECT_TRUE(fs::exists(dir / (app + ".sock")));

        auto second = quorvel::platform::shell::SingleInstance::acquire(app, {"second"}, [](auto, auto) {}, dir, display);
        ASSERT_TRUE(second) << second.error();
        EXPECT_TRUE(second->handed_over());
        // The handler runs once the launch has its answer.
        for (int i = 0; i < 250 && handed.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(handed.load(), 1);
        first->primary->release();
        EXPECT_FALSE(fs::exists(dir / (app + ".sock")));
    }
}

TEST(SingleInstanceLaunch, RestartStartsTheSameProgramAgain) {
    quorvel::test::XSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    const auto dir = quorvel::test::scratch_dir("restart");
    fs::permissions(dir, fs::perms::owner_all);
    const auto report = dir / "report.txt";
    std::vector<std::string> argv{QUORVEL_SHELL_DEMO, dir.string(), report.string(), "--restart-once"};
    std::vector<char *> args;
    for (auto & a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
    // Same process id (the program replaced itself), started twice, and again the one instance.
    const auto line = "ready " + std::to_string(pid) + "\n";
    ASSERT_TRUE(wait_for(report, line + line)) << read_file(report);
    auto second = quorvel::test::run_program({QUORVEL_SHELL_DEMO, dir.string(), report.string(), "--again"});
    EXPECT_EQ(second.code, 0);
    EXPECT_TRUE(wait_for(report, "reopen 4 --again")) << read_file(report);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

}  // namespace
}  // namespace single_instance_test
