/*
 * Loads a GGUF speech model and transcribes audio through one session of it. The Real* classes
 * forward to harkwell_cpp behind abstract handles, so the engine code depends only on those
 * interfaces. `create` starts the backends, finds the file, picks a device, loads and checks the
 * model, and keeps just the session, the language and the length limit. `transcribe` then runs on
 * that session under a lock. Library errors are logged in detail, while callers get short fixed
 * texts.
 */
#include "transcribe/recognizers/harkwell_cpp_engine.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "harkwell_cpp/logging.h"
#include "harkwell_cpp/version.h"
#include "logging/log.h"

namespace quorvel::transcribe {
namespace {

const logging::Logger log{"quorvel_lib::transcribe::harkwell_cpp_engine"};

using harkwell_cpp::backend::Device;
using harkwell_cpp::backend::DeviceType;
using harkwell_cpp::error::Kind;

// 16 samples per millisecond is 16000 Hz, the one rate `transcribe` accepts.
constexpr std::int64_t kSamplesPerMs = 16;

// ---- the real library ----

class RealSession final : public HarkwellSessionHandle {
public:
    explicit RealSession(harkwell_cpp::session::Session s) : session_(std::move(s)) {}
    harkwell_cpp::error::Result<harkwell_cpp::model::Limits> limits() const override { return session_.limits(); }
    harkwell_cpp::error::Result<harkwell_cpp::result::Transcript> run(
        std::span<const float> samples, const harkwell_cpp::session::RunOptions & options) override {
        return session_.run(samples, options);
    }

private:
    // Mutable so that the const `limits()` can use the session as a non-const object.
    mutable harkwell_cpp::session::Session session_;
};

class RealModel final : public HarkwellModelHandle {
public:
    explicit RealModel(harkwell_cpp::model::Model m) : model_(std::move(m)) {}
    std::string arch() const override { return model_.arch(); }
    bool supports(std::uint8_t feature) const override { return model_.supports(feature); }
    harkwell_cpp::model::Capabilities capabilities() const override { return model_.capabilities(); }
    std::string backend() const override { return model_.backend(); }
    harkwell_cpp::error::Result<std::unique_ptr<HarkwellSessionHandle>> session() const override {
        auto s = model_.session();
        if (!s) return std::unexpected(s.error());
        return std::make_unique<RealSession>(std::move(*s));
    }

private:
    harkwell_cpp::model::Model model_;
};

// Has no default case, so a value outside the four listed falls through to Info.
logging::Level app_level(harkwell_cpp::logging::Level level) {
    switch (level) {
    case harkwell_cpp::logging::Level::Error: return logging::Level::Error;
    case harkwell_cpp::logging::Level::Warn: return logging::Level::Warn;
    case harkwell_cpp::logging::Level::Info: return logging::Level::Info;
    case harkwell_cpp::logging::Level::Debug: return logging::Level::Debug;
    }
    return logging::Level::Info;
}

class RealLibrary final : public HarkwellLibrary {
public:
    std::vector<Device> devices() override { return harkwell_cpp::backend::devices(); }
    harkwell_cpp::error::Result<void> ensure_compatible() override { return harkwell_cpp::version::ensure_compatible(); }
    harkwell_cpp::error::Result<std::unique_ptr<HarkwellModelHandle>> load(
        std::string_view path, std::int32_t request, const std::optional<Device> & device) override {
        auto m = harkwell_cpp::model::Model::load(path, request, device);
        if (!m) return std::unexpected(m.error());
        return std::make_unique<RealModel>(std::move(*m));
    }

protected:
    void init_logging() override {
        // A static needs no capture in the callback below and stays alive for library messages
        // written after this function has returned.
        static const logging::Logger library_log{std::string(harkwell_cpp::logging::kTarget)};
        harkwell_cpp::logging::init_logging({
            .enabled = [](harkwell_cpp::logging::Level) { return true; },  // the app's facility filters
            .write = [](harkwell_cpp::logging::Level level, std::string_view, std::string_view, std::string_view text) {
                library_log.write(app_level(level), text);
            },
        });
    }
    harkwell_cpp::error::Result<void> init_backends_default() override {
        return harkwell_cpp::backend::init_backends_default();
    }
};

// As default-constructed it means automatic selection with no particular device.
struct Choice {
    std::int32_t request = HARKWELL_BACKEND_AUTO;
    std::optional<Device> device;
};

bool is_gpu(const Device & d) { return d.type == DeviceType::Gpu || d.type == DeviceType::IntegratedGpu; }

// Maps the acceleration setting to a load request: "cpu" forces the CPU, "gpu:" followed by a
// device key asks for that device, and any other value leaves the choice automatic. A key that
// matches no present GPU also ends in automatic choice, so a removed device does not prevent
// loading.
Choice choose_backend(HarkwellLibrary & library, const std::string & acceleration) {
    if (acceleration == "cpu") return {HARKWELL_BACKEND_CPU, std::nullopt};
    static constexpr std::string_view kGpu = "gpu:";
    if (!acceleration.starts_with(kGpu)) return {};
    const std::string key = acceleration.substr(kGpu.size());
    library.init_backends();
    // Keys are compared as whole strings and the first match wins. A change to the format made by
    // `device_key` would stop stored settings from matching.
    for (const Device & d : library.devices())
        if (is_gpu(d) && device_key(d) == key) return {HARKWELL_BACKEND_AUTO, d};
    log.warn("保存的 GPU 设备不可用，回退自动选择: {}", key);
    return {};
}

// Quotes and escapes the value as JSON, so zh is logged as Some("zh") and stays distinct from a
// missing one.
std::string debug_optional(const std::optional<std::string> & value) {
    return value ? "Some(" + nlohmann::json(*value).dump() + ")" : "None";
}

}  // namespace

void HarkwellLibrary::init_backends() {
    // Concurrent callers wait until the first has finished. A backend failure is only logged and
    // the callable returns normally, so it is not tried again; an exception would leave the flag
    // unset and let the next call retry. Logging is set up first so that messages from the backend
    // start have somewhere to go.
    std::call_once(started_, [this] {
        init_logging();
        if (auto ok = init_backends_default(); !ok) log.warn("harkwell-cpp 后端初始化失败: {}", ok.error().text());
    });
}

HarkwellLibrary & process_harkwell_library() {
    // Constructed on the first call, which the language makes thread-safe, and shared by the whole
    // process.
    static RealLibrary library;
    return library;
}

// Builds a key such as ["kind","id","0000"] or, without a device id, ["kind","name","GPU 0"]. The
// middle tag keeps an id from colliding with an equal name, and the JSON quoting keeps the parts
// apart. Two devices of one kind and name without ids share a key.
std::string device_key(const Device & device) {
    nlohmann::json key = nlohmann::json::array({device.kind});
    if (device.device_id) {
        key.push_back("id");
        key.push_back(*device.device_id);
    } else {
        key.push_back("name");
        key.push_back(device.name);
    }
    // Written on one line with non-ASCII characters kept. Invalid UTF-8 in a device name is
    // replaced; the default handler would throw.
    return key.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<GgufGpu> gguf_gpu_devices(HarkwellLibrary & library) {
    library.init_backends();
    std::vector<GgufGpu> out;
    for (const Device & d : library.devices()) {
        if (!is_gpu(d)) continue;
        // Falls back to the name when the description is empty. The shift divides by 1048576 and
        // rounds down, so 8589934592 becomes 8192.
        out.push_back({device_key(d), d.description.empty() ? d.name : d.description, d.memory_total >> 20});
    }
    return out;
}

// Gives the directory, the file and the expected architecture of a type. None marks a type this
// engine cannot load, which `create` turns into an error.
std::optional<GgufModelFile> gguf_model_file(asr_model_type::AsrModelType type) {
    switch (type) {
    case asr_model_type::AsrModelType::FunAsrNano: return GgufModelFile{"fun-asr-nano-2512-q8-0", "Fun-ASR-Nano-2512-Q8_0.gguf", "funasr_nano"};
    case asr_model_type::AsrModelType::Qwen3Asr1_7B:
        return GgufModelFile{"qwen3-asr-1.7b-q5-k-m", "Qwen3-ASR-1.7B-Q5_K_M.gguf", "qwen3_asr"};
    default: return std::nullopt;
    }
}

std::expected<std::shared_ptr<HarkwellCppEngine>, std::string> HarkwellCppEngine::create(
    HarkwellLibrary & library, const ModelDirLookup & lookup, asr_model_type::AsrModelType type, const std::string & acceleration,
    const std::string & language) {
    library.init_backends();
    const auto spec = gguf_model_file(type);
    if (!spec) return std::unexpected(std::string("不支持的 GGUF 模型类型"));
    const auto dir = lookup(spec->dir);
    // Names the missing directory after the prefix, unlike the fixed texts of the later failures.
    if (!dir) return std::unexpected(std::string(kModelNotReadyPrefix) + std::string(spec->dir));
    const std::filesystem::path path = *dir / spec->file;
    const Choice choice = choose_backend(library, acceleration);

    // Shared by the compatibility check and the load, so the caller sees one text for both and
    // only the log tells them apart.
    auto load_failed = [&](const harkwell_cpp::error::Error & e) {
        log.error("GGUF 模型加载失败 {}: {}", quoted_path(path), e.text());
        return std::unexpected(std::string("模型加载失败"));
    };
    if (auto ok = library.ensure_compatible(); !ok) return load_failed(ok.error());
    auto model = library.load(path.string(), choice.request, choice.device);
    if (!model) return load_failed(model.error());
    // Refers into `model`, which is local: the model handle is destroyed when this function
    // returns, while its session lives on in the engine. An implementation's session must
    // therefore remain usable without the handle.
    const HarkwellModelHandle & m = **model;

    // A matching file name does not prove the content, so the architecture read from the model is
    // compared too; a qwen3_asr model stored under the Fun-ASR file name is refused.
    if (const std::string arch = m.arch(); arch != spec->arch) {
        log.error("GGUF 架构不匹配: {}, 实际 {}, 预期 {}", quoted_path(path), arch, spec->arch);
        return std::unexpected(std::string("模型文件类型不匹配"));
    }
    // `transcribe` switches this feature off for Fun-ASR-Nano, so a model without support for it
    // is refused at load time rather than on the first run.
    if (type == asr_model_type::AsrModelType::FunAsrNano && !m.supports(HARKWELL_FEATURE_ITN))
        return std::unexpected(std::string("模型不支持关闭内置数字转换"));

    // None means automatic language detection. A language the model does not list leads there too,
    // with a warning, instead of failing the load.
    std::optional<std::string> lang;
    if (language != "auto") {
        const auto caps = m.capabilities();
        if (std::find(caps.languages.begin(), caps.languages.end(), language) != caps.languages.end()) {
            lang = language;
        } else {
            log.warn("模型不支持识别语言 {}，改为自动识别", language);
        }
    }
    log.info("GGUF 模型已加载: {}, 后端: {}, 语言: {}", to_name(type), m.backend(), debug_optional(lang));

    auto session = m.session();
    if (!session) {
        log.error("GGUF 会话创建失败: {}", session.error().text());
        return std::unexpected(std::string("模型初始化失败"));
    }
    // Read once here; the value serves both `max_audio_samples` and the length check in
    // `transcribe`.
    auto limits = (*session)->limits();
    if (!limits) {
        log.error("GGUF 输入限制读取失败: {}", limits.error().text());
        return std::unexpected(std::string("模型初始化失败"));
    }
    return std::shared_ptr<HarkwellCppEngine>(
        new HarkwellCppEngine(type, std::move(lang), std::move(*session), limits->max_audio_ms));
}

HarkwellCppEngine::HarkwellCppEngine(asr_model_type::AsrModelType type, std::optional<std::string> language,
                                     std::unique_ptr<HarkwellSessionHandle> session, std::int64_t limit_ms)
    : type_(type), language_(std::move(language)), session_(std::move(session)), limit_ms_(limit_ms) {}

std::optional<std::size_t> HarkwellCppEngine::max_audio_samples() const {
    // Zero or a negative limit means unlimited. Otherwise a limit of 30000 ms gives 480000
    // samples.
    if (limit_ms_ <= 0) return std::nullopt;
    return static_cast<std::size_t>(limit_ms_) * kSamplesPerMs;
}

void register_gguf_engine(EngineConstructors & c, ModelDirLookup lookup, HarkwellLibrary & library) {
    // The constructor owns its copy of `lookup` but only refers to `library`, which must outlive
    // each use of `c.gguf`.
    c.gguf = [lookup = std::move(lookup), &library](asr_model_type::AsrModelType type, const std::string & acceleration,
                                                   const std::string & language) -> EngineResult {
        auto made = HarkwellCppEngine::create(library, lookup, type, acceleration, language);
        if (!made) return std::unexpected(made.error());
        return std::shared_ptr<AsrModel>(std::move(*made));
    };
}

// Turns a library error into the engine's kinds. An aborted run becomes Cancelled and a truncated
// one Incomplete, so callers can tell both from a plain failure; the remaining kinds are Failed,
// with their own text for memory and length.
EngineError run_error(const harkwell_cpp::error::Error & error) {
    switch (error.kind()) {
    case Kind::OutOfMemory: return {EngineErrorKind::Failed, "设备内存不足"};
    case Kind::InputTooLong: return {EngineErrorKind::Failed, "音频片段过长"};
    case Kind::Aborted: return {EngineErrorKind::Cancelled, "识别已取消"};
    case Kind::Truncated: return {EngineErrorKind::Incomplete, "识别结果不完整"};
    default: return {EngineErrorKind::Failed, "语音识别失败"};
    }
}

// Caps the generated tokens at 25 per second of audio, rounded up, plus a fixed 16. One second
// (16000 samples) gives 25 + 16 = 41, a single sample gives 1 + 16 = 17, and empty audio still
// gets 16.
std::int32_t decode_budget(std::size_t samples) {
    constexpr std::uint64_t kTokensPerSecond = 25;
    constexpr std::uint64_t kFrame = 16;
    constexpr std::uint64_t kMax = 1u << 30;  // far beyond any cap; keeps the sum inside 32 bits
    const std::uint64_t speech = (static_cast<std::uint64_t>(samples) * kTokensPerSecond + 15999) / 16000;
    return static_cast<std::int32_t>(std::min(speech, kMax) + kFrame);
}

EngineText HarkwellCppEngine::transcribe(std::vector<float> samples, std::uint32_t sample_rate, const StopCheck & stop) {
    // Audio at another rate is refused, not resampled.
    if (sample_rate != 16000) return std::unexpected(EngineError("音频采样率不正确"));
    const auto n = static_cast<std::uint64_t>(samples.size());
    // Compares by cross-multiplication, so no division can round the length. With a limit of 30000
    // ms, 480000 samples pass and 480001 are refused, in agreement with `max_audio_samples`.
    if (limit_ms_ > 0 && n * 1000u > static_cast<std::uint64_t>(limit_ms_) * 16000u) {
        log.error("GGUF 输入超长: {} samples, 限制 {}ms", n, limit_ms_);
        return std::unexpected(EngineError("音频片段过长"));
    }
    harkwell_cpp::session::RunOptions options;
    options.task = HARKWELL_TASK_TRANSCRIBE;
    options.timestamps = HARKWELL_TIMESTAMPS_NONE;
    options.itn = type_ == asr_model_type::AsrModelType::FunAsrNano ? HARKWELL_SWITCH_OFF : HARKWELL_SWITCH_DEFAULT;
    options.language = language_;
    options.max_new_tokens = decode_budget(samples.size());
    // The stop check goes into the run itself; a run that reports Aborted reaches the caller as
    // Cancelled through `run_error`.
    options.abort = stop;
    // The engine has a single session, so runs take turns. A call waiting here does not consult
    // `stop` until its own run begins.
    const std::lock_guard guard(session_lock_);
    auto result = session_->run(samples, options);
    if (!result) {
        log.error("GGUF 识别失败 {}: {}", to_name(type_), result.error().text());
        return std::unexpected(run_error(result.error()));
    }
    return std::move(result->full_text);
}

}  // namespace quorvel::transcribe
