#pragma once
// The model-store IPC commands bound to the service.
#include <vector>

#include "ipc/command.h"
#include "model_store/model_store.h"

namespace quorvel::model_store {

// download_model_by_type, delete_asr_model, set_model_store_dir (async); get_model_store_dir,
// open_model_store_dir, selected_model_needs_download (sync).
std::vector<ipc::CommandSpec> commands(ModelStore & store);

}  // namespace quorvel::model_store
