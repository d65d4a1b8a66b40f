#pragma once
// The six recognition model types, stored, sent and logged by these exact names.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::model_store {

enum class AsrModelType {
    ParaformerChinese,
    ParaformerEnglish,
    ParaformerChineseContextual,
    FunAsrNano,
    Qwen3Asr1_7B,
    SenseVoiceSmall,
};

inline constexpr std::size_t kModelTypeCount = 6;
inline constexpr std::array<AsrModelType, kModelTypeCount> kAllModelTypes = {
    AsrModelType::ParaformerChinese, AsrModelType::ParaformerEnglish, AsrModelType::ParaformerChineseContextual,
    AsrModelType::FunAsrNano,        AsrModelType::Qwen3Asr1_7B,      AsrModelType::SenseVoiceSmall,
};

std::string_view model_type_name(AsrModelType t);
// Exact, case-sensitive match of a name; none for anything else.
std::optional<AsrModelType> parse_model_type(std::string_view name);
// The settings reading: any name that is not one of the other five means ParaformerChinese.
AsrModelType model_type_or_default(std::string_view name);

// Recognition language codes the model offers, in list order; empty for models without a choice.
const std::vector<std::string> & model_languages(AsrModelType t);

}  // namespace quorvel::model_store
