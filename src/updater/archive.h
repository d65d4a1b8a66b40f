#pragma once
// Unpacking an update archive (.tar.gz) into a fresh directory. Only directories and regular files
// are accepted; links, devices, absolute names and ".." segments fail the whole archive, so nothing
// lands outside the directory.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::updater {

std::expected<std::string, std::string> gunzip(std::string_view gz, std::size_t max_size);

// `dir` must exist and be empty. Entries keep their executable bit (0755, else 0644).
std::expected<void, std::string> extract_tar_gz(std::string_view archive, const std::filesystem::path & dir);

}  // namespace quorvel::updater
