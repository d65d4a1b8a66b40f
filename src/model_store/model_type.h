#pragma once
// What the model store adds to the model types: the settings reading of a type name. The
// recognition languages each model offers are the model types' own list.
#include <string>
#include <string_view>
#include <vector>

#include "asr_model_type/asr_model_type.h"

namespace quorvel::model_store {

using asr_model_type::AsrModelType;
inline constexpr std::size_t kModelTypeCount = asr_model_type::kAllAsrModelTypes.size();

// Any text that is not exactly one of the other five names means ParaformerChinese.
AsrModelType model_type_or_default(std::string_view name);

using asr_model_type::model_languages;

}  // namespace quorvel::model_store
