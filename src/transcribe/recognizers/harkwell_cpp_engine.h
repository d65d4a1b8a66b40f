#pragma once
// The GGUF recogniser: the catalogue's FunASR-Nano and Qwen3-ASR models through our speech library's
// binding (harkwell_cpp). What the engine needs of the library sits behind HarkwellLibrary, so the engine's
// rules (acceleration, device keys, version gate, fixed error texts, length checks) are tested with a fake.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "harkwell_cpp/backend.h"
#include "harkwell_cpp/error.h"
#include "harkwell_cpp/model.h"
#include "harkwell_cpp/session.h"
#include "transcribe/asr_model/asr_model.h"
#include "transcribe/asr_model/engine_factory.h"
#include "transcribe/recognizers/model_files.h"

namespace quorvel::transcribe {

// One run session of a loaded model; keeps its model alive.
class HarkwellSessionHandle {
public:
    virtual ~HarkwellSessionHandle() = default;
    virtual harkwell_cpp::error::Result<harkwell_cpp::model::Limits> limits() const = 0;
    virtual harkwell_cpp::error::Result<harkwell_cpp::result::Transcript> run(
        std::span<const float> samples, const harkwell_cpp::session::RunOptions & options) = 0;
};

class HarkwellModelHandle {
public:
    virtual ~HarkwellModelHandle() = default;
    virtual std::string arch() const = 0;
    virtual bool supports(std::uint8_t feature) const = 0;
    virtual harkwell_cpp::model::Capabilities capabilities() const = 0;
    virtual std::string backend() const = 0;
    // The session holds the model: the handle may be dropped afterwards.
    virtual harkwell_cpp::error::Result<std::unique_ptr<HarkwellSessionHandle>> session() const = 0;
};

class HarkwellLibrary {
public:
    virtual ~HarkwellLibrary() = default;

    // The one-time start: log forwarding, then the default backends (a failure is logged and ignored).
    // Later calls return at once, also after a failure.
    void init_backends();

    virtual std::vector<harkwell_cpp::backend::Device> devices() = 0;
    // The base versions of the library and the binding agree (computed once).
    virtual harkwell_cpp::error::Result<void> ensure_compatible() = 0;
    virtual harkwell_cpp::error::Result<std::unique_ptr<HarkwellModelHandle>> load(
        std::string_view path, std::int32_t backend_request, const std::optional<harkwell_cpp::backend::Device> & device) = 0;

protected:
    virtual void init_logging() = 0;
    virtual harkwell_cpp::error::Result<void> init_backends_default() = 0;

private:
    std::once_flag started_;
};

// The library of this process, over harkwell_cpp.
HarkwellLibrary & process_harkwell_library();

// ["<kind>","id","<id>"] or ["<kind>","name","<name>"], compact JSON.
std::string device_key(const harkwell_cpp::backend::Device & device);

// The usable GPUs of the library's device list (GPU and integrated GPU), after the one-time start.
struct GgufGpu {
    std::string id;  // device_key
    std::string name;  // the description, else the name
    std::uint64_t total_vram_mb = 0;
};
std::vector<GgufGpu> gguf_gpu_devices(HarkwellLibrary & library);

// The file and architecture of each GGUF catalogue model.
struct GgufModelFile {
    std::string_view dir;
    std::string_view file;
    std::string_view arch;
};
std::optional<GgufModelFile> gguf_model_file(asr_model_type::AsrModelType type);

class HarkwellCppEngine final : public AsrModel {
public:
    static std::expected<std::shared_ptr<HarkwellCppEngine>, std::string> create(HarkwellLibrary & library,
                                                                               const ModelDirLookup & lookup,
                                                                               asr_model_type::AsrModelType type,
                                                                               const std::string & acceleration,
                                                                               const std::string & language);

    asr_model_type::AsrModelType model_type() const override { return type_; }
    // Each run may write decode_budget(samples) tokens and stops when `stop` asks (polled before every step).
    EngineText transcribe(std::vector<float> samples, std::uint32_t sample_rate, const StopCheck & stop) override;
    std::optional<std::size_t> max_audio_samples() const override;

    const std::optional<std::string> & language() const { return language_; }
    std::int64_t limit_ms() const { return limit_ms_; }

private:
    HarkwellCppEngine(asr_model_type::AsrModelType type, std::optional<std::string> language,
                      std::unique_ptr<HarkwellSessionHandle> session, std::int64_t limit_ms);

    asr_model_type::AsrModelType type_;
    std::optional<std::string> language_;
    std::mutex session_lock_;
    std::unique_ptr<HarkwellSessionHandle> session_;  // one run at a time, under session_lock_
    std::int64_t limit_ms_;
};

// Fills the engine factory's GGUF slot (FunAsrNano and Qwen3Asr1_7B). Both references must outlive the table.
void register_gguf_engine(EngineConstructors & constructors, ModelDirLookup lookup, HarkwellLibrary & library);

// What the engine returns for a failed run: cut (the budget or the context ran out) is incomplete, aborted is
// cancelled, anything else a failure; each with its fixed text.
EngineError run_error(const harkwell_cpp::error::Error & error);

// The most tokens one run may write for `samples` at 16 kHz: 25 a second of audio, well above what real
// speech gives (fast Chinese stays under 10, digits read one by one about as many), plus 16 for what a
// transcript opens and closes with ("language <name><asr_text>", the end token). A decoder that does not end
// stops in proportion to its audio; the library's own cap (256) still holds for long pieces.
std::int32_t decode_budget(std::size_t samples);

}  // namespace quorvel::transcribe
