#pragma once
// Storage of the replacement dictionary: `postprocess.json` in the application data directory.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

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
    using RenameFn = std::function<std::error_code(const std::filesystem::path & from, const std::filesystem::path & to)>;

    explicit JsonReplaceDictRepository(std::filesystem::path path, RenameFn rename = {});

    LoadResult load() override;
    // Writes a temporary file beside the target and renames it over the target in one step. The live
    // file is never deleted first: when the rename fails, the previous file stays as it was.
    std::expected<void, std::string> save(const ReplaceDictConfig & config) override;

    const std::filesystem::path & path() const { return path_; }

private:
    std::filesystem::path path_;
    RenameFn rename_;
};

}  // namespace quorvel::replace_dict
