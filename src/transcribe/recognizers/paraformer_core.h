#pragma once
// The parts the three Paraformer engines share: their front end (filter bank with dither 1.0, LFR
// and CMVN, token decoder), the way samples become features, one run of the model under its
// session lock and the decoding of its scores.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "onnx/session.h"
#include "runtime/async_mutex.h"
#include "transcribe/frontend/array2.h"
#include "transcribe/frontend/fbank_extractor.h"
#include "transcribe/frontend/feature_processor.h"
#include "transcribe/frontend/token_decoder.h"

namespace quorvel::transcribe {

struct ParaformerFront {
    FbankExtractor fbank;
    FeatureProcessor features;
    TokenDecoder decoder;
};

// config.yaml, am.mvn and tokens.json of `dir`; each failure is the component's own message.
std::expected<ParaformerFront, std::string> load_paraformer_front(const std::filesystem::path & dir);

// Refuses empty audio, resamples to 16 kHz and computes the [T, D] model features.
std::expected<Array2f, std::string> paraformer_features(const ParaformerFront & front, std::vector<float> samples,
                                                        std::uint32_t sample_rate);

// A session and the lock that lets one inference at a time run on it, in request order.
struct LockedSession {
    explicit LockedSession(onnx::Session s) : session(std::move(s)) {}
    onnx::Session session;
    runtime::AsyncMutex lock;
};

struct ParaformerScores {
    onnx::Tensor logits;  // [1, L, V]
    std::int64_t token_num = 0;
};

// `bias` (rows × cols) is fed as bias_embed [1, rows, cols] when given. `convert_text` words the
// failure of taking the scores over as a three-axis array.
std::expected<ParaformerScores, std::string> run_paraformer(LockedSession & model, const Array2f & speech,
                                                            const Array2f * bias, const char * convert_text);

// Decodes the scores and trims the text.
std::string decode_paraformer(const TokenDecoder & decoder, const ParaformerScores & scores);

}  // namespace quorvel::transcribe
