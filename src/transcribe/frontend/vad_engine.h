#pragma once
// The FSMN voice-activity detector: filter bank + LFR/CMVN features, chunked ONNX inference with the
// model's four streaming caches carried from chunk to chunk, then the frame classifier and the
// segment state machine of vad_post_processor.h. Segments are (start, end) in milliseconds.
// Features are made chunk by chunk as well, so a detection over hours of audio holds one chunk's
// features (about 15 MB) beside the samples, never the whole signal's.
//
// The engine is immutable once built. Its session runs one chunk at a time behind a lock, so
// detections from several threads interleave chunk by chunk. Detection blocks: run it on the
// blocking pool.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "onnx/session.h"
#include "transcribe/frontend/config_loader.h"
#include "transcribe/frontend/fbank_extractor.h"
#include "transcribe/frontend/feature_processor.h"
#include "transcribe/frontend/vad_post_processor.h"

namespace quorvel::transcribe {

inline constexpr const char * kVadModelDirName = "speech_fsmn_vad_zh-cn-16k-common-onnx";
inline constexpr std::size_t kVadChunkFrames = 6000;

// What the detector needs from the model store and the model-switch gate.
struct VadEnvironment {
    // The directory holding a complete copy of the detector model, or nothing.
    std::function<std::optional<std::filesystem::path>()> find_model_dir;
    // Counts one running native inference while the returned handle lives (the gate's
    // begin_native_job). May be empty: then nothing is counted.
    std::function<std::shared_ptr<void>()> begin_native_job;
};

// The model's four streaming caches, [1, 128, 19, 1] each at the start.
using VadCaches = std::array<onnx::Tensor, 4>;

struct VadInferenceOutput {
    onnx::Tensor logits;  // [1, F, C]
    VadCaches caches;     // the next chunk's inputs
};

class VadEngine {
public:
    // Builds the detector from the model store's copy of the model.
    static std::expected<std::unique_ptr<VadEngine>, std::string> create(const VadEnvironment & env);
    // Builds it from a model directory holding config.yaml, am.mvn and model_quant.onnx.
    static std::expected<std::unique_ptr<VadEngine>, std::string> create_in_dir(const std::filesystem::path & dir,
                                                                               const VadEnvironment & env);

    // The process-wide detector, created on the first call that succeeds. A failed creation is not
    // kept: the next call tries again. Concurrent callers wait for a creation in progress.
    static std::expected<std::shared_ptr<const VadEngine>, std::string> get_instance(const VadEnvironment & env);

    // Speech segments of `samples` (mono, at sample_rate()). Empty input gives no segments; 1 to 399
    // samples fail with "音频太短，无法提取特征".
    std::expected<std::vector<VadSegment>, std::string> detect_segments(std::span<const float> samples) const;

    // Decibel levels of the whole 400-sample frames [first, first + count), one every 10 ms; fewer
    // where the samples end.
    std::vector<float> frame_decibels(std::span<const float> samples, std::size_t first, std::size_t count) const;

    static VadCaches init_caches();

    // One chunk: `features` holds `frames` rows of the LFR width. Waits for the session lock.
    std::expected<VadInferenceOutput, std::string> run_inference_with_cache(std::span<const float> features,
                                                                            std::size_t frames,
                                                                            const VadCaches & caches) const;

    std::uint32_t sample_rate() const { return sample_rate_; }
    std::size_t feature_dim() const;
    const VadGateParams & gate_params() const { return gate_; }

private:
    VadEngine(FbankExtractor fbank, FeatureProcessor features, onnx::Session session);

    FbankExtractor fbank_;
    FeatureProcessor feature_processor_;
    mutable std::mutex session_lock_;
    onnx::Session session_;
    VadGateParams gate_;
    VadTiming timing_;
    std::function<std::shared_ptr<void>()> begin_native_job_;
    std::size_t decibel_frame_length_ = 400;
    std::uint32_t sample_rate_ = 16000;
};

}  // namespace quorvel::transcribe
