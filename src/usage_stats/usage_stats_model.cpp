/*
 * Converts the counters between memory, the statistics file and the event sent to the windows.
 * Writing goes through UsageStats::to_json, whose nested layout parse_usage_stats reads back;
 * StatsUpdated::to_json builds a separate, flat layout. Parsing uses one FieldReader for the top
 * level and one for each nested object: problems are recorded in the readers, a nested failure is
 * passed up, and the result is returned only if the top reader is still ok.
 */
#include "usage_stats/usage_stats_model.h"

#include <ctime>

#include <fmt/format.h>

#include "json/strict_json.h"

namespace quorvel::usage_stats {

using nlohmann::json;
using nlohmann::ordered_json;

UsageStats UsageStats::defaults(std::string date) {
    UsageStats s;
    s.today.date = std::move(date);
    return s;
}

// ordered_json keeps insertion order, so "totals" is written before "today"; plain nlohmann json
// would sort the keys. A key renamed here must be renamed in parse_usage_stats too.
ordered_json UsageStats::to_json() const {
    ordered_json totals_j = ordered_json::object();
    totals_j["time_saved_sec"] = totals.time_saved_sec;
    totals_j["total_chars"] = totals.total_chars;
    totals_j["corrections"] = totals.corrections;
    ordered_json today_j = ordered_json::object();
    today_j["date"] = today.date;
    today_j["time_saved_sec"] = today.time_saved_sec;
    today_j["total_chars"] = today.total_chars;
    today_j["corrections"] = today.corrections;
    ordered_json j = ordered_json::object();
    j["totals"] = std::move(totals_j);
    j["today"] = std::move(today_j);
    return j;
}

ordered_json StatsUpdated::to_json() const {
    ordered_json j = ordered_json::object();
    j["today_sec"] = stats.today.time_saved_sec;
    j["total_sec"] = stats.totals.time_saved_sec;
    j["today_chars"] = stats.today.total_chars;
    j["total_chars"] = stats.totals.total_chars;
    j["today_corrections"] = stats.today.corrections;
    j["total_corrections"] = stats.totals.corrections;
    return j;
}

// The service compares this text to detect a new day, so the format must match the dates already
// stored: another format would make each stored day look like an old one.
std::string local_date_string(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

std::expected<std::string, std::string> to_file_text(const UsageStats & stats) {
    try {
        // nlohmann writes doubles in their shortest round-trip form and keeps ".0" on whole values.
        return stats.to_json().dump(2);
    } catch (const json::exception & e) {
        // dump throws on strings that are not valid UTF-8, and the date is the one string here.
        return std::unexpected(std::string(e.what()));
    }
}

namespace {

// An absent key leaves `out` at its initial value. Whole numbers are accepted as well, so 2 and
// 2.0 both read as 2.0.
void read_seconds(FieldReader & r, std::string_view key, double & out) {
    const auto * v = r.field(key);
    if (!v) return;
    if (!v->is_number()) return r.fail(fmt::format("invalid type: {}, expected f64 (field `{}`)", describe_json(*v), key));
    out = v->get<double>();
}

void read_counters(FieldReader & r, double & seconds, std::uint64_t & chars, std::uint64_t & corrections) {
    read_seconds(r, "time_saved_sec", seconds);
    r.unsigned64("total_chars", chars);
    r.unsigned64("corrections", corrections);
}

}  // namespace

std::expected<UsageStats, std::string> parse_usage_stats(std::string_view text) {
    auto parsed = parse_strict(text);
    if (!parsed) return std::unexpected(parsed.error());
    // A reference into `parsed`, shared by the three readers, so `parsed` must stay alive until
    // the last of them is done.
    const auto & dups = parsed->duplicate_keys;
    FieldReader top(parsed->value, "UsageStats", "", dups);
    top.require("totals");
    top.require("today");
    UsageStats out;
    // require has already recorded a missing member; field then gives null and the nested read is
    // skipped.
    if (const auto * t = top.field("totals")) {
        FieldReader r(*t, "UsageTotals", "/totals", dups);
        read_counters(r, out.totals.time_saved_sec, out.totals.total_chars, out.totals.corrections);
        if (!r.ok()) top.fail(r.error());
    }
    if (const auto * d = top.field("today")) {
        FieldReader r(*d, "UsageToday", "/today", dups);
        // The date alone is required, so {"totals": {}, "today": {"date": "2026-03-01"}} is
        // accepted with zero counters.
        r.require("date");
        r.string("date", out.today.date);
        read_counters(r, out.today.time_saved_sec, out.today.total_chars, out.today.corrections);
        if (!r.ok()) top.fail(r.error());
    }
    if (!top.ok()) return std::unexpected(top.error());
    return out;
}

}  // namespace quorvel::usage_stats
