/*
 * Runs the Linux opener, the write scope and the single-instance hand-over against real child
 * processes, files and Unix sockets in scratch folders. Later launches are played by further
 * `acquire` calls in the same process: one call becomes the primary and listens, the next with the
 * same id passes its arguments to the first call's handler. That handler fills a promise, and the
 * test waits on its future with a time limit, so a lost hand-over fails instead of hanging.
 * Releasing the primary has to come before a later call can become the instance.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "eventually.h"
#include "platform/shell/linux_plugins.h"
#include "platform/shell/single_instance.h"
#include "test_scratch.h"

using namespace quorvel::platform::shell;
namespace fs = std::filesystem;

namespace linux_plugins_test {
namespace {

using quorvel::test::scratch_dir;

// Gives an empty string when the file does not exist, so a caller may poll a log before a child
// process has created it.
std::string read_file(const fs::path & p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Schemes match in any letter case. The refused list holds other schemes, a leading dash that a
// program could take for an option, blanks and newlines inside the address, and a scheme with
// nothing after it.
TEST(Opener, AllowsOnlyItsSchemes) {
    for (const char * url : {"https://example.com/a?b=c", "http://127.0.0.1:8080/", "mailto:a@b.c", "tel:+861234",
                             "HTTPS://EXAMPLE.COM/"})
        EXPECT_TRUE(opener_allows_url(url)) << url;
    for (const char * url : {"file:///etc/passwd", "javascript:alert(1)", "app://localhost/index.html", "ftp://x/",
                             "-https://x", "https://a b", "https://x/\n--help", "", "https:"})
        EXPECT_FALSE(opener_allows_url(url)) << url;
}

TEST(Opener, HandsTheUrlAsOneArgumentToTheProgram) {
    const auto dir = scratch_dir("opener");
    const auto log = dir / "args.txt";
    const auto stub = dir / "opener-stub";
    // The stub logs its argument count, then each argument on a line of its own, so an address
    // split in two would show as a 2 in front. The temporary stream closes at the end of this
    // statement, which leaves the script complete before it is run.
    std::ofstream(stub) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" << log.string() << "'\n";
    fs::permissions(stub, fs::perms::owner_all);
    SpawnOpener opener(std::make_shared<quorvel::platform::system::PosixProcessLauncher>(), stub.string());
    const std::string url = "https://example.com/a b;$(touch pwned)&c=`id`";
    ASSERT_FALSE(opener.open_url(url));  // blanks are refused outright
    ASSERT_TRUE(opener.open_url("https://example.com/x;$(touch%20pwned)&c=`id`"));
    ASSERT_TRUE(opener.open_path(dir));
    EXPECT_FALSE(opener.open_path(dir / "missing"));
    // Two successful opens write two lines each, so four lines mean both children are done. The
    // refused address and the missing path add none.
    auto lines = [&] {
        const auto t = read_file(log);
        return std::count(t.begin(), t.end(), '\n');
    };
    // Waits up to 200 times 10 ms, about two seconds. Running out is not an error here: the
    // searches below then fail and print what did arrive.
    for (int i = 0; i < 200 && lines() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto text = read_file(log);
    // Order between the two children is not fixed; each arrived as exactly one argument.
    EXPECT_NE(text.find("1\nhttps://example.com/x;$(touch%20pwned)&c=`id`\n"), std::string::npos) << text;
    EXPECT_NE(text.find("1\n" + dir.string() + "\n"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists("pwned"));
    // A program that cannot be started has to come back as a failed `open_url`, not as a success
    // whose child dies later.
    EXPECT_FALSE(SpawnOpener(std::make_shared<quorvel::platform::system::PosixProcessLauncher>(), dir / "no-such-program")
                     .open_url("https://x/"));
}

TEST(Opener, UsesTheLauncherWithOneArgument) {
    // The fake records calls and starts nothing, so this test needs no desktop. With no program
    // named, the opener falls back to `xdg-open`.
    auto launcher = std::make_shared<quorvel::platform::system::FakeProcessLauncher>();
    SpawnOpener opener(launcher);
    ASSERT_TRUE(opener.open_url("mailto:a@b.c"));
    ASSERT_EQ(launcher->calls().size(), 1u);
    EXPECT_EQ(launcher->calls()[0].program, "xdg-open");
    EXPECT_EQ(launcher->calls()[0].args, std::vector<std::string>{"mailto:a@b.c"});
    // From here the fake reports this failure, and the opener must put the program's name in front
    // of the launcher's text.
    launcher->failure = "No such file or directory (os error 2)";
    auto r = opener.open_url("https://example.com/");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "启动 xdg-open 失败: No such file or directory (os error 2)");
}

TEST(FileScope, WritesOnlyPickedPaths) {
    const auto dir = scratch_dir("scope");
    fs::create_directories(dir / "picked-dir" / "sub");
    FileScope scope;
    // The flag tells a single file (false) from a folder with everything below it (true);
    // `sub/a.txt` further down relies on the second form.
    scope.allow(dir / "picked.txt", false);
    scope.allow(dir / "picked-dir", true);
    EXPECT_TRUE(scope.write_text_file(dir / "picked.txt", "转写结果"));
    EXPECT_EQ(read_file(dir / "picked.txt"), "转写结果");
    EXPECT_TRUE(scope.write_text_file(dir / "picked-dir" / "sub" / "a.txt", "x"));
    // Near misses: an unpicked sibling, a climb out of the picked folder through `..`, a longer
    // name that starts like the picked file, a relative path, and a folder whose name starts like
    // the picked one. Comparing paths as plain text prefixes would let several of these through.
    for (const auto & p : {dir / "other.txt", dir / "picked-dir" / ".." / "escape.txt", dir / "picked.txt.bak",
                           fs::path("picked.txt"), dir / "picked-dir-2" / "a.txt"}) {
        auto r = scope.write_text_file(p, "no");
        EXPECT_FALSE(r) << p;
        // The error may be read only when there is one, so a wrongly allowed write is reported
        // above without touching it.
        if (!r) {
            EXPECT_TRUE(r.error().starts_with("forbidden path"));
        }
    }
    EXPECT_FALSE(fs::exists(dir / "other.txt"));
    // `picked-dir/../escape.txt` resolves to this place, so the refusal must have come before any
    // file was created.
    EXPECT_FALSE(fs::exists(dir / "escape.txt"));
}

TEST(SingleInstance, SecondLaunchHandsItsArgumentsToTheFirst) {
    const auto dir = scratch_dir("single");
    // Declared before `first` and so destroyed after it, since the handler holds a reference to
    // it. A promise takes one value, so a second hand-over would throw in the handler.
    std::promise<std::pair<std::vector<std::string>, std::string>> got;
    auto first = SingleInstance::acquire("QuorvelUnit", {"quorvel"}, [&](std::vector<std::string> a, std::string cwd) {
        got.set_value({std::move(a), std::move(cwd)});
    }, dir);
    ASSERT_TRUE(first) << first.error();
    ASSERT_FALSE(first->handed_over());
    // Exactly 0600: other users must not be able to connect and pass arguments to the instance.
    EXPECT_EQ(fs::status(first->primary->socket_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    auto second = SingleInstance::acquire("QuorvelUnit", {"quorvel", "--flag", "参数"}, nullptr, dir);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->handed_over());
    // Taking the future after the hand-over is fine, as the promise keeps a value that was set
    // earlier.
    auto fut = got.get_future();
    ASSERT_EQ(fut.wait_for(quorvel::test::kHangLimit), std::future_status::ready);
    auto [argv, cwd] = fut.get();
    EXPECT_EQ(argv, (std::vector<std::string>{"quorvel", "--flag", "参数"}));
    // Both launches run in this process, so the folder handed over is the test's own.
    EXPECT_EQ(cwd, fs::current_path().string());

    // After the first one is gone the next launch becomes the instance.
    first->primary->release();
    auto third = SingleInstance::acquire("QuorvelUnit", {"quorvel"}, nullptr, dir);
    ASSERT_TRUE(third);
    EXPECT_FALSE(third->handed_over());
}

TEST(SingleInstance, AHandOverNestedTooDeepIsDropped) {
    const auto dir = scratch_dir("single-deep");
    std::promise<std::vector<std::string>> got;
    auto first = SingleInstance::acquire("QuorvelDeep", {"quorvel"}, [&](std::vector<std::string> a, std::string) {
        got.set_value(std::move(a));
    }, dir);
    ASSERT_TRUE(first) << first.error();
    // A local client that sends a line nested 200,000 levels deep: the instance drops it and keeps serving.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed struct supplies the
    // terminator.
    std::strncpy(addr.sun_path, first->primary->socket_path().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // 8 bytes of opening, 400,000 brackets and 2 closing bytes make 400,010. A parser that
    // recurses once per level could exhaust the listener's stack on this.
    const std::string line = R"({"argv":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}\n";
    ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    char c;
    EXPECT_EQ(read(fd, &c, 1), 0);  // closed without an acknowledgement
    close(fd);

    auto second = SingleInstance::acquire("QuorvelDeep", {"quorvel", "next"}, nullptr, dir);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->handed_over());
    auto fut = got.get_future();
    ASSERT_EQ(fut.wait_for(quorvel::test::kHangLimit), std::future_status::ready);
    // The promise still being free for this value shows that the handler was not called for the
    // dropped line.
    EXPECT_EQ(fut.get(), (std::vector<std::string>{"quorvel", "next"}));
}

TEST(SingleInstance, SocketLeftByACrashedInstanceIsTakenOver) {
    const auto dir = scratch_dir("single-stale");
    // A bound socket nobody listens on any more, as a killed process leaves it.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Must equal the name `acquire` builds from the id, or the leftover would never be met.
    const auto path = (dir / "QuorvelStale.sock").string();
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // Binding creates the socket file, and closing the descriptor does not remove it. A plain bind
    // to the same path would then fail as already in use.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    close(fd);
    auto r = SingleInstance::acquire("QuorvelStale", {"quorvel"}, nullptr, dir);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->handed_over());
}

TEST(SingleInstance, PrivateTmpFolderMustBeOurs) {
    // Without a runtime folder the socket lives in /tmp/<id>-<uid>; one that others can write is refused.
    const char * saved = std::getenv("XDG_RUNTIME_DIR");
    // Copied first, because the pointer from `getenv` may not survive the change to the
    // environment.
    const std::string keep = saved ? saved : "";
    unsetenv("XDG_RUNTIME_DIR");
    // The process id keeps parallel runs from sharing a folder in `/tmp`.
    const std::string id = "QuorvelTmp" + std::to_string(getpid());
    const fs::path own = "/tmp/" + id + "-" + std::to_string(getuid());
    fs::remove_all(own);
    auto ok = SingleInstance::acquire(id, {"q"}, nullptr);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->primary->socket_path(), own / (id + ".sock"));
    ok->primary->release();
    // Mode 0777 on a folder that was accepted a moment ago, so the permissions alone cause the
    // refusal.
    fs::permissions(own, fs::perms::all);
    auto refused = SingleInstance::acquire(id, {"q"}, nullptr);
    EXPECT_FALSE(refused);
    fs::remove_all(own);
    if (saved) setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
}

}  // namespace
// Two runtime folders, one display: the launch from the other folder still finds the instance and
// hands over; another display gets its own instance.
TEST(SingleInstance, OneInstancePerDisplayWhateverTheRuntimeFolder) {
    const auto a = scratch_dir("single-display-a"), b = scratch_dir("single-display-b"), c = scratch_dir("single-display-c");
    const std::string id = "QuorvelDisplay" + std::to_string(getpid());
    std::promise<std::vector<std::string>> got;
    auto first = SingleInstance::acquire(id, {"quorvel"}, [&](std::vector<std::string> v, std::string) { got.set_value(std::move(v)); },
                                         a, ":7");
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->primary);
    // Folder `b` holds no socket of the first instance, so it can be found through the display
    // alone. `:7` and `unix:7.0` name the same display and must give one key.
    auto second = SingleInstance::acquire(id, {"quorvel", "again"}, nullptr, b, "unix:7.0");
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->handed_over());
    auto fut = got.get_future();
    ASSERT_EQ(fut.wait_for(quorvel::test::kHangLimit), std::future_status::ready);
    EXPECT_EQ(fut.get(), (std::vector<std::string>{"quorvel", "again"}));

    auto other_display = SingleInstance::acquire(id, {"quorvel"}, nullptr, c, ":8");
    ASSERT_TRUE(other_display) << other_display.error();
    EXPECT_TRUE(other_display->primary);

    // Once the first is gone its display is free again.
    first->primary->release();
    // Uses folder `b` with the first launch's display, so a claim left behind by `release` would
    // show up as a hand-over.
    auto next = SingleInstance::acquire(id, {"quorvel"}, nullptr, b, ":7");
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(next->primary);
}

TEST(SingleInstance, DisplayKeys) {
    // The screen number goes and a local host prefix is dropped, so `localhost:12.0` becomes
    // `:12`, while another host stays in the key. Without a colon followed by a number the key is
    // empty.
    const std::pair<const char *, const char *> cases[] = {
        {":0", ":0"}, {":0.1", ":0"}, {"unix:0", ":0"}, {"localhost:12.0", ":12"}, {"host:3", "host:3"},
        {"", ""},     {"0", ""},      {":", ""},        {":x", ""},
    };
    for (const auto & [in, key] : cases) EXPECT_EQ(SingleInstance::display_key(in), key) << in;
}

}  // namespace linux_plugins_test
