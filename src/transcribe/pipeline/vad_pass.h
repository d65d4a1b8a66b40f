#pragma once
// The voice-activity pass of a recording, driven from a coroutine: the detector (features, chunks
// of 6000 frames with the caches carried over, the per-frame rule with its noise floor, the segment
// state machine) runs on the blocking pool, each chunk's model run under a native-job lease of its
// own, so the io thread only waits.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "runtime/runtime.h"
#include "transcribe/frontend/vad_engine.h"

namespace quorvel::transcribe {

// Speech segments in milliseconds, or the detector's error text; "推理任务失败: …" when the
// blocking job itself dies.
asio::awaitable<std::expected<std::vector<VadSegment>, std::string>> detect_speech_segments(
    runtime::Runtime & runtime, std::shared_ptr<const VadEngine> engine, std::shared_ptr<const std::vector<float>> samples);

}  // namespace quorvel::transcribe
