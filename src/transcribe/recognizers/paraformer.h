#pragma once
// The Chinese and English Paraformer-large recognisers: twins that differ only in their model
// directory, their texts and the levels of some records. Features are computed on the calling
// thread; the model runs one call at a time under the session's lock.
#include <expected>
#include <memory>
#include <string>

#include "transcribe/asr_model/asr_model.h"
#include "transcribe/recognizers/model_files.h"
#include "transcribe/recognizers/paraformer_core.h"

namespace quorvel::transcribe {

inline constexpr const char * kParaformerChineseDir = "speech_paraformer-large_asr_nat-zh-cn-16k-common-vocab8404-onnx";
inline constexpr const char * kParaformerEnglishDir = "speech_paraformer-large_asr_nat-en-16k-common-vocab10020-onnx";

struct ParaformerVariant;

class ParaformerEngine : public AsrModel {
public:
    asr_model_type::AsrModelType model_type() const override { return type_; }
    // Errors: "音频数据为空", "重采样后音频数据为空", the front end's and the model run's messages.
    EngineText transcribe(std::vector<float> samples, std::uint32_t sample_rate, const StopCheck & stop) override;

protected:
    struct Parts {
        ParaformerFront front;
        std::shared_ptr<LockedSession> session;
    };
    static std::expected<Parts, std::string> load(const ParaformerVariant & variant, const ModelDirLookup & lookup);
    ParaformerEngine(asr_model_type::AsrModelType type, Parts parts) : type_(type), parts_(std::move(parts)) {}

private:
    asr_model_type::AsrModelType type_;
    Parts parts_;
};

class ParaformerChineseEngine final : public ParaformerEngine {
public:
    static std::expected<std::shared_ptr<ParaformerChineseEngine>, std::string> create(const ModelDirLookup & lookup);

private:
    using ParaformerEngine::ParaformerEngine;
};

class ParaformerEnglishEngine final : public ParaformerEngine {
public:
    static std::expected<std::shared_ptr<ParaformerEnglishEngine>, std::string> create(const ModelDirLookup & lookup);

private:
    using ParaformerEngine::ParaformerEngine;
};

}  // namespace quorvel::transcribe
