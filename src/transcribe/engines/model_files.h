#pragma once
// What the ONNX recognisers share around their model files: the lookup of a complete model
// directory, the choice between the quantised and the standard file, and a session built from the
// file's bytes with each step's failure worded by the engine.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "onnx/session.h"

namespace quorvel::transcribe {

// The directory holding the catalogue entry `dir_name` complete, or none.
using ModelDirLookup = std::function<std::optional<std::filesystem::path>(std::string_view dir_name)>;

inline constexpr const char * kModelNotReadyPrefix = "模型文件未就绪: ";

// The message prefixes of one engine's session loading.
struct SessionTexts {
    const char * read;     // reading the file into memory
    const char * builder;  // environment or session options
    const char * threads;  // intra-op thread count
    const char * commit;   // parsing and initialising the model
};

// Reads `file` whole and commits a session from its bytes (released before returning).
// Failures: the matching text of `texts` followed by the cause.
std::expected<onnx::Session, std::string> load_session(const std::filesystem::path & file, int intra_op_threads,
                                                       const SessionTexts & texts);

// "[1, 2, 3]"
std::string shape_text(const std::vector<std::int64_t> & shape);

// The path in its debug rendering: between double quotes with the standard escapes.
std::string quoted_path(const std::filesystem::path & path);

}  // namespace quorvel::transcribe
