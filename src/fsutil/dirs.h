#pragma once
// Directories, file checks and the texts that name paths and system errors in our messages.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace quorvel::fsutil {

// Creates `dir` with its missing parents (`mode` before the umask; the parents 0777); the system's
// error text on failure.
std::expected<void, std::string> create_dir_all(const std::filesystem::path & dir, unsigned mode = 0777);

// Whether `p` (links followed) is a regular file of exactly `size` bytes. Anything unreadable is not.
bool is_complete_file(const std::filesystem::path & p, std::uint64_t size);

// "No such file or directory (os error 2)" for a system error code (as errno_text); other
// categories give their own message.
std::string error_code_text(const std::error_code & ec);

// A path between double quotes with the standard escapes, as messages and log lines show paths.
std::string debug_path(const std::filesystem::path & p);

}  // namespace quorvel::fsutil
