/*
 * Renders tensor shapes and file paths as text for messages; an empty shape comes out as "[]".
 */
#include "transcribe/recognizers/model_files.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "text/utf8.h"

namespace quorvel::transcribe {

std::string shape_text(const std::vector<std::int64_t> & shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

std::string quoted_path(const std::filesystem::path & path) { return text::quoted(path.string()); }

}  // namespace quorvel::transcribe
