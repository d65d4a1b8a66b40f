/*
 * Builds an ONNX session from a model file's bytes and words failures for the calling engine; two
 * helpers render shapes and paths as text.
 */
#include "transcribe/engines/model_files.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fsutil/file_io.h"
#include "text/utf8.h"

namespace quorvel::transcribe {

std::expected<onnx::Session, std::string> load_session(const std::filesystem::path & file, int intra_op_threads,
                                                       const SessionTexts & texts) {
    // Both steps return the same error type, so a failed read goes through the same switch as a
    // session failure. The file's bytes die with the lambda, before any message is built.
    std::expected<onnx::Session, onnx::Error> session = [&]() -> std::expected<onnx::Session, onnx::Error> {
        // Read by plain reads: a path that is not a regular file fails here instead of looking huge.
        auto bytes = fsutil::read_file(file);
        if (!bytes) return std::unexpected(onnx::Error{onnx::Stage::ReadModel, {}, bytes.error().description});
        return onnx::Session::from_bytes(std::as_bytes(std::span(bytes->data(), bytes->size())),
                                         {.intra_op_threads = intra_op_threads});
    }();
    if (session) return std::move(*session);
    const auto & e = session.error();
    // The stage picks the engine's prefix; a stage without its own case is worded as a commit
    // failure.
    switch (e.stage) {
    case onnx::Stage::ReadModel: return std::unexpected(texts.read + e.message);
    case onnx::Stage::CreateOptions: return std::unexpected(texts.builder + e.message);
    case onnx::Stage::SetThreads: return std::unexpected(texts.threads + e.message);
    default: return std::unexpected(texts.commit + e.message);
    }
}

std::string shape_text(const std::vector<std::int64_t> & shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

std::string quoted_path(const std::filesystem::path & path) { return text::quoted(path.string()); }

}  // namespace quorvel::transcribe
