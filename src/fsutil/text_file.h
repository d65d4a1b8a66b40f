#pragma once
// Settings-style files: a whole-file read that tells an absent file from a broken one, the atomic
// replacement of a file (own temporary name per write), and a backup copy kept before a broken file
// is overwritten.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::fsutil {

enum class ReadStatus { Ok, Absent, Failed };

struct ReadResult {
    ReadStatus status = ReadStatus::Absent;
    std::string text;   // Ok: the content
    std::string error;  // Failed: the system's error text
};

// Absent when the file's metadata cannot be read; Failed when it cannot be read or is not UTF-8.
ReadResult read_text_file(const std::filesystem::path & path);

// Writes `bytes` to a temporary file beside `path`, flushes it to disk and renames it over `path`,
// so a crash leaves either the old or the new content. A target the user made read-only is not
// replaced (the write fails as a direct write would). Returns the system's error text on failure.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path & path, std::string_view bytes);

// Copies `path` to "<path>.bad-<UTC time>" (a numeric suffix keeps earlier backups); the backup
// path, or the system's error text.
std::expected<std::filesystem::path, std::string> backup_file(const std::filesystem::path & path);

// Replaces `path` with `bytes` through `write` (an atomic write), first keeping the old file aside
// with backup_file when it cannot be read or `usable` refuses its text, so a user's file is never
// silently replaced. Nothing is written when that copy fails.
using FileWriter = std::function<std::expected<void, std::string>(const std::filesystem::path &, std::string_view)>;
struct Replaced {
    std::optional<std::filesystem::path> backup;  // the copy kept, if one was made
};
struct ReplaceFailure {
    bool at_backup = false;  // the old file could not be kept aside
    std::string reason;      // the system's error text
    std::optional<std::filesystem::path> backup;
};
std::expected<Replaced, ReplaceFailure> replace_keeping_unusable(const std::filesystem::path & path, std::string_view bytes,
                                                                 const std::function<bool(std::string_view)> & usable,
                                                                 const FileWriter & write = write_file_atomically);

}  // namespace quorvel::fsutil
