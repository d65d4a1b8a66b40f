/*
 * Loads ONNX models and runs them, turning ONNX Runtime exceptions into Error values tagged with
 * the step that failed. Model bytes reach from_bytes through from_file or through load_session,
 * which also words the failure; from_bytes then takes the shared environment, sets the options,
 * creates the session and caches its input and output names. run wraps the caller's input memory
 * without copying it, performs the inference and copies each output into a Tensor that owns its
 * data.
 */
#include "onnx/session.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <onnxruntime_cxx_api.h>

#include "fsutil/file_io.h"

// Headers newer than the shipped 1.22 library crash at run time.
static_assert(ORT_API_VERSION <= 22, "ONNX Runtime headers newer than the library (1.22)");

namespace quorvel::onnx {
namespace {

struct EnvSlot {
    std::unique_ptr<Ort::Env> env;
    std::string error;
};

// One environment for the whole process, made on first use. A failure is kept: ONNX Runtime
// cannot create a second environment after a half-made first one anyway.
const EnvSlot & env_slot() {
    // A function-local static is initialised once even when several threads load their first
    // models together. The exception is caught inside the initialiser because one that left it
    // would make the next call try again.
    static EnvSlot slot = [] {
        EnvSlot s;
        try {
            s.env = std::make_unique<Ort::Env>(ORT_LOGGING_LEVEL_WARNING, "quorvel");
        } catch (const std::exception & e) {
            s.error = e.what();
        }
        return s;
    }();
    return slot;
}

std::unexpected<Error> fail(Stage stage, std::string message, std::string name = {}) {
    return std::unexpected(Error{stage, std::move(name), std::move(message)});
}

// Float32 leaves the switch for the final return, as would an enumerator added without a case. A
// new element type therefore needs a line here and a look at byte_size, which gives 4 for
// everything but Int64.
ONNXTensorElementDataType to_ort(ElementType t) {
    switch (t) {
    case ElementType::Int32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
    case ElementType::Int64: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
    case ElementType::Float32: break;
    }
    return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
}

std::size_t byte_size(ElementType t) { return t == ElementType::Int64 ? 8 : 4; }

// The copy makes the result independent of `v`, whose buffer goes when `run` drops its results. T
// must match the value's element type, which `run` ensures by switching on the type info.
template <class T> Tensor copy_out(const Ort::Value & v, std::vector<std::int64_t> shape, std::size_t n) {
    const T * p = v.GetTensorData<T>();
    return Tensor(std::move(shape), std::vector<T>(p, p + n));
}

std::string shape_text(const std::vector<std::int64_t> & shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

}  // namespace

struct Session::Impl {
    Ort::Session session{nullptr};
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
};

// These members are defined here because unique_ptr needs the complete Impl to destroy it. A
// moved-from session has a null `impl_`, so it must not be run or asked for its names.
Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::Session(Session &&) noexcept = default;
Session & Session::operator=(Session &&) noexcept = default;
Session::~Session() = default;

std::expected<std::vector<std::byte>, std::string> read_file_bytes(const std::filesystem::path & path) {
    // Read through the file descriptor: a directory or a device fails with the system's text instead
    // of reporting a nonsense size.
    auto data = fsutil::read_file(path);
    if (!data) return std::unexpected(fmt::format("{} ({})", data.error().description, path.string()));
    const auto * first = reinterpret_cast<const std::byte *>(data->data());
    return std::vector<std::byte>(first, first + data->size());
}

std::expected<Session, std::string> load_session(const std::filesystem::path & file, const SessionOptions & options,
                                                 const LoadTexts & texts) {
    std::expected<Session, Error> session = [&]() -> std::expected<Session, Error> {
        auto bytes = fsutil::read_file(file);
        if (!bytes) {
            auto cause = bytes.error().description;
            if (texts.read_names_file) cause = fmt::format("{} ({})", cause, file.string());
            return fail(Stage::ReadModel, std::move(cause));
        }
        return Session::from_bytes(std::as_bytes(std::span(bytes->data(), bytes->size())), options);
    }();
    if (session) return std::move(*session);
    const auto & e = session.error();
    // The stage picks the prefix. CreateSession is the one stage from_bytes reports that reaches
    // the default; a failed environment counts as CreateOptions and so gets `texts.builder`.
    switch (e.stage) {
    case Stage::ReadModel: return std::unexpected(texts.read + e.message);
    case Stage::CreateOptions: return std::unexpected(texts.builder + e.message);
    case Stage::SetThreads: return std::unexpected(texts.threads + e.message);
    default: return std::unexpected(texts.commit + e.message);
    }
}

std::expected<Session, Error> Session::from_file(const std::filesystem::path & path, const SessionOptions & options) {
    auto bytes = read_file_bytes(path);
    if (!bytes) return fail(Stage::ReadModel, bytes.error());
    return from_bytes(*bytes, options);
}

std::expected<Session, Error> Session::from_bytes(std::span<const std::byte> model, const SessionOptions & options) {
    const auto & slot = env_slot();
    if (!slot.env) return fail(Stage::CreateOptions, "ONNX Runtime 环境创建失败: " + slot.error);

    // Starts as an empty wrapper so that making the options can fail in its own try block, with a
    // stage apart from setting the threads.
    Ort::SessionOptions so{nullptr};
    try {
        so = Ort::SessionOptions();
    } catch (const std::exception & e) {
        return fail(Stage::CreateOptions, e.what());
    }
    try {
        so.SetIntraOpNumThreads(options.intra_op_threads);
        // Idle workers sleep instead of spinning: on a busy desktop spinning ones take the cores the
        // working ones need (a dictation's model run took twice as long there).
        so.AddConfigEntry("session.intra_op.allow_spinning", "0");
        so.AddConfigEntry("session.inter_op.allow_spinning", "0");
    } catch (const std::exception & e) {
        return fail(Stage::SetThreads, e.what());
    }

    auto impl = std::make_unique<Impl>();
    try {
        impl->session = Ort::Session(*slot.env, model.data(), model.size(), so);
        // The allocated names are freed at the end of each statement, so their text is copied into
        // strings. Reading them now lets input_names and output_names return references without
        // calling ONNX Runtime.
        Ort::AllocatorWithDefaultOptions alloc;
        for (std::size_t i = 0; i < impl->session.GetInputCount(); ++i)
            impl->inputs.emplace_back(impl->session.GetInputNameAllocated(i, alloc).get());
        for (std::size_t i = 0; i < impl->session.GetOutputCount(); ++i)
            impl->outputs.emplace_back(impl->session.GetOutputNameAllocated(i, alloc).get());
    } catch (const std::exception & e) {
        return fail(Stage::CreateSession, e.what());
    }
    return Session(std::move(impl));
}

const std::vector<std::string> & Session::input_names() const { return impl_->inputs; }
const std::vector<std::string> & Session::output_names() const { return impl_->outputs; }

std::expected<std::vector<Tensor>, Error> Session::run(std::span<const Input> inputs,
                                                       std::span<const std::string> output_names) const {
    // The tensors and name pointers made below borrow the caller's data and strings, so `inputs`
    // and `output_names` must stay unchanged until the inference returns.
    std::vector<Ort::Value> values;
    std::vector<const char *> in_names;
    values.reserve(inputs.size());
    try {
        const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        for (const auto & in : inputs) {
            const auto & t = in.value;
            // Checked before the count because element_count treats a negative dimension as 0:
            // shape [-1, 80] with no data would pass the next check with 0 == 0.
            for (auto d : t.shape())
                if (d < 0) return fail(Stage::CreateInput, "负的维度 " + shape_text(t.shape()), in.name);
            // The tensor is described by a byte length and a shape that must agree: [2, 3] with 5
            // elements is refused here as needing 6. A zero dimension with no data passes.
            if (element_count(t.shape()) != t.size())
                return fail(Stage::CreateInput,
                            fmt::format("形状 {} 需要 {} 个元素，实际 {}", shape_text(t.shape()),
                                        element_count(t.shape()), t.size()),
                            in.name);
            // ONNX Runtime wants a mutable pointer but never writes to an input.
            values.push_back(Ort::Value::CreateTensor(mem, const_cast<void *>(t.data()), t.size() * byte_size(t.type()),
                                                      t.shape().data(), t.shape().size(), to_ort(t.type())));
            in_names.push_back(in.name.c_str());
        }
    } catch (const std::exception & e) {
        // A throw from CreateTensor leaves nothing stored for that input, so the size of `values`
        // is its index: with two stored, inputs[2] is named.
        return fail(Stage::CreateInput, e.what(), inputs[values.size()].name);
    }

    std::vector<const char *> out_names;
    for (const auto & n : output_names) out_names.push_back(n.c_str());

    std::vector<Ort::Value> results;
    try {
        // Results come back in the order of `out_names`, which lets the loop below pair results[i]
        // with output_names[i].
        results = impl_->session.Run(Ort::RunOptions{nullptr}, in_names.data(), values.data(), values.size(),
                                     out_names.data(), out_names.size());
    } catch (const std::exception & e) {
        return fail(Stage::Run, e.what());
    }

    std::vector<Tensor> out;
    out.reserve(results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        const auto & name = output_names[i];
        try {
            const auto & v = results[i];
            // One unreadable output fails the whole call and drops the tensors already copied.
            // Sequences and maps, which ONNX models may also return, stop here.
            if (!v.IsTensor()) return fail(Stage::ReadOutput, "输出不是张量", name);
            const auto info = v.GetTensorTypeAndShapeInfo();
            auto shape = info.GetShape();
            const auto n = info.GetElementCount();
            switch (info.GetElementType()) {
            case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: out.push_back(copy_out<float>(v, std::move(shape), n)); break;
            case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: out.push_back(copy_out<std::int32_t>(v, std::move(shape), n)); break;
            case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: out.push_back(copy_out<std::int64_t>(v, std::move(shape), n)); break;
            default:
                return fail(Stage::ReadOutput, fmt::format("不支持的元素类型 {}", static_cast<int>(info.GetElementType())),
                            name);
            }
        } catch (const std::exception & e) {
            return fail(Stage::ReadOutput, e.what(), name);
        }
    }
    return out;
}

}  // namespace quorvel::onnx
