#pragma once
// IPC commands of the hotword page: get, save, import and export `hotwords.txt`.
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/command_error.h"
#include "ipc/command.h"
#include "paths/path_resolver.h"

namespace quorvel::transcribe {

class HotwordCommands {
public:
    // `schedule_reconcile(reason)` hands the saved list to the hotword runtime.
    HotwordCommands(paths::PathResolver resolve, std::function<void(std::string)> schedule_reconcile);

    std::expected<std::vector<std::string>, std::string> get_hotwords() const;
    std::expected<void, error::CommandError> save_hotwords(const std::vector<std::string> & hotwords) const;
    std::expected<nlohmann::ordered_json, error::CommandError> import_hotwords(const std::string & file_path) const;
    std::expected<std::string, error::CommandError> export_hotwords(const std::string & output_path) const;

    std::vector<ipc::CommandSpec> specs() const;

private:
    paths::PathResolver resolve_;
    std::function<void(std::string)> schedule_;
};

// The first entry over 20 characters fails with 3001 "error.hotword.too_long".
std::expected<void, error::CommandError> validate_hotword_lengths(const std::vector<std::string> & hotwords);

}  // namespace quorvel::transcribe
