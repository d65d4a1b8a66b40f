#pragma once
// The user's hotword list: `hotwords.txt`, one entry per line, trimmed, unique, ≤ 20 characters
// in the effective list.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "paths/path_resolver.h"

namespace quorvel::transcribe {

inline constexpr const char * kHotwordsFileName = "hotwords.txt";
inline constexpr std::size_t kMaxHotwordChars = 20;

struct NormalizedHotwords {
    std::vector<std::string> words;
    std::size_t duplicates = 0;
};

// Splits at LF; a CR right before an LF goes with it; a final empty piece does not count.
std::vector<std::string> split_hotword_lines(std::string_view text);
// Trimmed, empties dropped, exact duplicates dropped (first stays) and counted.
NormalizedHotwords normalize_hotwords_with_duplicate_count(const std::vector<std::string> & words);
// Normalised, without entries over 20 characters (logged at Warn).
std::vector<std::string> build_effective_hotwords(const std::vector<std::string> & words);
// A missing file reads as an empty list.
std::expected<std::vector<std::string>, std::string> read_hotwords_from_path(const std::filesystem::path & path);
std::expected<std::vector<std::string>, std::string> read_effective_hotwords(const paths::PathResolver & resolve);
// Joins with LF (no final line end) and replaces the file through a temporary file and a rename.
std::expected<void, std::string> write_hotwords_to_path(const std::filesystem::path & path,
                                                        const std::vector<std::string> & words);

}  // namespace quorvel::transcribe
