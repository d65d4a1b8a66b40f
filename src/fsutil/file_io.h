#pragma once
// Whole-file reads and writes with the error texts our messages carry ("… (os error N)").
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "fsutil/syscalls.h"

namespace quorvel::fsutil {

struct IoError {
    int code = 0;             // errno; 0 for a content error (invalid UTF-8)
    std::string description;  // "No such file or directory (os error 2)"
    bool at_open = false;     // the file could not be opened (or created), as opposed to read or written
    bool not_found() const;
};

std::string errno_text(int e);

// The most a small state file (settings, caches, statistics, keys, tokens) may hold: one past it
// is refused before a byte is read, not held whole in memory.
inline constexpr std::uint64_t kStateFileMaxBytes = 8u << 20;
inline constexpr std::uint64_t kNoSizeLimit = ~std::uint64_t{0};

// Reads regular files only (links followed): anything else fails at once with a logged error, a
// directory with the system's "Is a directory", a FIFO, socket or device with "not a regular file".
// A file over `max_bytes` fails with EFBIG ("file is larger than N bytes").
std::expected<std::string, IoError> read_file(const std::filesystem::path & path, std::uint64_t max_bytes = kNoSizeLimit);
// Also refuses bytes that are not valid UTF-8.
std::expected<std::string, IoError> read_utf8_file(const std::filesystem::path & path,
                                                   std::uint64_t max_bytes = kNoSizeLimit);
// A key or token: as read_file, and refused (EPERM, logged) unless it is a regular file itself
// (not a link), owned by this process's user and closed to everybody else (no group or other bits).
std::expected<std::string, IoError> read_private_file(const std::filesystem::path & path,
                                                      std::uint64_t max_bytes = kStateFileMaxBytes);

// Creates or truncates `path` and writes `bytes` (a new file gets `mode` before the umask: 0600 for
// a file of the user's own data).
std::expected<void, IoError> write_file(const std::filesystem::path & path, std::string_view bytes, unsigned mode = 0666);

enum class AtomicStep { CreateTemp, WriteTemp, Rename };
struct AtomicWriteError {
    AtomicStep step;
    IoError error;
};
// Writes `tmp`, flushes it to the device, then renames it over `path` in one step (and flushes the
// directory), so a reader sees the old or the new file whole, a crash leaves one of them, and a
// failure leaves the old file as it was. The temporary file is removed when the write, its flush or
// the rename fails; no descriptor outlives the call. What is written so is a state file of the
// user's (settings, rules, caches, counts, keys): the new file is the user's alone (0600).
std::expected<void, AtomicWriteError> write_file_atomic(const std::filesystem::path & path, std::string_view bytes,
                                                        const std::filesystem::path & tmp,
                                                        const Syscalls & sys = real_syscalls());

}  // namespace quorvel::fsutil
