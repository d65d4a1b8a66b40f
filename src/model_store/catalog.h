#pragma once
// The model catalogue: every directory the system can use, where it comes from on the model hub and
// each of its files with its exact size. The real catalogue is `builtin_catalog()`; tests build small
// ones with the same shape.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "model_store/model_type.h"

namespace quorvel::model_store {

struct ModelFile {
    std::string path;        // relative to the entry's directory
    std::uint64_t size = 0;  // exact size of the complete file
};

struct ModelSpec {
    std::string dir_name;
    std::string repo_id;   // "owner/name"
    std::string revision;  // tag or commit
    std::vector<ModelFile> files;  // download order

    // Every file present under base/dir_name, a regular file (links followed) of exactly its size.
    bool is_complete_in(const std::filesystem::path & base) const;
    // Removes each file and its ".part" file under base/dir_name (missing ones are fine), then the
    // directory when it is left empty. Stops at the first other failure with its text.
    std::expected<void, std::string> remove_from(const std::filesystem::path & base) const;
};

// "model_quant.onnx" -> "model_quant.onnx.part" in the same directory.
std::filesystem::path part_path(const std::filesystem::path & file);

class Catalog {
public:
    using Required = std::array<std::vector<std::size_t>, kModelTypeCount>;

    // `required[type]` lists indices into `all`, recognition model first.
    Catalog(std::vector<ModelSpec> all, Required required);

    // Every entry in catalogue order (the order store moves and the start-up choice walk).
    const std::vector<ModelSpec> & all() const { return all_; }
    // The entries a model type needs, in order; a new list on each call.
    std::vector<const ModelSpec *> required_models(AsrModelType t) const;
    // The model type's own recognition model (never a shared companion).
    const ModelSpec & recognition_model(AsrModelType t) const;
    // The entry stored in `dir_name`, or null.
    const ModelSpec * find(std::string_view dir_name) const;

private:
    std::vector<ModelSpec> all_;
    Required required_;
};

// The shipped catalogue: six recognition models, the punctuation model and the voice-activity detector.
const Catalog & builtin_catalog();

}  // namespace quorvel::model_store
