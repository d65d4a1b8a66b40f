#pragma once
// The voice-activity pass of a recording, driven from a coroutine: the detector (features, chunks
// of 6000 frames with the caches carried over, the per-frame rule with its noise floor, the segment
// state machine) runs on the blocking pool, each chunk's model run under a native-job lease of its
// own, so the io thread only waits.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "runtime/runtime.h"
#include "transcribe/frontend/vad_engine.h"

namespace quorvel::transcribe {

// A recording's speech finder as the live pipeline uses it: the 16 kHz buffer in, the segments (or
// the error text) out.
using SpeechDetector = std::function<asio::awaitable<std::expected<std::vector<VadSegment>, std::string>>(
    std::shared_ptr<const std::vector<float>> samples)>;

// The detector over the process-wide FSMN engine: `get_instance` creates it on first use (it may
// load the model, so it is called on the blocking pool; a failure is returned and retried next
// time), then the pass runs; "推理任务失败: …" when the detection job itself dies.
SpeechDetector vad_detector(runtime::Runtime & runtime,
                            std::function<std::expected<std::shared_ptr<const VadEngine>, std::string>()> get_instance);

}  // namespace quorvel::transcribe
