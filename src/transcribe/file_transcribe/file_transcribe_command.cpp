#include "transcribe/file_transcribe/file_transcribe_command.h"

namespace quorvel::transcribe {

std::vector<ipc::CommandSpec> file_transcribe_command_specs(FileTranscriber & transcriber) {
    return {
        ipc::async_command("transcribe_media_file", [&transcriber](nlohmann::json args) -> ipc::AsyncResult {
            auto path = ipc::Args("transcribe_media_file", args).required<std::string>("filePath");
            if (!path) co_return std::unexpected(ipc::Failure(path.error()));
            auto result = co_await transcriber.transcribe_media_file(std::move(*path));
            if (!result) co_return std::unexpected(ipc::Failure(std::move(result.error())));
            co_return ipc::Result(result->to_json());
        }),
    };
}

}  // namespace quorvel::transcribe
