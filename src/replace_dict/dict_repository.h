#pragma once
// Storage of the replacement dictionary: `postprocess.json` in the application data directory.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "fsutil/syscalls.h"
#include "replace_dict/dict_model.h"

namespace quorvel::replace_dict {

// none = no dictionary stored yet.
using LoadResult = std::expected<std::optional<ReplaceDictConfig>, std::string>;

class ReplaceDictRepository {
public:
    virtual ~ReplaceDictRepository() = default;
    virtual LoadResult load() = 0;
    virtual std::expected<void, std::string> save(const ReplaceDictConfig & config) = 0;
};

class JsonReplaceDictRepository final : public ReplaceDictRepository {
public:
    // `sys`: the file system calls of `save` (tests fail or watch them).
    explicit JsonReplaceDictRepository(std::filesystem::path path, fsutil::Syscalls sys = {});

    LoadResult load() override;
    // Writes a temporary file beside the target, flushes it to the device and renames it over the
    // target in one step. The live file is never deleted first: when the rename fails, the previous
    // file stays as it was.
    std::expected<void, std::string> save(const ReplaceDictConfig & config) override;

    const std::filesystem::path & path() const { return path_; }

private:
    std::filesystem::path path_;
    fsutil::Syscalls sys_;
};

}  // namespace quorvel::replace_dict
