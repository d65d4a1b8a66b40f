#pragma once
// Commands whose small work lives in the command table itself rather than in a module.
#include <functional>
#include <string>
#include <vector>

#include "settings/settings_store.h"
#include "ipc/command.h"

namespace quorvel::app {

// The single keys that can be bound as the recording hotkey.
std::vector<std::string> hotkey_capabilities();

// Media file extensions the file transcription accepts, lower case, without the dot.
std::vector<std::string> supported_media_formats();

struct TableCommandDeps {
    const SettingsStore & settings;
};

// get_floating_ball_enabled, get_hotkey_capabilities, cancel_media_transcribe,
// get_supported_media_formats. All synchronous and never failing.
std::vector<ipc::CommandSpec> table_commands(TableCommandDeps deps);

}  // namespace quorvel::app
