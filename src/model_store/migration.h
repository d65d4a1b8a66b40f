#pragma once
// Moving complete models from one store to another, and removing what was moved from the old one.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "model_store/catalog.h"

namespace quorvel::model_store {

struct MigratedModel {
    const ModelSpec * spec = nullptr;
    // Files this move copied (relative paths). Files already complete in the new store are not
    // listed: the old copies of those are never deleted, since the "new" copy may be the same file
    // reached through a link.
    std::vector<std::string> copied_files;
};

// Copies every entry complete in `old_dir` into `new_dir` (files complete there already are kept)
// and verifies it. The result lists each entry that was complete in `old_dir` and now is in `new_dir`.
std::expected<std::vector<MigratedModel>, std::string> copy_complete_models(const Catalog & catalog,
                                                                            const std::filesystem::path & old_dir,
                                                                            const std::filesystem::path & new_dir);

// Deletes from `old_dir` exactly the files the move copied, then each entry directory left empty.
std::expected<void, std::string> cleanup_copied_models(const std::filesystem::path & old_dir,
                                                       const std::vector<MigratedModel> & models);

}  // namespace quorvel::model_store
