#include "transcribe/pipeline/vad_pass.h"

#include <exception>

namespace quorvel::transcribe {

SpeechDetector vad_detector(runtime::Runtime & runtime,
                            std::function<std::expected<std::shared_ptr<const VadEngine>, std::string>()> get_instance) {
    using GetInstance = decltype(get_instance);
    auto shared = std::make_shared<const GetInstance>(std::move(get_instance));
    return [&runtime, shared](SharedSamples samples) {
        // One blocking job: the engine's creation (a model load the first time) and the pass, whose
        // chunks each take their own native-job lease inside the detector.
        auto detect = [shared, samples = std::move(samples)]() -> std::expected<std::vector<VadSegment>, std::string> {
            auto engine = (*shared)();
            if (!engine) return std::unexpected(std::move(engine.error()));
            try {
                return (*engine)->detect_segments(samples.samples);
            } catch (const std::exception & e) {
                return std::unexpected(std::string("推理任务失败: ") + e.what());
            }
        };
        return runtime.run_blocking(std::move(detect));
    };
}

SpeechDetector vad_detector(runtime::Runtime & runtime, const VadEnvironment & env) {
    return vad_detector(runtime, [&env] { return VadEngine::get_instance(env); });
}

}  // namespace quorvel::transcribe
