/*
 * Maps model types to names and back; the reverse lookup compares with the forward one, so a
 * spelling lives in one place.
 */
#include "transcribe/asr_model/asr_model_type.h"

namespace quorvel::transcribe {

std::string_view to_name(AsrModelType t) {
    switch (t) {
    case AsrModelType::ParaformerChinese: return "ParaformerChinese";
    case AsrModelType::ParaformerEnglish: return "ParaformerEnglish";
    case AsrModelType::ParaformerChineseContextual: return "ParaformerChineseContextual";
    case AsrModelType::FunAsrNano: return "FunAsrNano";
    case AsrModelType::Qwen3Asr1_7B: return "Qwen3Asr1_7B";
    case AsrModelType::SenseVoiceSmall: return "SenseVoiceSmall";
    }
    // Reached only by a value outside the cases above, which then reads as ParaformerChinese.
    return "ParaformerChinese";
}

std::optional<AsrModelType> asr_model_type_from_name(std::string_view name) {
    // Exact, case-sensitive comparison: "funasrnano" gives nullopt.
    for (auto t : kAllAsrModelTypes)
        if (to_name(t) == name) return t;
    return std::nullopt;
}

}  // namespace quorvel::transcribe
