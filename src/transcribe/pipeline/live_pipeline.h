#pragma once
// One finished recording to its final text: resampling to 16 kHz, the voice-activity pass, speech
// grouping, recognition group by group with the current engine (engine_calls.h), then the text stages
// over the whole text (text_stages.h); and, when enabled, the dataset sample.
//
// Runs as one coroutine on the io pool; every model run (each VAD chunk, each recognition call,
// each punctuation batch) goes to the blocking pool under a native-job lease of its own. The engine
// handle is held from the first to the last recognition call, so a model switch waits for it; the
// text stages run without it.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "settings/app_state.h"
#include "paths/path_resolver.h"
#include "recording/recording_types.h"
#include "replace_dict/dict_runtime.h"
#include "runtime/runtime.h"
#include "transcribe/engine/asr_engine_manager.h"
#include "transcribe/engine/engine_calls.h"
#include "transcribe/engine/model_switch_gate.h"
#include "transcribe/frontend/speech_segmentation.h"
#include "transcribe/frontend/vad_engine.h"
#include "transcribe/pipeline/dataset.h"
#include "transcribe/pipeline/text_stages.h"
#include "transcribe/pipeline/vad_pass.h"
#include "transcribe/punctuation/punctuation_engine.h"

namespace quorvel::transcribe {

struct Transcript {
    std::string text;               // the final text, possibly empty
    std::uint64_t replacements = 0;  // made by the replacement dictionary
    bool partial = false;            // a piece of the recording could not be recognised and is missing
};

// How one recording is grouped for its engine.
struct GroupingLimits {
    std::uint64_t hard_limit = 0;
    std::uint64_t target = 0;
    std::uint64_t min_tail = 0;
    bool operator==(const GroupingLimits &) const = default;
};

// ONNX: groups of at most 25 s (or the engine's maximum) that stop taking ranges at 15 s of speech.
// GGUF up to 60 s: one group unless the engine's maximum is smaller. GGUF over 60 s: at most 60 s,
// aiming at five sixths of that and no more than 50 s.
GroupingLimits grouping_limits(bool gguf, std::optional<std::uint64_t> engine_max, double duration_s);

struct LivePipelineDeps {
    runtime::Runtime & runtime;
    AsrEngineManager & engines;
    ModelSwitchGate & gate;
    // The filler, numeral and dataset flags and the traditional-output setting, each read when used.
    settings::AppState & state;
    replace_dict::ReplaceDictRuntimeStore & replacements;
    // The voice-activity pass (vad_detector over the process-wide FSMN engine).
    SpeechDetector detect;
    // The process-wide punctuation engine, created on first use (a failure is returned and retried
    // next time).
    PunctuationSource punctuation;
    // Resolves the dataset directory (the data directory joined with "dataset").
    paths::PathResolver resolve;
    DatasetWriter & dataset;
};

class LivePipeline {
public:
    explicit LivePipeline(LivePipelineDeps deps);

    // `samples` as captured, mono, at `sample_rate`. A piece that cannot be recognised is left out and
    // logged, and the rest of the recording delivered (`partial`).
    asio::awaitable<std::expected<Transcript, recording::TranscriptionFailure>> transcribe_samples(
        std::vector<float> samples, std::uint32_t sample_rate);

private:
    using Audio = std::shared_ptr<const std::vector<float>>;
    struct GroupedText {
        std::optional<std::string> joined;  // none when every recognised group was blank
        std::size_t left_out = 0;           // pieces that could not be recognised
        std::optional<EngineError> first_failure;
    };
    // Only a cancelled recognition ends it with an error.
    asio::awaitable<std::expected<GroupedText, EngineError>> vad_grouped_transcribe(
        AsrEngineHandle engine, Audio audio, const std::vector<VadSegment> & segments, double duration_s);
    asio::awaitable<EngineText> transcribe_with_limit(AsrEngineHandle engine, const Audio & audio,
                                                      const SpeechGroup & group);
    void save_dataset_if_enabled(std::vector<float> samples, std::uint32_t sample_rate, const std::string & text,
                                 const std::string & raw_text);

    LivePipelineDeps d_;
    EngineCalls calls_;
    TextStages stages_;
};

}  // namespace quorvel::transcribe
