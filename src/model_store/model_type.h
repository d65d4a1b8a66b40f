#pragma once
// What the model store adds to the model types: the settings reading of a type name and the
// recognition languages each model offers.
#include <string>
#include <string_view>
#include <vector>

#include "transcribe/asr_model/asr_model_type.h"

namespace quorvel::model_store {

using transcribe::AsrModelType;
inline constexpr std::size_t kModelTypeCount = transcribe::kAllAsrModelTypes.size();

// Any text that is not exactly one of the other five names means ParaformerChinese.
AsrModelType model_type_or_default(std::string_view name);

// Recognition language codes the model offers, in list order; empty for models without a choice.
const std::vector<std::string> & model_languages(AsrModelType t);

}  // namespace quorvel::model_store
