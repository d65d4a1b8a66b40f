#pragma once
// SenseVoice Small, a CTC model: one pass gives scores per output frame; the text is a greedy CTC
// decode of the frames after the four query frames the model puts first. Accepts 16 kHz only.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "onnx/session.h"
#include "transcribe/asr_model/asr_model.h"
#include "transcribe/recognizers/model_files.h"
#include "transcribe/frontend/fbank_extractor.h"
#include "transcribe/frontend/feature_processor.h"

namespace quorvel::transcribe {

inline constexpr const char * kSenseVoiceDir = "SenseVoiceSmall-onnx";
inline constexpr std::size_t kSenseVoiceMaxSamples = 400000;  // 25 s at 16 kHz
inline constexpr std::int32_t kSenseVoiceTextNorm = 14;

// "zh" 3, "en" 4, "yue" 7, "ja" 11, "ko" 12 (exact match); anything else 0, automatic.
std::int32_t sensevoice_language_id(std::string_view language);

// Greedy choice for frames 4 .. valid_frames - 1 of `logits` [frames, vocab]: the lowest index of
// the strictly largest score (NaN never chosen; 0 when nothing beats negative infinity).
std::vector<std::size_t> ctc_greedy_ids(std::span<const float> logits, std::size_t vocab, std::size_t valid_frames);

// CTC collapse (blanks and repeats of the previous frame's id dropped), ids past the vocabulary and
// "<|...|>" special tokens skipped, "▁" as a space, trimmed.
std::string ctc_ids_to_text(std::span<const std::size_t> ids, const std::vector<std::string> & tokens);

class SenseVoiceEngine final : public AsrModel {
public:
    static std::expected<std::shared_ptr<SenseVoiceEngine>, std::string> create(const ModelDirLookup & lookup,
                                                                                const std::string & language);

    asr_model_type::AsrModelType model_type() const override { return asr_model_type::AsrModelType::SenseVoiceSmall; }
    EngineText transcribe(std::vector<float> samples, std::uint32_t sample_rate, const StopCheck & stop) override;
    std::optional<std::size_t> max_audio_samples() const override { return kSenseVoiceMaxSamples; }

    std::int32_t language_id() const { return language_id_; }

private:
    SenseVoiceEngine(FbankExtractor fbank, FeatureProcessor features, std::vector<std::string> tokens,
                     onnx::Session session, std::int32_t language_id);

    FbankExtractor fbank_;
    FeatureProcessor features_;
    std::vector<std::string> tokens_;
    std::mutex session_lock_;
    onnx::Session session_;  // one run at a time, under session_lock_
    std::int32_t language_id_;
};

}  // namespace quorvel::transcribe
