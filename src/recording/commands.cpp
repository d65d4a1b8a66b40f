/*
 * Builds the table of synchronous IPC commands that read the shared recording state or show a
 * desktop notification. The handlers keep references to the runtime and the notifier, so both must
 * outlive the returned rows.
 */
#include "recording/commands.h"

#include "error/command_error.h"

namespace quorvel::recording {

std::vector<ipc::CommandSpec> recording_commands(SharedRecordingRuntime & recording, platform::shell::Notifier & notifier) {
    std::vector<ipc::CommandSpec> rows;
    rows.push_back(ipc::sync_command("get_recording_state", [&recording](const nlohmann::json &) -> ipc::Result {
        return nlohmann::json(recording.is_recording());
    }));
    rows.push_back(
        ipc::sync_command("get_recording_session_snapshot", [&recording](const nlohmann::json &) -> ipc::Result {
            return recording.snapshot().to_json();
        }));
    rows.push_back(
        ipc::sync_command("show_recording_notification", [&notifier](const nlohmann::json & args) -> ipc::Result {
            // Arguments are checked in order, title then body, and the first bad one ends the call
            // before anything is shown.
            ipc::Args a("show_recording_notification", args);
            auto title = a.required<std::string>("title");
            if (!title) return std::unexpected(ipc::Failure(title.error()));
            auto body = a.required<std::string>("body");
            if (!body) return std::unexpected(ipc::Failure(body.error()));
            // The notifier's own error text travels as details of a fixed error row, and success
            // answers with JSON null.
            if (auto sent = notifier.notify(*title, *body); !sent)
                return std::unexpected(
                    ipc::Failure(error::of(error::rows::microphone_notification_failed).with_details(sent.error())));
            return nlohmann::json(nullptr);
        }));
    return rows;
}

}  // namespace quorvel::recording
