#pragma once
// The updater as the shell's plug-in: "plugin:updater|check" (null, or the pending update's
// metadata and resource id), "plugin:updater|download" and "plugin:updater|download_and_install"
// (progress on the `onEvent` channel: Started {contentLength}, Progress {chunkLength}, Finished),
// and "plugin:updater|install". The work runs off the main thread.
#include <functional>
#include <memory>

#include "platform/shell/shell_api.h"
#include "updater/updater.h"

namespace quorvel::updater {

using Spawn = std::function<void(std::function<void()>)>;

void register_updater_plugin(platform::shell::Shell & shell, std::shared_ptr<const Updater> updater, Spawn spawn);

}  // namespace quorvel::updater
