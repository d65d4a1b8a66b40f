#pragma once
// Small file-system helpers shared by the model store's sources.
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace quorvel::model_store {

// "No such file or directory (os error 2)": the system text with its number, as logs show it.
std::string io_text(const std::error_code & ec);
std::string io_text(int err);

// A path between double quotes with backslash escapes, as log lines and some messages show paths.
std::string debug_path(const std::filesystem::path & p);

// Whether `p` (links followed) is a regular file of exactly `size` bytes. Anything unreadable is not.
bool is_complete_file(const std::filesystem::path & p, std::uint64_t size);

// Creates a directory and its missing parents (0777 before the umask).
std::error_code create_dirs(const std::filesystem::path & p);

}  // namespace quorvel::model_store
