#pragma once
// Where complete models are looked for: the model store (downloads, deletions and moves work in it)
// and the read-only directory of models shipped with the application. Also the start-up choice of
// the store and the path helpers of a store move.
#include <expected>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "model_store/catalog.h"

namespace quorvel::model_store {

inline constexpr const char * kNoStoreText = "无法获取模型保存位置";

// One per process (the app owns it). Each directory has its own lock, held only to copy or replace
// the path; the file system is never touched under it.
class ModelLocation {
public:
    std::expected<std::filesystem::path, std::string> base_dir() const;
    void set_base_dir(std::optional<std::filesystem::path> dir);
    std::optional<std::filesystem::path> bundled_dir() const;
    void set_bundled_dir(std::optional<std::filesystem::path> dir);

    // base/dir_name of the first directory (store, then shipped models) holding the entry complete.
    std::optional<std::filesystem::path> find_model_dir(const ModelSpec & spec) const;

private:
    mutable std::shared_mutex base_mu_;
    std::optional<std::filesystem::path> base_;
    mutable std::shared_mutex bundled_mu_;
    std::optional<std::filesystem::path> bundled_;
};

struct PendingFile {
    const ModelSpec * spec = nullptr;
    const ModelFile * file = nullptr;
};

// What still has to be downloaded into `base` for a model type: for each required entry found
// complete nowhere, its files not complete in base/dir_name, in order.
std::vector<PendingFile> pending_files(const Catalog & catalog, const ModelLocation & location, AsrModelType type,
                                       const std::filesystem::path & base);

// Directories the platform resolves; absent when it cannot.
struct PlatformDirs {
    std::optional<std::filesystem::path> local_data_dir;  // the app's local data directory
    std::optional<std::filesystem::path> resource_dir;    // the app's resource directory
    std::optional<std::filesystem::path> home_dir;

    // $HOME when set and not empty.
    static std::optional<std::filesystem::path> home_from_env();
};

// Start-up choice of the store and the shipped-models directory; never fails.
// `model_cache_dir` is the setting of the same name.
void init_from_settings(ModelLocation & location, const Catalog & catalog,
                        const std::optional<std::string> & model_cache_dir, const PlatformDirs & dirs);

// Trims, creates (with parents) and canonicalises a directory the user chose.
std::expected<std::filesystem::path, std::string> prepare_user_dir(std::string_view chosen);
// The text shown to the user and stored in the settings.
std::string format_user_path(const std::filesystem::path & p);
std::expected<std::filesystem::path, std::string> normalize_for_compare(const std::filesystem::path & p);
std::expected<bool, std::string> paths_equal(const std::filesystem::path & a, const std::filesystem::path & b);
// Strictly below `parent` (equal paths are not inside each other).
std::expected<bool, std::string> is_path_inside(const std::filesystem::path & path,
                                                const std::filesystem::path & parent);

}  // namespace quorvel::model_store
