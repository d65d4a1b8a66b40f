/*
 * Picks the constructor slot for a model type and passes it only the settings that slot takes. The
 * outcome is a non-null recogniser or an error text, so callers need no null check of their own.
 */
#include "transcribe/asr_model/engine_factory.h"

namespace quorvel::transcribe {

std::string engine_unavailable_text(asr_model_type::AsrModelType type) {
    return "该模型类型的识别引擎不可用: " + std::string(to_name(type));
}

EngineResult create_engine(const EngineConstructors & c, asr_model_type::AsrModelType type, const std::string & acceleration,
                           const std::string & language) {
    auto call = [&](const auto & ctor, auto &&... args) -> EngineResult {
        // Calling an empty std::function would throw; this turns it into an ordinary error.
        if (!ctor) return std::unexpected(engine_unavailable_text(type));
        auto made = ctor(std::forward<decltype(args)>(args)...);
        // A constructor that reports success must hand over a recogniser.
        if (made && !*made) return std::unexpected(engine_unavailable_text(type));
        return made;
    };
    switch (type) {
    case asr_model_type::AsrModelType::ParaformerChinese: return call(c.paraformer_chinese);
    case asr_model_type::AsrModelType::ParaformerEnglish: return call(c.paraformer_english);
    case asr_model_type::AsrModelType::ParaformerChineseContextual: return call(c.paraformer_contextual);
    case asr_model_type::AsrModelType::SenseVoiceSmall: return call(c.sense_voice, language);
    case asr_model_type::AsrModelType::FunAsrNano:
    // Both types share one slot, so the type goes along to tell the constructor which one is
    // wanted.
    case asr_model_type::AsrModelType::Qwen3Asr1_7B: return call(c.gguf, type, acceleration, language);
    }
    // Catches a type value that matches no case.
    return std::unexpected(engine_unavailable_text(type));
}

}  // namespace quorvel::transcribe
