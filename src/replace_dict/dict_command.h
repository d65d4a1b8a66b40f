#pragma once
// IPC commands of the dictionary page: get, save, import and export.
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/command_error.h"
#include "ipc/command.h"
#include "replace_dict/dict_runtime.h"
#include "replace_dict/replace_dict.h"
#include "runtime/runtime.h"

namespace quorvel::replace_dict {

struct ReplaceDictCommands {
    ReplaceDictRuntimeStore & store;
    PathResolver resolve;

    std::expected<ReplaceDictConfig, std::string> get_postprocess_config() const;
    std::expected<bool, error::CommandError> save_postprocess_config(const SaveReplaceDictPayload & payload) const;
    std::expected<Json, error::CommandError> import_replace_dict(const std::string & file_path) const;
    std::expected<std::string, error::CommandError> export_replace_dict(const std::string & output_path) const;
};

error::CommandError map_replace_dict_save_error(const std::string & text);

// Rows for the command table, bound to the given store and resolver; the save runs on `runtime`'s
// blocking pool.
std::vector<ipc::CommandSpec> replace_dict_command_specs(ReplaceDictRuntimeStore & store, PathResolver resolve,
                                                        runtime::Runtime & runtime);

}  // namespace quorvel::replace_dict
