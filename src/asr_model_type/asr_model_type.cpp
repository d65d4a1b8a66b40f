/*
 * Converts speech-model types to and from their exact names, and answers which family a type
 * belongs to and which languages it offers. Lookup by name runs to_name over kAllAsrModelTypes and
 * compares, so the switch settles the spelling in both directions. The JSON reader reduces its two
 * accepted shapes to a name and passes it to that lookup.
 */
#include "asr_model_type/asr_model_type.h"

namespace quorvel::asr_model_type {

std::string_view to_name(AsrModelType t) {
    switch (t) {
    case AsrModelType::ParaformerChinese: return "ParaformerChinese";
    case AsrModelType::ParaformerEnglish: return "ParaformerEnglish";
    case AsrModelType::ParaformerChineseContextual: return "ParaformerChineseContextual";
    case AsrModelType::FunAsrNano: return "FunAsrNano";
    case AsrModelType::Qwen3Asr1_7B: return "Qwen3Asr1_7B";
    case AsrModelType::SenseVoiceSmall: return "SenseVoiceSmall";
    }
    // Reached only by a value outside the enumerators, such as a bad cast. The switch has no
    // default, so a compiler can warn when a new type lacks its case.
    return "ParaformerChinese";
}

std::optional<AsrModelType> asr_model_type_from_name(std::string_view name) {
    // A type left out of kAllAsrModelTypes is not found here, even if to_name knows it.
    for (auto t : kAllAsrModelTypes)
        if (to_name(t) == name) return t;
    return std::nullopt;
}

std::expected<AsrModelType, std::string> read_asr_model_type(const nlohmann::json & value) {
    auto by_name = [](std::string_view name) -> std::expected<AsrModelType, std::string> {
        if (auto t = asr_model_type_from_name(name)) return *t;
        return std::unexpected("unknown variant `" + std::string(name) +
                               "`, expected one of `ParaformerChinese`, `ParaformerEnglish`, "
                               "`ParaformerChineseContextual`, `FunAsrNano`, `Qwen3Asr1_7B`, `SenseVoiceSmall`");
    };
    if (value.is_string()) return by_name(value.get_ref<const std::string &>());
    if (value.is_object()) {
        // Checked before begin() is dereferenced, which an empty object does not allow; {} gives
        // "found 0".
        if (value.size() != 1) return std::unexpected("expected an object with exactly one member, found " +
                                                      std::to_string(value.size()));
        const auto it = value.begin();
        // The value is judged before the name, so {"Other": 1} gets this message and {"Other":
        // null} the unknown-variant one.
        if (!it.value().is_null()) return std::unexpected("expected unit variant `" + it.key() + "`");
        return by_name(it.key());
    }
    return std::unexpected(std::string("invalid type: ") + value.type_name() + ", expected a model type name");
}

bool is_paraformer(AsrModelType t) {
    return t == AsrModelType::ParaformerChinese || t == AsrModelType::ParaformerEnglish ||
           t == AsrModelType::ParaformerChineseContextual;
}

bool is_gguf(AsrModelType t) { return t == AsrModelType::FunAsrNano || t == AsrModelType::Qwen3Asr1_7B; }

const std::vector<std::string> & model_languages(AsrModelType t) {
    // Function-local statics are built once, even under concurrent first calls, so the returned
    // reference stays valid after the call.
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

}  // namespace quorvel::asr_model_type
