#pragma once
// The per-install secret: 32 random bytes in a file only its owner can read. The first use creates
// it; two processes (or threads) that race to create it end up with the same key.
#include <array>
#include <expected>
#include <filesystem>
#include <string>

namespace quorvel::crypto_utils {

using Key = std::array<unsigned char, 32>;

// Reads the key at `path`, creating it (mode 0600, flushed, in one step) when there is none. A file
// of any other size than 32 bytes is refused and left alone: replacing it would lose every key
// encrypted under it.
std::expected<Key, std::string> load_or_create_key_file(const std::filesystem::path & path);

}  // namespace quorvel::crypto_utils
