#pragma once
// export_recent_logs: the last 1000 lines of the application's log file, without the records that
// quote recognised text, written to a file the user chose.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/command.h"

namespace quorvel::app_logs {

inline constexpr std::size_t kMaxExportedLines = 1000;

// "[YYYY-MM-DD][HH:MM:SS][": the first 23 bytes of a record's header line, ASCII digits.
bool is_record_header(std::string_view line);
// The line carries one of the labels under which the dictation pipeline logs recognised text.
bool has_transcript_marker(std::string_view line);

// The log text as exported: a record whose header line carries a marker is dropped with its
// continuation lines (a marker on a continuation line drops from there to the next header); the
// last 1000 retained lines, joined with "\n" and ending in one "\n" when not empty. "\r\n" line
// ends come out as "\n"; invalid UTF-8 becomes U+FFFD.
std::string filter_recent_lines(std::string_view log_text);

// Checks, reads, filters and writes. `output_path` is used exactly as given (the emptiness check
// trims it); `log_file` is the live log. Refuses any output that is the log file, also through a
// link or a relative path, so the log is never truncated.
std::expected<void, std::string> export_recent_logs(const std::string & output_path,
                                                    const std::expected<std::filesystem::path, std::string> & log_file);

// `log_file`: the live log file's path, or the log directory's error text (without prefix).
std::vector<ipc::CommandSpec> app_logs_command_specs(
    std::function<std::expected<std::filesystem::path, std::string>()> log_file);

}  // namespace quorvel::app_logs
