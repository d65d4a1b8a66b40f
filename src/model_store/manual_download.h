#pragma once
// Fetching a model by hand: where each file of a model type goes in the store and where it comes
// from on the model hub, with its exact size, so that a machine without the app's network access can
// still bring the files (model management shows it), and opening one entry's folder.
//   get_model_files: [{modelType, folders: [{dirName, folder, source, complete,
//                      files: [{path, size, url, present}]}]}], in the model list's order.
//   open_model_folder (`dirName`, a catalogue entry): creates the entry's folder in the store and
//                      opens it in the file manager.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/command.h"
#include "json/json.h"
#include "model_store/model_store.h"
#include "platform/system/process_launcher.h"

namespace quorvel::model_store {

// The answer of get_model_files for the store as it is now; `hub_url` as the downloader uses it.
Json model_files(const ModelStore & store, std::string_view hub_url);

std::expected<void, std::string> open_model_folder(const ModelStore & store, platform::system::ProcessLauncher & launcher,
                                                   std::string_view dir_name);

std::vector<ipc::CommandSpec> manual_download_commands(ModelStore & store, platform::system::ProcessLauncher & launcher);

}  // namespace quorvel::model_store
