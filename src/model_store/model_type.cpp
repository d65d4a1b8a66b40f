#include "model_store/model_type.h"

namespace quorvel::model_store {

std::string_view model_type_name(AsrModelType t) {
    switch (t) {
    case AsrModelType::ParaformerChinese: return "ParaformerChinese";
    case AsrModelType::ParaformerEnglish: return "ParaformerEnglish";
    case AsrModelType::ParaformerChineseContextual: return "ParaformerChineseContextual";
    case AsrModelType::FunAsrNano: return "FunAsrNano";
    case AsrModelType::Qwen3Asr1_7B: return "Qwen3Asr1_7B";
    case AsrModelType::SenseVoiceSmall: return "SenseVoiceSmall";
    }
    return "ParaformerChinese";
}

std::optional<AsrModelType> parse_model_type(std::string_view name) {
    for (auto t : kAllModelTypes)
        if (model_type_name(t) == name) return t;
    return std::nullopt;
}

AsrModelType model_type_or_default(std::string_view name) {
    return parse_model_type(name).value_or(AsrModelType::ParaformerChinese);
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
