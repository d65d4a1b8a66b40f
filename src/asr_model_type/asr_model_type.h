#pragma once
// The six speech-model types, stored, sent and logged by their exact names.
#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::asr_model_type {

enum class AsrModelType {
    ParaformerChinese,
    ParaformerEnglish,
    ParaformerChineseContextual,
    FunAsrNano,
    Qwen3Asr1_7B,
    SenseVoiceSmall,
};

inline constexpr std::array<AsrModelType, 6> kAllAsrModelTypes{
    AsrModelType::ParaformerChinese, AsrModelType::ParaformerEnglish, AsrModelType::ParaformerChineseContextual,
    AsrModelType::FunAsrNano,        AsrModelType::Qwen3Asr1_7B,      AsrModelType::SenseVoiceSmall,
};

std::string_view to_name(AsrModelType t);
// Exact, case-sensitive match of one of the six names.
std::optional<AsrModelType> asr_model_type_from_name(std::string_view name);

// The command-argument form: the name as a JSON string, or an object with exactly one member named
// after a type whose value is null. Anything else gives the reader's reason.
std::expected<AsrModelType, std::string> read_asr_model_type(const nlohmann::json & value);

// The three Paraformer types (punctuation runs after them) and the two GGUF types.
bool is_paraformer(AsrModelType t);
bool is_gguf(AsrModelType t);

// Recognition language codes the model offers, in list order; empty for models without a choice.
// The one list: the language setting, its command and the model list all read it.
const std::vector<std::string> & model_languages(AsrModelType t);

inline void to_json(nlohmann::json & j, AsrModelType t) { j = std::string(to_name(t)); }
inline void to_json(nlohmann::ordered_json & j, AsrModelType t) { j = std::string(to_name(t)); }

}  // namespace quorvel::asr_model_type
