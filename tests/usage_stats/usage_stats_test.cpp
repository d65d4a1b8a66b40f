// Usage counters: the file's exact bytes, the float sums, saturation, the local day change under an
// injected clock and time zone, unusable files kept aside, and concurrent updates.
#include <gtest/gtest.h>

#include <chrono>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <thread>

#include "../app/test_support.h"
#include "paths/data_dir.h"
#include "usage_stats/usage_stats.h"

namespace quorvel::usage_stats {
namespace {

using namespace quorvel::app::testing;
using nlohmann::json;
using std::chrono::sys_days;

// 2025-03-06 16:30 UTC: already 2025-03-07 where clocks run eight hours ahead.
constexpr auto kEvening = sys_days{std::chrono::year{2025} / 3 / 6} + std::chrono::hours{16} + std::chrono::minutes{30};

// Sets the process-wide TZ for one scope and puts the earlier state back at its end. The C library
// picks up a changed TZ reliably only after tzset, so both ends call it. In POSIX notation the
// sign counts westward, so "CST-8" is eight hours ahead of UTC.
class TimeZone {
public:
    explicit TimeZone(const char * tz) {
        // The value is copied before setenv runs, because the pointer from getenv may no longer be
        // valid once the variable changes.
        if (const char * old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~TimeZone() {
        if (old_) ::setenv("TZ", old_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty when TZ was not set at all, so that the destructor unsets it instead of leaving an
    // empty string, which can mean something else to the C library.
    std::optional<std::string> old_;
};

// One service on its own data directory, with recorded events, captured logs and a fixed clock.
// Member order matters: svc holds callbacks that reach data and now through this, and it is given
// lock and sink, so it is declared last, built after them and destroyed before them.
struct Fixture {
    fs::path dir = test_dir();
    LogCapture logs{dir};
    std::mutex lock;
    std::shared_ptr<events::RecordingSink> sink = std::make_shared<events::RecordingSink>();
    std::chrono::system_clock::time_point now = kEvening;
    paths::DataDir data{dir / "data"};
    UsageStatsService svc{{.resolve = [this](std::string_view f) { return data.resolve(f); },
                           .events = events::Events(sink),
                           .lock = lock,
                           .now = [this] { return now; }}};

    fs::path file() const { return dir / "data" / "usage_stats.json"; }
    // Takes the lock on the caller's behalf, since update_stats expects it to be held already.
    // Calling this with f.lock held would lock the same std::mutex twice; tests that hold it call
    // svc.update_stats directly. A failed ASSERT_TRUE returns only from this helper, so the test
    // itself carries on.
    void update(std::uint32_t words, std::uint32_t chars, std::uint32_t corrections) {
        std::lock_guard g(lock);
        auto r = svc.update_stats(words, chars, corrections);
        ASSERT_TRUE(r) << r.error();
    }
    auto events() const { return sink->payloads("stats-updated"); }
};

// Builds a compact statistics file. The arguments are pasted in as raw JSON, and today is a tail
// that must be empty or begin with a comma: "2025-01-02", "{}" and ,"total_chars":3 give
// {"totals":{},"today":{"date":"2025-01-02","total_chars":3}}.
std::string file_text(const char * date, const char * totals, const char * today) {
    return std::string(R"({"totals":)") + totals + R"(,"today":{"date":")" + date + "\"" + today + "}}";
}

TEST(UsageStats, FirstUpdatesWriteExactBytesAndFloatSums) {
    TimeZone tz("CST-8");
    Fixture f;
    f.update(2, 7, 0);  // 7 characters: 2 words
    // The whole text is compared, so indentation, member order, number spelling and the absence of
    // a final newline are all fixed. The time is 2 words at 2.2 seconds each, and the date is the
    // 7th because 16:30 UTC plus eight hours is 00:30 the next day.
    EXPECT_EQ(slurp(f.file()), R"({
  "totals": {
    "time_saved_sec": 4.4,
    "total_chars": 7,
    "corrections": 0
  },
  "today": {
    "date": "2025-03-07",
    "time_saved_sec": 4.4,
    "total_chars": 7,
    "corrections": 0
  }
})");
    ASSERT_EQ(f.events().size(), 1u);
    using Payload = events::RecordingSink::Record;
    EXPECT_EQ(f.events()[0], decltype(Payload::payload)::parse(
                                 R"({"today_sec":4.4,"total_sec":4.4,"today_chars":7,"total_chars":7,"today_corrections":0,"total_corrections":0})"));
    // Comparing the dumped text also pins member order and number formatting, and shows that the
    // payload can be rebuilt from the file alone.
    EXPECT_EQ(StatsUpdated{f.svc.read_from_file(f.file())}.to_json().dump(),
              R"({"today_sec":4.4,"total_sec":4.4,"today_chars":7,"total_chars":7,"today_corrections":0,"total_corrections":0})");

    f.update(1, 4, 0);
    const auto text = slurp(f.file());
    // In binary doubles 4.4 + 2.2 is 6.6000000000000005, not 6.6. The sum must come out unrounded,
    // both here and in the event.
    EXPECT_NE(text.find(R"("time_saved_sec": 6.6000000000000005,)"), std::string::npos) << text;
    EXPECT_EQ(f.events()[1]["today_sec"].dump(), "6.6000000000000005");
    EXPECT_EQ(f.events()[1]["total_sec"].dump(), "6.6000000000000005");

    // 3 characters are no word: characters but no time; corrections count on both sides.
    f.update(0, 3, 2);
    auto s = f.svc.read_from_file(f.file());
    // 7 + 4 + 3 characters over the three updates.
    EXPECT_EQ(s.totals.total_chars, 14u);
    EXPECT_EQ(s.today.corrections, 2u);
    EXPECT_EQ(s.totals.corrections, 2u);
    // Exact equality works because the expected value adds the same doubles in the same order, and
    // the third update had no words to add.
    EXPECT_EQ(s.totals.time_saved_sec, 4.4 + 2.2);
    EXPECT_FALSE(fs::exists(f.dir / "data" / "usage_stats.json.tmp"));
}

TEST(UsageStats, WholeSecondsKeepADecimalPoint) {
    Fixture f;
    f.update(0, 1, 0);
    EXPECT_NE(slurp(f.file()).find(R"("time_saved_sec": 0.0,)"), std::string::npos);
    auto s = UsageStats::defaults("2025-01-01");
    s.totals.time_saved_sec = 2.0;
    EXPECT_NE(to_file_text(s)->find(R"("time_saved_sec": 2.0,)"), std::string::npos);
}

TEST(UsageStats, CountersSaturate) {
    Fixture f;
    const auto max = std::numeric_limits<std::uint64_t>::max();
    // The file carries the service's own current date, so the update counts as the same day and
    // does not reset today's counters. Unsigned addition would otherwise wrap:
    // 18446744073709551610 + 10 would become 4, and 18446744073709551614 + 5 would become 3.
    spit(f.file(), file_text(f.svc.current_date_string().c_str(),
                             R"({"total_chars":18446744073709551615,"corrections":18446744073709551614})",
                             R"(,"total_chars":18446744073709551610)"));
    f.update(1, 10, 5);
    auto s = f.svc.read_from_file(f.file());
    EXPECT_EQ(s.totals.total_chars, max);
    EXPECT_EQ(s.totals.corrections, max);
    EXPECT_EQ(s.today.total_chars, max);
    // The file has no corrections under today, so that counter starts at zero and takes the plain
    // sum.
    EXPECT_EQ(s.today.corrections, 5u);
    EXPECT_EQ(f.events().back()["total_chars"].get<std::uint64_t>(), max);
}

TEST(UsageStats, LocalDateDecidesTheDay) {
    {
        TimeZone tz("CST-8");
        EXPECT_EQ(local_date_string(kEvening), "2025-03-07");
    }
    {
        TimeZone tz("UTC0");
        EXPECT_EQ(local_date_string(kEvening), "2025-03-06");
    }
    // Stays in force for the rest of the test. The two zones above sit in their own blocks so that
    // each is undone before the next is set.
    TimeZone tz("CST-8");
    const std::string yesterday = file_text("2025-03-06", R"({"time_saved_sec":10.5,"total_chars":100,"corrections":4})",
                                            R"(,"time_saved_sec":2.2,"total_chars":9,"corrections":1)");

    {
    // The first update of the new day keeps only its own counts under the new date.
    Fixture a;
    spit(a.file(), yesterday);
    a.update(2, 7, 1);
    auto s = a.svc.read_from_file(a.file());
    EXPECT_EQ(s.today.date, "2025-03-07");
    EXPECT_EQ(s.today.total_chars, 7u);
    EXPECT_EQ(s.today.corrections, 1u);
    EXPECT_EQ(s.today.time_saved_sec, 2 * 2.2);
    EXPECT_EQ(s.totals.total_chars, 107u);
    // The old total survives the day change and the gain is added in one step; adding 2.2 twice
    // might round differently.
    EXPECT_EQ(s.totals.time_saved_sec, 10.5 + 2 * 2.2);
    }
    {
    // A read for display comes first: it writes the new day with zero counters, totals untouched...
    Fixture b;
    spit(b.file(), yesterday);
    auto shown = b.svc.get_usage_stats();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->to_json().dump(),
              R"({"totals":{"time_saved_sec":10.5,"total_chars":100,"corrections":4},)"
              R"("today":{"date":"2025-03-07","time_saved_sec":0.0,"total_chars":0,"corrections":0}})");
    // The read for display has stored exactly what it returned, in the indented layout.
    EXPECT_EQ(slurp(b.file()), shown->to_json().dump(2));
    // ...and on the same day it leaves the file as it is, layout included.
    const std::string same_day = file_text("2025-03-07", "{}", "");
    spit(b.file(), same_day);
    ASSERT_TRUE(b.svc.get_usage_stats());
    EXPECT_EQ(slurp(b.file()), same_day);
    EXPECT_TRUE(b.events().empty());
    }
    // Without a file the read for display creates nothing.
    Fixture c;
    auto fresh = c.svc.get_usage_stats();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(*fresh, UsageStats::defaults("2025-03-07"));
    EXPECT_FALSE(fs::exists(c.file()));
}

TEST(UsageStats, LenientReads) {
    struct Case {
        const char * what;
        std::string text;
        UsageStats expect;
    };
    // Asks a short-lived fixture for the date the service will use, so the expectation holds in
    // whatever time zone the test runs. Later fixtures start from the same fixed instant.
    const auto today = [] {
        Fixture probe;
        return probe.svc.current_date_string();
    }();
    UsageStats blank_date = UsageStats::defaults(today);
    blank_date.today.total_chars = 5;
    const Case cases[] = {
        {"today without seconds, empty totals", file_text("2025-01-02", "{}", R"(,"total_chars":3)"),
         [] {
             auto s = UsageStats::defaults("2025-01-02");
             s.today.total_chars = 3;
             return s;
         }()},
        {"blank date becomes today, counters kept", file_text(" \\t", "{}", R"(,"total_chars":5)"), blank_date},
        {"unknown members skipped", R"({"v":2,"totals":{"x":[1]},"today":{"date":"2025-01-02","y":null}})",
         UsageStats::defaults("2025-01-02")},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        spit(f.file(), c.text);
        EXPECT_EQ(f.svc.read_from_file(f.file()), c.expect);
        // Gaps and unknown members do not make a file unusable, so nothing is moved aside.
        EXPECT_TRUE(backups_of(f.file()).empty());
    }
}

TEST(UsageStats, UnusableFileIsKeptAsideNotOverwritten) {
    struct Case {
        const char * what;
        std::string text;
        const char * log;  // expected in the Warn line
    };
    // Most cases are refused while parsing and must name the offending member in the log. The
    // invalid UTF-8 is refused earlier, as a read failure with its own message.
    const Case cases[] = {
        {"not JSON", "{\"totals\":", "[使用统计] 解析配置文件失败: "},
        {"no totals", R"({"today":{"date":"2025-01-01"}})", "missing field `totals`"},
        {"negative counter", file_text("2025-01-01", R"({"total_chars":-1})", ""), "total_chars"},
        {"fractional counter", file_text("2025-01-01", R"({"corrections":1.5})", ""), "corrections"},
        {"seconds as text", file_text("2025-01-01", R"({"time_saved_sec":"3"})", ""), "time_saved_sec"},
        {"date not a string", R"({"totals":{},"today":{"date":7}})", "date"},
        {"repeated member", R"({"totals":{},"totals":{},"today":{"date":"2025-01-01"}})", "duplicate field `totals`"},
        {"not UTF-8", std::string("{\"totals\":{},\"today\":{\"date\":\"\xff\"}}"), "[使用统计] 读取配置文件失败: "},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        spit(f.file(), c.text);
        // The update is what triggers the read, and with it the move aside, before the new counts
        // are written.
        f.update(2, 7, 0);
        const auto kept = backups_of(f.file());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(slurp(kept[0]), c.text);
        // The update starts from zero.
        EXPECT_EQ(f.svc.read_from_file(f.file()).totals.total_chars, 7u);
        const auto log = f.logs.text();
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        EXPECT_NE(log.find(", 使用默认值"), std::string::npos);
        // The warning must name the backup, so that a user can find the old numbers.
        EXPECT_NE(log.find(kept[0].filename().string()), std::string::npos) << log;
    }
}

// A statistics file of a gigabyte is not read whole: it is moved aside like any unusable file and
// counting starts afresh, at once.
TEST(UsageStats, AGigabyteFileIsMovedAsideAtOnce) {
    Fixture f;
    // An ofstream does not create missing directories, and no update has run yet to create this
    // one.
    fs::create_directories(f.file().parent_path());
    std::ofstream(f.file()).close();
    // Only the length is set, with no data written; file systems with sparse files store next to
    // nothing. At 1073741824 bytes it is 128 times the 8388608-byte limit.
    fs::resize_file(f.file(), 1ull << 30);
    const auto started = std::chrono::steady_clock::now();
    f.update(2, 7, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_EQ(f.svc.read_from_file(f.file()).totals.total_chars, 7u);
    ASSERT_EQ(backups_of(f.file()).size(), 1u);
    EXPECT_NE(f.logs.text().find("[使用统计] 读取配置文件失败: file is larger than 8388608 bytes"), std::string::npos) << f.logs.text();
}

TEST(UsageStats, FileThatCannotBeMovedAsideFailsTheUpdate) {
    Fixture f;
    spit(f.file(), "garbage");
    const auto read_only = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                           fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
    {
        // A directory nobody may write to: the file can be read but not renamed.
        fs::permissions(f.file(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        // Renaming needs write permission on the directory, not on the file, so this is what
        // blocks the move. Search and read stay allowed, so the file can still be opened.
        fs::permissions(f.dir / "data", read_only);
        Unprivileged drop;
        std::lock_guard g(f.lock);
        auto r = f.svc.update_stats(1, 1, 1);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("保留不可用的统计文件失败: ")) << r.error();
    }
    // Runs after the block has ended, so the lock and the guard are already released. Write
    // permission is needed again before the directory can be cleared.
    fs::permissions(f.dir / "data", fs::perms::owner_all);
    // When the old file cannot be kept, the update gives up before writing: the content stays and
    // no event goes out.
    EXPECT_EQ(slurp(f.file()), "garbage");
    EXPECT_TRUE(f.events().empty());
}

TEST(UsageStats, WriteFailuresAndLeftoverTemporaryFile) {
    Fixture f;
    // A leftover temporary file is truncated, reused and renamed into place.
    spit(f.dir / "data" / "usage_stats.json.tmp", std::string(4096, 'x'));
    f.update(1, 1, 0);
    EXPECT_FALSE(fs::exists(f.dir / "data" / "usage_stats.json.tmp"));
    EXPECT_EQ(f.svc.read_from_file(f.file()).totals.total_chars, 1u);

    // /dev/null is not a directory, so creating a directory below it fails even for root.
    auto bad_dir = UsageStatsService::write_to_file("/dev/null/sub/usage_stats.json", UsageStats::defaults("2025-01-01"));
    ASSERT_FALSE(bad_dir);
    EXPECT_TRUE(bad_dir.error().starts_with("创建配置目录失败: ")) << bad_dir.error();

    // The temporary file's place is taken by a directory: nothing written, no event.
    fs::create_directories(f.dir / "data" / "usage_stats.json.tmp");
    // Locked by hand because this update is expected to fail, whereas f.update asserts success.
    // The lock stays held until the end of the test.
    std::lock_guard g(f.lock);
    auto r = f.svc.update_stats(1, 1, 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("创建临时文件失败: ")) << r.error();
    // The one event comes from the successful update at the top.
    EXPECT_EQ(f.events().size(), 1u);

    // A separate mutex is needed because f.lock is still held here and get_usage_stats locks the
    // mutex its service was given.
    std::mutex other;
    UsageStatsService unresolvable{{.resolve = [](std::string_view) -> std::expected<fs::path, std::string> {
                                        return std::unexpected(std::string("获取应用数据目录失败: none"));
                                    },
                                    .events = events::Events(f.sink),
                                    .lock = other}};
    // The resolver's error reaches the caller word for word, from both entry points.
    EXPECT_EQ(unresolvable.update_stats(1, 1, 1).error(), "获取应用数据目录失败: none");
    EXPECT_EQ(unresolvable.get_usage_stats().error(), "获取应用数据目录失败: none");
}

TEST(UsageStats, ConcurrentUpdatesAddUpInOrder) {
    Fixture f;
    constexpr int kThreads = 16, kEach = 50;
    {
        // The jthreads join when this block ends, also when an assertion leaves it early, so
        // everything below sees all 800 updates finished.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < kEach; ++i) f.update(1, 3, 1);
            });
        // Reads for display interleave with the updates and take the same lock.
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(f.svc.get_usage_stats());
    }
    const auto s = f.svc.read_from_file(f.file());
    double seconds = 0.0;
    // Adds 2.2 step by step, since 800 rounded additions need not equal 800 * 2.2. All steps are
    // equal, so the order in which threads ran does not affect the sum.
    for (int i = 0; i < kThreads * kEach; ++i) seconds += 2.2;
    EXPECT_EQ(s.totals.total_chars, 3u * kThreads * kEach);
    EXPECT_EQ(s.totals.corrections, 1u * kThreads * kEach);
    EXPECT_EQ(s.totals.time_saved_sec, seconds);
    EXPECT_EQ(s.today.total_chars, s.totals.total_chars);

    const auto events = f.events();
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kThreads * kEach));
    // Event i must carry 3 * (i + 1) characters: 3, 6, up to 2400. This holds only if each event
    // is sent before the lock is released; otherwise a later update could overtake it.
    for (std::size_t i = 0; i < events.size(); ++i)
        ASSERT_EQ(events[i]["total_chars"].get<std::uint64_t>(), 3u * (i + 1)) << "event " << i;
    // No read ever met a half-written file, which would have been moved aside as unusable.
    EXPECT_TRUE(backups_of(f.file()).empty());
}

}  // namespace
}  // namespace quorvel::usage_stats
