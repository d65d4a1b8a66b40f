/*
 * Adds each recording to the day's and total counters in one JSON file and reads them back for
 * display. update_stats and get_usage_stats both resolve the path, read through
 * read_keeping_bad_file and start a fresh day when the stored date is not today's. An update then
 * adds, writes and emits, in that order; a display read writes only for a new day and emits
 * nothing. The file is the shared state and lock_ guards it: update_stats relies on its caller
 * holding the lock, while get_usage_stats locks for itself and so must not be called with it held.
 */
#include "usage_stats/usage_stats.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "fsutil/file_io.h"
#include "logging/log.h"
#include "logging/peer_text.h"
#include "text/utf8.h"

namespace quorvel::usage_stats {

namespace fs = std::filesystem;

namespace {

const logging::Logger & log() {
    static const logging::Logger l{"quorvel_lib::usage_stats"};
    return l;
}

// Unsigned addition wraps, and a wrapped sum is smaller than either operand, so one comparison
// finds the overflow: (max - 1) + 3 wraps to 1, which is below a, and max is returned.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// Gives stamps such as "20260301T080000Z": no colons or blanks, so the text can be part of a file
// name, and in UTC, so a change of time zone does not disturb their order.
std::string utc_stamp(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

// Renames an unusable statistics file out of the way so that the next write cannot destroy what
// may still be recovered by hand.
std::expected<fs::path, std::string> set_aside(const fs::path & path, std::chrono::system_clock::time_point now) {
    const std::string base = path.string() + ".bad-" + utc_stamp(now);
    fs::path target = base;
    std::error_code ec;
    // Tries base, then base-1, base-2 and so on, because rename would silently replace an earlier
    // set-aside file of the same second. symlink_status does not follow links, so a dangling link
    // also counts as a taken name.
    for (int i = 1; fs::exists(fs::symlink_status(target, ec)); ++i) target = fmt::format("{}-{}", base, i);
    if (std::rename(path.c_str(), target.c_str()) != 0) return std::unexpected(fsutil::errno_text(errno));
    return target;
}

}  // namespace

UsageStatsService::UsageStatsService(UsageStatsDeps deps)
    : resolve_(std::move(deps.resolve)), events_(std::move(deps.events)), lock_(deps.lock), now_(std::move(deps.now)) {}

std::string UsageStatsService::current_date_string() const { return local_date_string(now_()); }

std::expected<UsageStats, std::string> UsageStatsService::read_keeping_bad_file(const fs::path & path) const {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return UsageStats::defaults(current_date_string());

    // Starts as an error so that a failed read, which never reaches the parser, and a failed parse
    // both end in the set-aside branch below.
    std::expected<UsageStats, std::string> parsed = std::unexpected(std::string());
    if (auto text = fsutil::read_utf8_file(path, fsutil::kStateFileMaxBytes); !text) {
        log().warn("[使用统计] 读取配置文件失败: {}, 使用默认值", text.error().description);
    } else if (parsed = parse_usage_stats(*text); !parsed) {
        log().warn("[使用统计] 解析配置文件失败: {}, 使用默认值", logging::peer_text(parsed.error()));
    }
    if (!parsed) {
        auto moved = set_aside(path, now_());
        if (!moved) {
            log().error("[使用统计] 无法移走不可用的统计文件: path={}, error={}", path.string(), moved.error());
            // Returning defaults here would let update_stats write them over the file that is
            // still in place.
            return std::unexpected("保留不可用的统计文件失败: " + moved.error());
        }
        log().warn("[使用统计] 不可用的统计文件已另存: {}", moved->string());
        return UsageStats::defaults(current_date_string());
    }
    // A blank date is taken as today; otherwise the callers' date comparison would see another day
    // and zero the counters stored with it.
    if (text::trim(parsed->today.date).empty()) parsed->today.date = current_date_string();
    return parsed;
}

// Hides a failed move behind the defaults, so its result must not be the basis of a write;
// update_stats uses read_keeping_bad_file for that reason.
UsageStats UsageStatsService::read_from_file(const fs::path & path) const {
    auto r = read_keeping_bad_file(path);
    return r ? std::move(*r) : UsageStats::defaults(current_date_string());
}

std::expected<void, std::string> UsageStatsService::write_to_file(const fs::path & path, const UsageStats & stats) {
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected("创建配置目录失败: " + fsutil::errno_text(ec.value()));
    }
    fs::path tmp = path;
    // "usage_stats.json" becomes "usage_stats.json.tmp" in the same folder, which keeps the final
    // rename within one file system.
    tmp.replace_extension("json.tmp");
    // Serialised before the temporary file is opened, so counters that cannot be written as JSON
    // leave the present file untouched.
    auto bytes = to_file_text(stats);
    if (!bytes) return std::unexpected("序列化统计失败: " + bytes.error());
    auto w = fsutil::write_file_atomic(path, *bytes, tmp);
    if (!w) {
        switch (w.error().step) {
        case fsutil::AtomicStep::CreateTemp: return std::unexpected("创建临时文件失败: " + w.error().error.description);
        case fsutil::AtomicStep::WriteTemp: return std::unexpected("写入临时文件失败: " + w.error().error.description);
        case fsutil::AtomicStep::Rename: return std::unexpected("替换统计文件失败: " + w.error().error.description);
        }
    }
    return {};
}

std::expected<void, std::string> UsageStatsService::update_stats(std::uint32_t words, std::uint32_t chars,
                                                                 std::uint32_t corrections) {
    auto path = resolve_(kStatsFileName);
    if (!path) return std::unexpected(path.error());
    auto read = read_keeping_bad_file(*path);
    if (!read) return std::unexpected(read.error());
    UsageStats stats = std::move(*read);

    // Any difference starts a new day, also when the clock or time zone moves the date back. Only
    // today's counters are replaced; the totals carry on.
    if (const auto today = current_date_string(); stats.today.date != today) stats.today = UsageToday{.date = today};

    // Three words give 3 * 2.2 = 6.6000000000000005 seconds, added alike to the day and the total.
    double seconds = static_cast<double>(words) * kSecondsPerWord;
    if (!std::isfinite(seconds) || !(seconds > 0.0)) seconds = 0.0;
    stats.today.time_saved_sec += seconds;
    stats.totals.time_saved_sec += seconds;
    // At the limit a counter stays at its maximum instead of wrapping round to a small number.
    stats.today.total_chars = saturating_add(stats.today.total_chars, chars);
    stats.totals.total_chars = saturating_add(stats.totals.total_chars, chars);
    stats.today.corrections = saturating_add(stats.today.corrections, corrections);
    stats.totals.corrections = saturating_add(stats.totals.corrections, corrections);

    // Emitted only after the write succeeded, so the windows are not shown an update that the file
    // does not hold.
    if (auto w = write_to_file(*path, stats); !w) return w;
    events_.emit(StatsUpdated{stats});
    return {};
}

std::expected<UsageStats, std::string> UsageStatsService::get_usage_stats() {
    auto path = resolve_(kStatsFileName);
    if (!path) return std::unexpected(path.error());
    // Held until the return, so no update can fall between the read and the new day's write and be
    // lost.
    std::lock_guard guard(lock_);
    // A file that could not be moved aside reads as today's defaults, so nothing is written over it.
    UsageStats stats = read_keeping_bad_file(*path).value_or(UsageStats::defaults(current_date_string()));
    if (const auto today = current_date_string(); stats.today.date != today) {
        stats.today = UsageToday{.date = today};
        if (auto w = write_to_file(*path, stats); !w) return std::unexpected(w.error());
    }
    return stats;
}

// The handler keeps a reference to the service, which must outlive the returned specs.
std::vector<ipc::CommandSpec> usage_stats_commands(UsageStatsService & service) {
    return {ipc::sync_command("get_usage_stats", [&service](const nlohmann::json &) -> ipc::Result {
        auto stats = service.get_usage_stats();
        if (!stats) return std::unexpected(ipc::Failure{stats.error()});
        return stats->to_json();
    })};
}

}  // namespace quorvel::usage_stats
