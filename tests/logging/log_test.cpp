/*
 * Checks the logger by what it leaves on disk: a test points it at a scratch folder with init,
 * writes through a Logger, and searches the text of quorvel.log. The open log belongs to the
 * process rather than to a Logger object, so init and shutdown set the state that every Logger
 * writes through. Records are read back after shutdown, which the fixture repeats after each test
 * so that no log stays open for the next one. Separate tests cover the line format, level
 * filtering, the size cap of the file and of the stdout mirror, what becomes of an earlier run's
 * file, and permissions.
 */
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "logging/log.h"
#include "test_scratch.h"

namespace fs = std::filesystem;
using namespace quorvel::logging;

// Counts how often it is formatted.
struct FormatProbe {
    // The counter belongs to the test; through the pointer, copies of the probe made on the way to
    // the formatter still add to the same number.
    int * count;
};
template <> struct fmt::formatter<FormatProbe> : fmt::formatter<std::string_view> {
    // Parsing of the format spec is inherited from the string_view formatter, so a plain {} works.
    // The method is const and can still count because it writes through the pointer.
    auto format(const FormatProbe & p, fmt::format_context & ctx) const {
        ++*p.count;
        return fmt::formatter<std::string_view>::format("probe", ctx);
    }
};

namespace {

using quorvel::test::scratch_dir;

// Gives an empty string when the file cannot be opened, so a check that some text is absent proves
// something only next to one that finds text.
std::string slurp(const fs::path & p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class LogTest : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too. Tests that have already called shutdown reach it a second
    // time, so shutdown has to accept being called with no log open.
    void TearDown() override { shutdown(); }
};

TEST_F(LogTest, LineFormatTargetThenUpperCaseLevel) {
    auto dir = scratch_dir("format");
    init({.dir = dir, .to_stdout = false});
    Logger log("quorvel_lib::recording");
    log.info("[录音] 开始录音 session_id={}", 7);
    log.warn("w");
    log.error("e");
    shutdown();

    const auto text = slurp(dir / "quorvel.log");
    std::istringstream lines(text);
    std::string line;
    // regex_match has to cover the whole line, so anything before the date or a missing bracket
    // fails. Only three levels are listed because only those are written here.
    const std::regex shape(R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[quorvel_lib::recording\]\[(INFO|WARN|ERROR)\] .*$)");
    std::vector<std::string> got;
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, shape)) << line;
        got.push_back(line);
    }
    // An ASSERT, because the lines below index got[0] to got[2].
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[0].find("[INFO] [录音] 开始录音 session_id=7"), std::string::npos);
    EXPECT_NE(got[1].find("[WARN] w"), std::string::npos);
    EXPECT_NE(got[2].find("[ERROR] e"), std::string::npos);
}

TEST_F(LogTest, DebugAndTraceAreDropped) {
    auto dir = scratch_dir("levels");
    init({.dir = dir, .to_stdout = false});
    Logger log("t");
    log.debug("hidden");
    log.write(Level::Trace, "hidden too");
    log.info("shown");
    shutdown();
    const auto text = slurp(dir / "quorvel.log");
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    EXPECT_NE(text.find("shown"), std::string::npos);
}

TEST_F(LogTest, FilteredRecordsAreNeverFormatted) {
    auto dir = scratch_dir("lazy");
    init({.dir = dir, .to_stdout = false});
    Logger log("t");
    int formatted = 0;
    // Building the probe does not count, only formatting it does. A count of 0 after trace and
    // debug therefore shows that the level is tested before the message is built.
    log.trace("{}", FormatProbe{&formatted});
    log.debug("{}", FormatProbe{&formatted});
    EXPECT_EQ(formatted, 0);
    log.info("{}", FormatProbe{&formatted});
    EXPECT_EQ(formatted, 1);
    EXPECT_FALSE(Logger::enabled(Level::Debug));

    // A second init without a shutdown in between lowers the threshold. The Logger made earlier
    // follows it, and the count goes from 1 to 2.
    init({.dir = dir, .to_stdout = false, .min_level = Level::Trace});
    log.trace("{}", FormatProbe{&formatted});
    EXPECT_EQ(formatted, 2);
    shutdown();
    const auto text = slurp(dir / "quorvel.log");
    EXPECT_NE(text.find("[TRACE] probe"), std::string::npos) << text;
}

TEST_F(LogTest, FileStartsAnewWhenItWouldPassTheLimit) {
    auto dir = scratch_dir("rotate");
    init({.dir = dir, .max_file_bytes = 10'000, .to_stdout = false});
    Logger log("t");
    // 300 records with 90 bytes of payload come to at least 27,000 bytes, so a limit of 10,000
    // makes the file start over more than once.
    const std::string payload(90, 'x');
    for (int i = 0; i < 300; ++i) log.info("{} {}", i, payload);
    shutdown();

    // Only one file is kept and it never passes the limit; the newest record is in it.
    std::vector<fs::path> files(fs::directory_iterator(dir), {});
    ASSERT_EQ(files.size(), 1u);
    EXPECT_LE(fs::file_size(files[0]), 10'000u);
    const auto text = slurp(files[0]);
    // The bracket that closes the level anchors the number: "] 0 x" cannot match inside record 10
    // or 200, as a bare "0 x" would.
    EXPECT_NE(text.find("] 299 x"), std::string::npos);
    EXPECT_EQ(text.find("] 0 x"), std::string::npos);
}

// Standard output that is not a terminal (a session's ~/.xsession-errors, the journal) takes no
// more than the file's cap, ends with one record saying why, and the file goes on.
TEST_F(LogTest, TheStdoutMirrorKeepsToTheFilesCapUnlessATerminal) {
    auto dir = scratch_dir("stdout_cap");
    const auto out_path = dir / "stdout.txt";
    // Text already buffered for the real standard output has to leave before descriptor 1 is
    // pointed at the file, or it would be counted as mirrored log.
    std::fflush(stdout);
    // Keeps the real standard output open under another number so that it can be put back after
    // the run.
    const int saved = ::dup(1);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out, 0);
    ::dup2(out, 1);
    ::close(out);
    init({.dir = dir / "logs", .max_file_bytes = 10'000, .to_stdout = true});
    Logger log("t");
    const std::string payload(90, 'x');
    for (int i = 0; i < 300; ++i) log.info("{} {}", i, payload);
    shutdown();
    // Flushed while descriptor 1 is still the file; after the restore, buffered records would go
    // to the real output and be missing from the capture.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);

    const auto mirrored = slurp(out_path);
    // The extra 200 bytes leave room for the closing warning, which comes on top of the capped
    // records.
    EXPECT_LE(mirrored.size(), 10'000u + 200u);
    EXPECT_NE(mirrored.find("] 0 x"), std::string::npos);
    EXPECT_EQ(mirrored.find("] 299 x"), std::string::npos);
    EXPECT_NE(mirrored.find("[WARN] [日志] 标准输出已达 10000 字节上限，之后的记录只写入日志文件"), std::string::npos) << mirrored.substr(mirrored.size() - 300);
    EXPECT_NE(slurp(dir / "logs" / "quorvel.log").find("] 299 x"), std::string::npos);
}

TEST_F(LogTest, DefaultLimitIsTenMillionBytes) {
    auto dir = scratch_dir("default_limit");
    init({.dir = dir, .to_stdout = false});
    Logger log("t");
    const std::string payload(1000, 'y');
    // ~10.04 MB of records: the file restarts once, just past 10,000,000 bytes.
    for (int i = 0; i < 9800; ++i) log.info("{} {}", i, payload);
    auto size = fs::file_size(dir / "quorvel.log");
    shutdown();
    EXPECT_LT(size, 10'000'000u);
    // The payload alone adds up to 9,800,000 bytes, so a size this small can only come from a
    // restart.
    EXPECT_LT(size, 500'000u) << "file should have started anew";
}

TEST_F(LogTest, OversizedFileFromAnEarlierRunIsNotKept) {
    auto dir = scratch_dir("oversized");
    {
        std::ofstream out(dir / "quorvel.log", std::ios::binary);
        // The leftover is twice the limit used below, and the new record contains no z, so a
        // single z in the result would be old content.
        out << std::string(2'000, 'z');
    }
    init({.dir = dir, .max_file_bytes = 1'000, .to_stdout = false});
    Logger("t").info("fresh");
    shutdown();
    const auto text = slurp(dir / "quorvel.log");
    EXPECT_EQ(text.find('z'), std::string::npos);
    EXPECT_NE(text.find("fresh"), std::string::npos);
}

TEST_F(LogTest, SmallFileFromAnEarlierRunIsAppendedTo) {
    auto dir = scratch_dir("append");
    init({.dir = dir, .to_stdout = false});
    Logger("t").info("first run");
    shutdown();
    init({.dir = dir, .to_stdout = false});
    Logger("t").info("second run");
    shutdown();
    const auto text = slurp(dir / "quorvel.log");
    EXPECT_NE(text.find("first run"), std::string::npos);
    EXPECT_NE(text.find("second run"), std::string::npos);
}

// The log names files, models and the account's address: its folder and file are the user's alone,
// also when an older version left the file readable by everyone.
TEST_F(LogTest, TheLogIsTheUsersAlone) {
    const auto dir = scratch_dir("private") / "logs";
    init({.dir = dir, .to_stdout = false});
    Logger("t").info("one");
    shutdown();
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(dir / "quorvel.log").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // Widens the mode to 0644 between the runs. The second init has to narrow it to 0600 again and
    // still append, which the search for "one" confirms.
    fs::permissions(dir / "quorvel.log", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::replace);
    init({.dir = dir, .to_stdout = false});
    Logger("t").info("two");
    shutdown();
    EXPECT_EQ(fs::status(dir / "quorvel.log").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_NE(slurp(dir / "quorvel.log").find("one"), std::string::npos);
}

}  // namespace
