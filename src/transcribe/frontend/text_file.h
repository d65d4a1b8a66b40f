#pragma once
// Reading a model directory's small text files (config.yaml, am.mvn, tokens.json) whole.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::transcribe {

// The file's content, or a text naming why it could not be read. Content that is not valid UTF-8
// counts as unreadable, like a missing file.
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path & path);

bool is_valid_utf8(std::string_view text);

// The path as a quoted debug rendering for log lines and messages: "/a/b".
std::string quoted(const std::filesystem::path & path);

}  // namespace quorvel::transcribe
