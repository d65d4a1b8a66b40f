#pragma once
// The catalogue commands of the front end: list_providers, add_provider, update_provider,
// delete_provider, add_model, delete_model. Records travel in their IPC form (catalog_model.h).
#include <vector>

#include "ai_providers/catalog_store.h"
#include "ipc/command.h"

namespace quorvel::ai_providers {

std::vector<ipc::CommandSpec> provider_commands(ProviderCatalog & catalogue);

}  // namespace quorvel::ai_providers
