#pragma once
// The recording session's command: toggle_recording, a start or a stop as the widget's button asks.
#include <vector>

#include "ipc/command.h"
#include "recording/session_control.h"

namespace quorvel::dictation {

std::vector<ipc::CommandSpec> dictation_commands(recording::RecordingControl & control);

}  // namespace quorvel::dictation
