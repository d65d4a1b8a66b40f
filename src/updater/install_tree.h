#pragma once
// The folder an update replaces: the app's own install folder, and only when it holds nothing but
// what the app installed. The tree carries a listing of its entries (one relative path a line,
// folders with a trailing "/"); the release archive brings it for the first install and every
// update writes it afresh. A folder without the listing, with anything the listing does not name,
// or one of the system's shared folders (/usr/bin, ~/.local/bin, ...) is never replaced, so
// other programs and the user's files beside the executable survive an update.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvel::updater {

inline constexpr std::string_view kTreeListing = ".quorvel-tree";

// Refuses, with the reason, a `dir` that is not an install folder of the app's own holding
// `program`. `home` is the user's home folder (empty: none), whose shared folders count as well.
std::expected<void, std::string> check_own_install_dir(const std::filesystem::path & dir, const std::string & program,
                                                       const std::filesystem::path & home);

// Writes the listing of everything below `dir` into `dir`.
std::expected<void, std::string> write_tree_listing(const std::filesystem::path & dir);

using RenameFn = std::function<std::error_code(const std::filesystem::path & from, const std::filesystem::path & to)>;
std::error_code rename_path(const std::filesystem::path & from, const std::filesystem::path & to);

// Puts the tree `staging` in the place of `dir`. The previous tree steps aside to `old` and stays
// there until the new one is in place; when that fails it is put back (and `staging` removed).
std::expected<void, std::string> swap_in_tree(const std::filesystem::path & staging, const std::filesystem::path & dir,
                                              const std::filesystem::path & old, const RenameFn & rename = rename_path);

}  // namespace quorvel::updater
