#include "transcribe/pipeline/vad_pass.h"

#include <exception>

namespace quorvel::transcribe {

asio::awaitable<std::expected<std::vector<VadSegment>, std::string>> detect_speech_segments(
    runtime::Runtime & runtime, std::shared_ptr<const VadEngine> engine, std::shared_ptr<const std::vector<float>> samples) {
    auto detect = [engine = std::move(engine),
                   samples = std::move(samples)]() -> std::expected<std::vector<VadSegment>, std::string> {
        try {
            return engine->detect_segments(*samples);
        } catch (const std::exception & e) {
            return std::unexpected(std::string("推理任务失败: ") + e.what());
        }
    };
    return runtime.run_blocking(std::move(detect));
}

}  // namespace quorvel::transcribe
