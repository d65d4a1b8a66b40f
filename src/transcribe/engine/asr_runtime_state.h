#pragma once
// The speech engine's status as the front end sees it, owned by the model service.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "asr_model_type/asr_model_type.h"

namespace quorvel::transcribe {

enum class AsrStatus { Loading, Ready, Error };

std::string_view to_name(AsrStatus s);

struct AsrRuntimeState {
    AsrStatus status = AsrStatus::Loading;
    std::optional<std::string> error_message;  // only meaningful when status is Error
    std::optional<std::string> error_key;      // only meaningful when status is Error
    // Why it failed, as a native error key ("error.download.network"), when that is known.
    std::optional<std::string> error_reason;
    std::optional<asr_model_type::AsrModelType> target_model;
    std::optional<asr_model_type::AsrModelType> loaded_model;
    asr_model_type::AsrModelType saved_model = asr_model_type::AsrModelType::ParaformerChinese;
    std::uint64_t revision = 0;

    // {"error","errorKey","errorReason","loadedModel","revision","savedModel","status","targetModel"}:
    // the keys sorted, "error"/"errorKey" null unless the status is error, "errorReason" null unless
    // it is an error whose reason is known.
    nlohmann::json snapshot() const;
};

}  // namespace quorvel::transcribe
