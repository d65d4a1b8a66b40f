#pragma once
// What the ONNX recognisers share around their model files: the lookup of a complete model
// directory and how their messages write shapes and paths. Sessions come from onnx::load_session.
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

// "[1, 2, 3]"
std::string shape_text(const std::vector<std::int64_t> & shape);

// The path in its debug rendering: between double quotes with the standard escapes.
std::string quoted_path(const std::filesystem::path & path);

}  // namespace quorvel::transcribe
