#pragma once
// The speech-model commands of the settings window: choose the model, its recognition language and
// the GGUF models' hardware; list the models and the usable GPUs; read the engine status.
#include <vector>

#include "ipc/command.h"
#include "transcribe/engine/asr_model_service.h"

namespace quorvel::transcribe {

// set_asr_model_type, set_gguf_acceleration, set_asr_language (async); get_asr_language,
// get_gguf_acceleration, get_gguf_gpu_devices, get_available_asr_models,
// get_current_asr_model_type, get_asr_engine_status (sync).
std::vector<ipc::CommandSpec> asr_model_command_specs(AsrModelService & service);

// "auto", "cpu", or "gpu:" and the key of one of `devices`.
bool acceleration_allowed(std::string_view value, const std::vector<GgufGpuDevice> & devices);
// "auto", or a language of the model type's own list.
bool language_allowed(asr_model_type::AsrModelType type, std::string_view value);

}  // namespace quorvel::transcribe
