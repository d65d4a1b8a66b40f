#pragma once
// Loads the selected speech model at every start, downloading it first when its files are not
// complete, so that dictation can begin without any action.
#include "transcribe/engine/asr_model_service.h"

namespace quorvel::transcribe {

// The model type the settings text names exactly; anything else means ParaformerChinese.
asr_model_type::AsrModelType selected_model_type(std::string_view asr_model_type_text);

// Called once by the setup hook: gives the gate its event channel (first call only), then starts the
// start-up body as a coroutine on the run time and returns without waiting.
void spawn_startup_initialization(AsrModelService & service);

// The start-up body. Gives the lease back on every exit: inside its final status publication, or
// when it ends otherwise. The download and the loads run on the blocking pool; the body awaits them.
asio::awaitable<void> run_startup_initialization(AsrModelService & service, StartupLease lease);

}  // namespace quorvel::transcribe
