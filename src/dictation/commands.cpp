#include "dictation/commands.h"

namespace quorvel::dictation {

std::vector<ipc::CommandSpec> dictation_commands(recording::RecordingControl & control) {
    std::vector<ipc::CommandSpec> rows;
    // No template and no shortcut: the command is not a key press.
    rows.push_back(ipc::async_command("toggle_recording", [&control](nlohmann::json) -> ipc::AsyncResult {
        auto toggle = control.toggle_recording(recording::RecordingContext{});
        auto r = co_await std::move(toggle);
        if (!r) co_return std::unexpected(ipc::Failure(std::move(r.error())));
        co_return nlohmann::json(nullptr);
    }));
    return rows;
}

}  // namespace quorvel::dictation
