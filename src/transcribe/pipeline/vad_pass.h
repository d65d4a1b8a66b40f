#pragma once
// The voice-activity pass of a recording, driven from a coroutine: the detector (features, chunks
// of 6000 frames with the caches carried over, the per-frame rule with its noise floor, the segment
// state machine) runs on the blocking pool, each chunk's model run under a native-job lease of its
// own, so the io thread only waits.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "runtime/runtime.h"
#include "transcribe/frontend/vad_engine.h"

namespace quorvel::transcribe {

// 16 kHz samples and what keeps them alive while a detection runs on another thread: a recording's
// buffer, or a decoded file's (which is never copied into a vector).
struct SharedSamples {
    std::shared_ptr<const void> owner;
    std::span<const float> samples;

    SharedSamples(std::shared_ptr<const std::vector<float>> v)  // NOLINT: a recording converts as it is
        : owner(v), samples(v ? std::span<const float>(*v) : std::span<const float>()) {}
    SharedSamples(std::shared_ptr<const void> o, std::span<const float> s) : owner(std::move(o)), samples(s) {}
};

// The speech finder of the live pipeline and the file transcription: the 16 kHz samples in, the
// segments (or the error text) out.
using SpeechDetector =
    std::function<asio::awaitable<std::expected<std::vector<VadSegment>, std::string>>(SharedSamples samples)>;

// The detector over the process-wide FSMN engine: `get_instance` creates it on first use (it may
// load the model, so it is called on the blocking pool; a failure is returned and retried next
// time), then the pass runs; "推理任务失败: …" when the detection job itself dies.
SpeechDetector vad_detector(runtime::Runtime & runtime,
                            std::function<std::expected<std::shared_ptr<const VadEngine>, std::string>()> get_instance);
// The same over VadEngine::get_instance(env); `env` must outlive the detector.
SpeechDetector vad_detector(runtime::Runtime & runtime, const VadEnvironment & env);

}  // namespace quorvel::transcribe
