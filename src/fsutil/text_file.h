#pragma once
// Settings-style files: a whole-file read that tells an absent file from a broken one, the atomic
// replacement of a file (own temporary name per write), and a backup copy kept before a broken file
// is overwritten.
#include <expected>
#include <filesystem>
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

}  // namespace quorvel::fsutil
