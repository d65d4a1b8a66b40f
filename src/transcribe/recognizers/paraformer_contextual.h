#pragma once
// The contextual Chinese Paraformer: the Chinese Paraformer plus a hotword encoder whose embedding
// of the user's hotwords reaches the main model as `bias_embed`. Transcriptions copy the current
// embedding when they start; apply_hotwords builds a new one and swaps it in whole, so recognition
// goes on with the previous hotwords while new ones are encoded, and a failure keeps them.
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "transcribe/asr_model/asr_model.h"
#include "transcribe/recognizers/model_files.h"
#include "transcribe/recognizers/paraformer_core.h"
#include "transcribe/frontend/array2.h"

namespace quorvel::transcribe {

inline constexpr const char * kParaformerContextualDir =
    "speech_paraformer-large-contextual_asr_nat-zh-cn-16k-common-vocab8404-onnx";
// Width of the embedding an engine starts with and falls back to for an empty list.
inline constexpr std::size_t kDefaultBiasWidth = 512;

class ParaformerContextualEngine final : public AsrModel {
public:
    static std::expected<std::shared_ptr<ParaformerContextualEngine>, std::string> create(const ModelDirLookup & lookup);

    asr_model_type::AsrModelType model_type() const override { return asr_model_type::AsrModelType::ParaformerChineseContextual; }
    EngineText transcribe(std::vector<float> samples, std::uint32_t sample_rate, const StopCheck & stop) override;
    // Runs on a thread of its own and completes with success or the failing step's text; the
    // embedding in force is replaced only on success. An empty list installs [1, 512] zeros
    // without running the encoder.
    HotwordsFuture apply_hotwords(std::vector<std::string> hotwords) override;

    // A copy of the embedding the next transcription will use, [rows, width].
    Array2f bias_embedding() const;

    struct Hotwords;  // the encoder, the processor and the embedding in force

private:
    ParaformerContextualEngine(ParaformerFront front, std::shared_ptr<LockedSession> session,
                               std::shared_ptr<Hotwords> hotwords);

    ParaformerFront front_;
    std::shared_ptr<LockedSession> session_;
    std::shared_ptr<Hotwords> hotwords_;
};

// The bias rows from the encoder's first output, read as [max_len, num_hotwords, embed_dim]: row h
// is entry h's state at time step lengths[h] (all zeros where that lies past the output).
// Fails when the output has more entries than lengths were given.
std::expected<Array2f, std::string> bias_rows(std::span<const float> output, std::int64_t max_len,
                                              std::int64_t num_hotwords, std::int64_t embed_dim,
                                              std::span<const std::int32_t> lengths);

}  // namespace quorvel::transcribe
