#pragma once
// Turns a model type into a running recogniser. Each family registers its constructor in one slot
// of `EngineConstructors`; the slot's signature fixes which settings texts reach it. A slot left
// empty means the engine is not built into this program, and the factory says so.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "transcribe/asr_model/asr_model.h"

namespace quorvel::transcribe {

using EngineResult = std::expected<std::shared_ptr<AsrModel>, std::string>;

struct EngineConstructors {
    std::function<EngineResult()> paraformer_chinese;
    std::function<EngineResult()> paraformer_english;
    std::function<EngineResult()> paraformer_contextual;
    std::function<EngineResult(const std::string & language)> sense_voice;
    // FunAsrNano and Qwen3Asr1_7B: one recogniser type for both.
    std::function<EngineResult(asr_model_type::AsrModelType type, const std::string & acceleration, const std::string & language)> gguf;
};

// "该模型类型的识别引擎不可用: " followed by the type's name.
std::string engine_unavailable_text(asr_model_type::AsrModelType type);

// Calls the constructor of `type`; a constructor's error text comes back unchanged. Reads model
// files and builds inference sessions: run it on the blocking pool.
EngineResult create_engine(const EngineConstructors & constructors, asr_model_type::AsrModelType type, const std::string & acceleration,
                           const std::string & language);

}  // namespace quorvel::transcribe
