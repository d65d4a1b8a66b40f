/*
 * Builds the rows of the command table whose handlers are a line or two long. Each handler ignores
 * its arguments and answers at once with JSON.
 */
#include "app/table_commands.h"

#include <nlohmann/json.hpp>

#include "hotkey/hotkey_binding.h"
#include "logging/log.h"
#include "transcribe/file_transcribe/cancel_flag.h"
#include "transcribe/file_transcribe/media_file.h"

namespace quorvel::app {

using nlohmann::json;
using ipc::Mode;
using ipc::Result;

std::vector<std::string> hotkey_capabilities() { return hotkey::hotkey_capabilities(); }

std::vector<std::string> supported_media_formats() { return transcribe::supported_media_formats(); }

std::vector<ipc::CommandSpec> table_commands(TableCommandDeps deps) {
    // The row keeps a pointer to the store, not a reference to `deps`, which is a by-value
    // parameter and gone once this returns. The store must therefore outlive the rows.
    const SettingsStore * settings = &deps.settings;
    return {
        {"get_floating_ball_enabled", Mode::Sync,
         [settings](const json &) -> Result { return json(settings->load_ui_settings().floating_ball_enabled); }},
        {"get_hotkey_capabilities", Mode::Sync,
         [](const json &) -> Result { return json{{"single_modifiers", hotkey_capabilities()}}; }},
        {"cancel_media_transcribe", Mode::Sync,
         [](const json &) -> Result {
             static const logging::Logger log{"quorvel_lib::transcribe::file_transcribe_command"};
             log.info("用户请求取消转录");
             // Only raises the shared flag and answers null; it does not wait for a transcription
             // to notice.
             transcribe::TRANSCRIBE_CANCEL_FLAG.store(true);
             return json(nullptr);
         }},
        {"get_supported_media_formats", Mode::Sync, [](const json &) -> Result { return json(supported_media_formats()); }},
    };
}

}  // namespace quorvel::app
