// Log export: which lines leave the log (records quoting recognised text never do), the last 1000,
// LF endings, and the refusals that keep the live log from ever being overwritten.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app_logs/app_logs.h"
#include "test_scratch.h"

namespace quorvel::app_logs {
namespace {

namespace fs = std::filesystem;

// A well-formed record header. Only its first 23 bytes decide that; the module and level after
// them are not checked.
const std::string H = "[2026-01-31][13:05:09][quorvel_lib::recording][INFO] ";

// Reads in binary so that CR bytes reach the comparison unchanged. A missing file also gives "",
// so a test that cares must check that the file exists.
std::string slurp(const fs::path & p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
// The temporary stream closes at the end of the statement, so the content is on file before the
// next line runs. Opening it this way truncates what was there.
void spit(const fs::path & p, const std::string & s) { std::ofstream(p, std::ios::binary) << s; }

// Named after the running test, so tests do not share files.
fs::path scratch() {
    const auto * info = ::testing::UnitTest::GetInstance()->current_test_info();
    return quorvel::test::scratch_dir(info->name());
}

TEST(LogExport, RecordHeadersAreRecognisedByTheirFirst23Bytes) {
    // Exactly 23 bytes, the shortest header accepted: 12 for the date pair, 10 for the time pair
    // and 1 for the next opening bracket.
    EXPECT_TRUE(is_record_header("[2026-01-31][13:05:09]["));
    EXPECT_TRUE(is_record_header(H + "x"));
    EXPECT_FALSE(is_record_header("[2026-01-31][13:05:09]"));   // 22 bytes
    EXPECT_FALSE(is_record_header("[2026-01-31 13:05:09][q] x"));  // date and time in one pair
    EXPECT_FALSE(is_record_header("[2026-0a-31][13:05:09][q] x"));
    EXPECT_FALSE(is_record_header("[２026-01-31][13:05:09][q] x"));  // not an ASCII digit
    // The check is anchored at the first byte; one leading blank shifts every position.
    EXPECT_FALSE(is_record_header(" [2026-01-31][13:05:09][q] x"));
}

// Dropping starts at a line that contains a marker and goes on until a header line without one.
// Lines of the same record ahead of the marker are kept.
TEST(LogExport, RecordsWithRecognisedTextAreDroppedWithTheirContinuationLines) {
    struct Case {
        const char * what;
        std::string in, out;
    };
    // A damaged header cannot end a drop, so in doubt lines are lost instead of recognised text
    // being exported. That is why the case with a letter in the date gives an empty result. Each
    // retained line ends in LF, even if the input's last line had no break.
    const Case cases[] = {
        {"empty", "", ""},
        {"plain lines keep their order", H + "a\n" + H + "b\n", H + "a\n" + H + "b\n"},
        {"last line without a break", H + "a\n" + H + "b", H + "a\n" + H + "b\n"},
        {"header with a marker and its continuation", H + "a\n" + H + "转录结果: 你好\n世界\n第二行\n" + H + "b\n",
         H + "a\n" + H + "b\n"},
        {"every marker", H + "转录完成: x\n" + H + "ASR转录完成（无标点）: x\n" + H + "ASR转录完成(无标点): x\n" + H +
                             "标点添加完成: x\n" + H + "keep\n",
         H + "keep\n"},
        {"marker without its colon is no marker", H + "转录结果 x\n", H + "转录结果 x\n"},
        {"marker on a continuation line drops from there", H + "多行\n前一行\n转录完成: 秘密\n后一行\n" + H + "b\n",
         H + "多行\n前一行\n" + H + "b\n"},
        {"a blank instead of ][ is no header, so it is dropped", H + "转录结果: x\n[2026-01-31 13:05:09][q] y\n" + H + "z\n",
         H + "z\n"},
        {"a letter in the date is no header", H + "转录结果: x\n[2026-01-3x][13:05:09][q] y\n", ""},
        {"blank lines outside dropped records stay", H + "a\n\n" + H + "b\n", H + "a\n\n" + H + "b\n"},
        {"CRLF becomes LF", H + "a\r\n" + H + "b\r\n", H + "a\n" + H + "b\n"},
        {"a lone CR stays", H + "a\rb\n", H + "a\rb\n"},
        {"invalid UTF-8 becomes U+FFFD", H + "\xff\xfe ok\n", H + "\xEF\xBF\xBD\xEF\xBF\xBD ok\n"},
    };
    for (const auto & c : cases) EXPECT_EQ(filter_recent_lines(c.in), c.out) << c.what;
}

TEST(LogExport, KeepsTheLast1000RetainedLines) {
    std::string in, want;
    for (int i = 0; i < 1500; ++i) {
        const auto line = H + "line " + std::to_string(i);
        in += line + "\n";
        // Of 1500 lines the last 1000 remain, which are numbers 500 to 1499.
        if (i >= 500) want += line + "\n";
    }
    EXPECT_EQ(filter_recent_lines(in), want);
    // The limit counts retained lines: dropped records do not use places in it.
    std::string with_drops = in + H + "转录结果: x\n续行\n";
    EXPECT_EQ(filter_recent_lines(with_drops), want);
}

TEST(LogExport, WritesTheFilteredLogToTheChosenPath) {
    const auto dir = scratch();
    const auto log = dir / "Quorvel.log";
    spit(log, H + "a\r\n" + H + "转录结果: 秘密\n" + H + "b\n");
    const auto before = slurp(log);
    // The path is used exactly as given, spaces included.
    const std::string out = (dir / " spaced.log ").string();
    // Trimming the name would write to a different file, and the read below would find nothing.
    ASSERT_TRUE(export_recent_logs(out, log));
    EXPECT_EQ(slurp(out), H + "a\n" + H + "b\n");
    // Replaces a destination's whole content.
    spit(dir / "old.log", std::string(5000, 'x'));
    // The old content is 5000 bytes, far longer than the export, so a write that did not truncate
    // would leave a tail of x's.
    ASSERT_TRUE(export_recent_logs((dir / "old.log").string(), log));
    EXPECT_EQ(slurp(dir / "old.log"), H + "a\n" + H + "b\n");
    // An empty log gives an empty file.
    spit(log, "");
    ASSERT_TRUE(export_recent_logs((dir / "empty.log").string(), log));
    // Checked separately because an empty log must still produce a file, not skip the write.
    EXPECT_TRUE(fs::exists(dir / "empty.log"));
    EXPECT_EQ(fs::file_size(dir / "empty.log"), 0u);
    spit(log, before);
    EXPECT_EQ(slurp(log), before);
}

TEST(LogExport, RefusalsLeaveTheLogAndTheDestinationAlone) {
    const auto dir = scratch();
    const auto log = dir / "logs" / "Quorvel.log";
    fs::create_directories(log.parent_path());
    spit(log, H + "keep me\n");
    // Gives the live log a second name, so comparing path texts is not enough to recognise it.
    fs::create_symlink(log, dir / "link.log");
    const auto cwd = fs::current_path();
    // Lets the relative case resolve to the live log. The current directory belongs to the whole
    // process, so it is put back after the loop.
    fs::current_path(dir);
    struct Case {
        const char * what;
        std::string path;
        // Finding the log can itself fail, and the reason is then appended to the message, as in
        // "获取日志目录失败: no home".
        std::expected<fs::path, std::string> log_file;
        std::string error;
    };
    const Case cases[] = {
        {"empty", "", log, "导出路径不能为空"},
        {"spaces only", "  \t ", log, "导出路径不能为空"},
        {"no log directory", (dir / "x.log").string(), std::unexpected(std::string("no home")), "获取日志目录失败: no home"},
        {"no log file", (dir / "x.log").string(), dir / "missing.log", "未找到应用日志文件"},
        {"the log file itself", log.string(), log, "导出路径不能覆盖当前日志文件"},
        {"with extra separators", (dir / "logs" / "").string() + "/./Quorvel.log", log, "导出路径不能覆盖当前日志文件"},
        {"through a link", (dir / "link.log").string(), log, "导出路径不能覆盖当前日志文件"},
        {"relative", "logs/../logs/Quorvel.log", log, "导出路径不能覆盖当前日志文件"},
        {"missing parent directory", (dir / "no" / "such" / "x.log").string(), log, "写入日志文件失败: "},
    };
    for (const auto & c : cases) {
        auto r = export_recent_logs(c.path, c.log_file);
        ASSERT_FALSE(r) << c.what;
        // Only the start is compared, because the last case's message goes on after the colon with
        // a reason that the table does not fix.
        EXPECT_TRUE(r.error().starts_with(c.error)) << c.what << ": " << r.error();
        // Checked after every case, so a refusal that came only after the log was truncated would
        // be caught.
        EXPECT_EQ(slurp(log), H + "keep me\n") << c.what;
    }
    fs::current_path(cwd);
    // Two cases name this destination and fail for want of a log; neither may leave an empty file
    // behind.
    EXPECT_FALSE(fs::exists(dir / "x.log"));
}

TEST(LogExport, CommandAnswersThePathAsGiven) {
    const auto dir = scratch();
    spit(dir / "Quorvel.log", H + "a\n");
    // The command gets a function that finds the log, so the test can point it at its own file.
    // `dir` is captured by value, so the function does not depend on this local.
    auto specs = app_logs_command_specs([dir] { return std::expected<fs::path, std::string>(dir / "Quorvel.log"); });
    ASSERT_EQ(specs.size(), 1u);
    EXPECT_EQ(specs[0].name, "export_recent_logs");
    EXPECT_EQ(specs[0].mode, ipc::Mode::Sync);
    const auto out = (dir / "out.log").string();
    auto r = specs[0].handler({{"outputPath", out}});
    ASSERT_TRUE(r);
    // The answer is the path as a JSON string, unchanged.
    EXPECT_EQ(*r, nlohmann::json(out));
    auto bad = specs[0].handler({{"outputPath", ""}});
    ASSERT_FALSE(bad);
    // A refused export comes back as plain text, not as a CommandError; std::get throws if the
    // error holds the other form.
    EXPECT_EQ(std::get<std::string>(bad.error()), "导出路径不能为空");
}

}  // namespace
}  // namespace quorvel::app_logs
