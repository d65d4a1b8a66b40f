#pragma once
// Usage counters of dictation: each delivered recording adds its characters, its replacement-
// dictionary corrections and the typing time it saved, to the day's and to the total counters kept
// in usage_stats.json, and the new values go to every window as "stats-updated".
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "events/events.h"
#include "ipc/command.h"
#include "paths/path_resolver.h"
#include "usage_stats/usage_stats_model.h"

namespace quorvel::usage_stats {

inline constexpr std::string_view kStatsFileName = "usage_stats.json";
// Seconds of typing credited for each estimated word.
inline constexpr double kSecondsPerWord = 2.2;

struct UsageStatsDeps {
    paths::PathResolver resolve;
    events::Events events;
    // Serialises every read-change-write of the file (the application state's usage-statistics lock).
    std::mutex & lock;
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

class UsageStatsService {
public:
    explicit UsageStatsService(UsageStatsDeps deps);

    // Adds one delivered recording. The caller holds `lock()` for the whole call (the dictation
    // session's background task does); blocking file I/O, so never on an io thread.
    std::expected<void, std::string> update_stats(std::uint32_t words, std::uint32_t chars, std::uint32_t corrections);

    // The counters for display (get_usage_stats). Takes `lock()` itself, since a new day rewrites
    // the file just as an update does.
    std::expected<UsageStats, std::string> get_usage_stats();

    // The statistics in `path`: defaults dated today when there is no file; a file that cannot be
    // read or decoded is logged, moved aside to "<name>.bad-<time>" and read as the defaults.
    UsageStats read_from_file(const std::filesystem::path & path) const;
    // Through "<name>.json.tmp", flushed, then renamed over `path`.
    static std::expected<void, std::string> write_to_file(const std::filesystem::path & path, const UsageStats & stats);

    std::string current_date_string() const;
    std::mutex & lock() { return lock_; }

private:
    // As read_from_file, but fails when an unusable file could not be moved aside, so that nothing
    // overwrites it.
    std::expected<UsageStats, std::string> read_keeping_bad_file(const std::filesystem::path & path) const;

    paths::PathResolver resolve_;
    events::Events events_;
    std::mutex & lock_;
    std::function<std::chrono::system_clock::time_point()> now_;
};

// get_usage_stats.
std::vector<ipc::CommandSpec> usage_stats_commands(UsageStatsService & service);

}  // namespace quorvel::usage_stats
