#pragma once
// The command rows of file transcription: transcribe_media_file (asynchronous; its failures are
// CommandErrors), cancel_media_transcribe and get_supported_media_formats (synchronous, never failing).
#include <vector>

#include "ipc/command.h"
#include "transcribe/file_transcribe/file_transcribe_engine.h"

namespace quorvel::transcribe {

std::vector<ipc::CommandSpec> file_transcribe_command_specs(FileTranscriber & transcriber);

}  // namespace quorvel::transcribe
