#pragma once
// The usage counters: per local day and in total, as stored in usage_stats.json and sent with
// "stats-updated".
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "events/event_names.h"

namespace quorvel::usage_stats {

struct UsageTotals {
    double time_saved_sec = 0.0;
    std::uint64_t total_chars = 0;
    std::uint64_t corrections = 0;

    bool operator==(const UsageTotals &) const = default;
};

struct UsageToday {
    std::string date;  // local date, "%Y-%m-%d"
    double time_saved_sec = 0.0;
    std::uint64_t total_chars = 0;
    std::uint64_t corrections = 0;

    bool operator==(const UsageToday &) const = default;
};

struct UsageStats {
    UsageToday today;
    UsageTotals totals;

    // Every counter zero, dated `date`.
    static UsageStats defaults(std::string date);
    // {"totals": {...}, "today": {...}}: the file's content and the answer of get_usage_stats.
    nlohmann::ordered_json to_json() const;

    bool operator==(const UsageStats &) const = default;
};

// The local date of `t` in the process's time zone, "%Y-%m-%d".
std::string local_date_string(std::chrono::system_clock::time_point t);

// Pretty-printed with two blanks, no final line break; seconds in their shortest round-trip form
// (6.6000000000000005, 2.0). Fails with the serialiser's text.
std::expected<std::string, std::string> to_file_text(const UsageStats & stats);

// Strict read of the file's text: "totals" and "today" (with "date") required, absent counters 0,
// unknown members skipped, repeated members and negative or fractional counters refused. The error
// is the reader's text.
std::expected<UsageStats, std::string> parse_usage_stats(std::string_view text);

// Sent to every window after each update.
struct StatsUpdated {
    static constexpr const char * kName = events::names::kStatsUpdated;
    UsageStats stats;
    nlohmann::ordered_json to_json() const;
};

}  // namespace quorvel::usage_stats
