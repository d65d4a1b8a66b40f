#pragma once
// The session's own IPC commands: the state queries and the desktop notification the widget asks
// for when the panel is disabled.
#include <vector>

#include "ipc/command.h"
#include "platform/shell/shell_api.h"
#include "recording/recording_runtime.h"

namespace quorvel::recording {

// get_recording_state, get_recording_session_snapshot, show_recording_notification.
std::vector<ipc::CommandSpec> recording_commands(SharedRecordingRuntime & recording, platform::shell::Notifier & notifier);

}  // namespace quorvel::recording
