#pragma once
// The one way the app runs ONNX models. A single process-wide ONNX Runtime environment is created on
// first use; each model gets a `Session` built from its bytes in memory with a configurable number of
// intra-op threads (2 unless told otherwise). Inputs and outputs go by name. Every failure comes back
// as an `Error` value: no ONNX Runtime exception leaves this module.
//
// Thread safety: `run` may be called from several threads at once on one session (ONNX Runtime
// serialises nothing itself; callers that need one inference at a time keep their own lock).
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "onnx/tensor.h"

namespace quorvel::onnx {

struct SessionOptions {
    int intra_op_threads = 2;
};

// Which step failed, so that each model can word its own message.
enum class Stage {
    ReadModel,      // reading the model file into memory
    CreateOptions,  // environment or session options
    SetThreads,     // intra-op thread count
    CreateSession,  // parsing and initialising the model
    CreateInput,    // an input tensor (`name` says which)
    Run,            // the inference itself
    ReadOutput,     // an output tensor (`name` says which)
};

struct Error {
    Stage stage;
    std::string name;     // the input or output concerned, empty otherwise
    std::string message;  // ONNX Runtime's or the operating system's text
};

class Session {
public:
    // `model` is copied by ONNX Runtime; the caller may drop it after the call.
    static std::expected<Session, Error> from_bytes(std::span<const std::byte> model,
                                                    const SessionOptions & options = {});
    // Reads the whole file into memory first (never memory-mapped or opened by ONNX Runtime).
    static std::expected<Session, Error> from_file(const std::filesystem::path & path,
                                                   const SessionOptions & options = {});

    Session(Session &&) noexcept;
    Session & operator=(Session &&) noexcept;
    ~Session();

    // Runs the model on the named inputs and returns the requested outputs in the order asked.
    // Input element counts must match their shapes. Outputs of other element types than
    // f32/i32/i64 are refused.
    std::expected<std::vector<Tensor>, Error> run(std::span<const Input> inputs,
                                                  std::span<const std::string> output_names) const;

    const std::vector<std::string> & input_names() const;
    const std::vector<std::string> & output_names() const;

private:
    struct Impl;
    explicit Session(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The model file's bytes, or the operating system's error text.
std::expected<std::vector<std::byte>, std::string> read_file_bytes(const std::filesystem::path & path);

// How one model loader words the failures of its session's loading: the prefix of each step's cause.
struct LoadTexts {
    const char * read;     // reading the file into memory
    const char * builder;  // environment or session options
    const char * threads;  // intra-op thread count
    const char * commit;   // parsing and initialising the model
    bool read_names_file = false;  // the read failure ends with " (path)"
};

// The one loader of every ONNX model: reads `file` whole by plain reads (a path that is not a regular
// file fails here instead of looking huge) and commits a session from its bytes, which are released
// before it returns. Failures: the matching text of `texts` followed by the cause.
std::expected<Session, std::string> load_session(const std::filesystem::path & file, const SessionOptions & options,
                                                 const LoadTexts & texts);

}  // namespace quorvel::onnx
