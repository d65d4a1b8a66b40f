#include "model_store/model_type.h"

namespace quorvel::model_store {

AsrModelType model_type_or_default(std::string_view name) {
    return transcribe::asr_model_type_from_name(name).value_or(AsrModelType::ParaformerChinese);
}

const std::vector<std::string> & model_languages(AsrModelType t) {
    static const std::vector<std::string> none;
    static const std::vector<std::string> sense_voice = {"zh", "en", "yue", "ja", "ko"};
    static const std::vector<std::string> qwen3 = {"zh", "en", "yue", "ar", "de", "fr", "es", "pt", "id", "it",
                                                   "ko", "ru", "th", "vi", "ja", "tr", "hi", "ms", "nl", "sv",
                                                   "da", "fi", "pl", "cs", "fil", "fa", "el", "ro", "hu", "mk"};
    switch (t) {
    case AsrModelType::SenseVoiceSmall: return sense_voice;
    case AsrModelType::Qwen3Asr1_7B: return qwen3;
    default: return none;
    }
}

}  // namespace quorvel::model_store
