/*
 * Exposes a FileTranscriber as three IPC commands, turning its results and errors into replies.
 */
#include "transcribe/file_transcribe/file_transcribe_command.h"

#include "logging/log.h"
#include "transcribe/file_transcribe/media_file.h"

namespace quorvel::transcribe {
namespace {

const logging::Logger command_log{"quorvel_lib::transcribe::file_transcribe_command"};

}  // namespace

// The handlers keep a reference to transcriber, so it must outlive the returned specs.
std::vector<ipc::CommandSpec> file_transcribe_command_specs(FileTranscriber & transcriber) {
    return {
        ipc::async_command("transcribe_media_file", [&transcriber](nlohmann::json args) -> ipc::AsyncResult {
            auto path = ipc::Args("transcribe_media_file", args).required<std::string>("filePath");
            // Without a usable filePath the call fails before the transcriber is touched.
            if (!path) co_return std::unexpected(ipc::Failure(path.error()));
            auto result = co_await transcriber.transcribe_media_file(std::move(*path));
            if (!result) co_return std::unexpected(ipc::Failure(std::move(result.error())));
            co_return ipc::Result(result->to_json());
        }),
        ipc::sync_command("cancel_media_transcribe", [&transcriber](const nlohmann::json &) -> ipc::Result {
            command_log.info("用户请求取消转录");
            // Only asks for a stop and answers without waiting; a running transcription notices at
            // its next check, and its own call reports the outcome.
            transcriber.cancel();
            return nlohmann::json(nullptr);
        }),
        ipc::sync_command("get_supported_media_formats", [](const nlohmann::json &) -> ipc::Result {
            return nlohmann::json(supported_media_formats());
        }),
    };
}

}  // namespace quorvel::transcribe
