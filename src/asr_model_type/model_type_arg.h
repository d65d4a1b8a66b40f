#pragma once
// The `modelType` argument of the speech-model and model-store commands: the type's name or the
// object form ({"SenseVoiceSmall": null}); a missing key or a value that does not read fails the way
// every argument does.
#include <expected>
#include <string>
#include <string_view>

#include "ipc/command.h"
#include "asr_model_type/asr_model_type.h"

namespace quorvel::asr_model_type {

inline std::expected<AsrModelType, std::string> read_model_type_arg(const ipc::Args & args,
                                                                    std::string_view key = "modelType") {
    auto raw = args.required<nlohmann::json>(key);
    if (!raw) return std::unexpected(raw.error());
    auto type = read_asr_model_type(*raw);
    if (!type) return std::unexpected(args.invalid(key, type.error()));
    return *type;
}

}  // namespace quorvel::asr_model_type
