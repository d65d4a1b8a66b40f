#pragma once
// A media file named by the user or an MCP client, checked before anything reads it: it exists, is
// a regular file (symbolic links to one are followed), carries one of the supported extensions and
// is not larger than the size limit. Only then is it opened, and the open descriptor is checked
// again, so what is decoded is the file that was checked.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/command_error.h"

namespace quorvel::transcribe {

// Lower case, without the dot, in the order the front end lists them.
const std::vector<std::string> & supported_media_formats();
// The extension of `path` (any letter case) is one of the supported formats.
bool has_supported_media_extension(const std::filesystem::path & path);

// 8 GiB: a long video still fits; only the audio stream is decoded from it.
inline constexpr std::uint64_t kMaxMediaFileBytes = 8ull << 30;

// An open, checked media file. Owns its descriptor.
class MediaFile {
public:
    // Errors: "error.file.path_required" (empty path), "error.file.not_found" (missing, not a
    // regular file, or a path with a NUL byte), "error.file.unsupported_format" (extension), "error.file.read_failed" (too
    // large, or the file cannot be opened), each with the reason in its details.
    static std::expected<MediaFile, error::CommandError> open(const std::filesystem::path & path,
                                                             std::uint64_t max_bytes = kMaxMediaFileBytes);

    MediaFile(MediaFile && o) noexcept;
    MediaFile & operator=(MediaFile && o) noexcept;
    MediaFile(const MediaFile &) = delete;
    MediaFile & operator=(const MediaFile &) = delete;
    ~MediaFile();

    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }
    const std::filesystem::path & path() const { return path_; }

private:
    MediaFile(int fd, std::uint64_t size, std::filesystem::path path) : fd_(fd), size_(size), path_(std::move(path)) {}
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::filesystem::path path_;
};

}  // namespace quorvel::transcribe
