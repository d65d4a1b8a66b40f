#pragma once
// One finished recording to its final text: resampling to 16 kHz, the voice-activity pass, speech
// grouping, recognition group by group with the current engine, then letter merging, filler
// filtering, punctuation (Paraformer engines only), Chinese numerals and the replacement
// dictionary; and, when enabled, the dataset sample.
//
// Runs as one coroutine on the io pool; every model run (each VAD chunk, each recognition call,
// each punctuation batch) goes to the blocking pool under a native-job lease of its own. The engine
// handle is held from the first to the last recognition call, so a model switch waits for it; the
// text stages run without it.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "settings/app_state.h"
#include "paths/path_resolver.h"
#include "recording/recording_types.h"
#include "replace_dict/dict_runtime.h"
#include "runtime/runtime.h"
#include "transcribe/engine/asr_engine_manager.h"
#include "transcribe/engine/model_switch_gate.h"
#include "transcribe/frontend/vad_engine.h"
#include "transcribe/pipeline/dataset.h"
#include "transcribe/pipeline/speech_segmentation.h"
#include "transcribe/pipeline/vad_pass.h"
#include "transcribe/punctuation/punctuation_engine.h"

namespace quorvel::transcribe {

inline constexpr const char * kTranscriptionCancelledText = "转录已取消";

struct Transcript {
    std::string text;               // the final text, possibly empty
    std::uint64_t replacements = 0;  // made by the replacement dictionary
    bool partial = false;            // a piece of the recording could not be recognised and is missing
};

// What became of one piece of speech: the texts of its parts in time order, and the parts that could not be
// recognised (each logged), with the first reason.
struct PieceTexts {
    std::vector<std::string> texts;
    std::vector<SpeechGroup> failed;
    std::optional<EngineError> first_failure;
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
    app::AppState & state;
    replace_dict::ReplaceDictRuntimeStore & replacements;
    // The voice-activity pass (vad_detector over the process-wide FSMN engine).
    SpeechDetector detect;
    // The process-wide punctuation engine, created on first use (a failure is returned and retried
    // next time); it may load the model, so it is called on the blocking pool.
    std::function<std::expected<std::shared_ptr<PunctuationEngine>, std::string>()> punctuation;
    // Resolves the dataset directory (the data directory joined with "dataset").
    paths::PathResolver resolve;
    DatasetWriter & dataset;
};

class LivePipeline {
public:
    explicit LivePipeline(LivePipelineDeps deps) : d_(std::move(deps)) {}

    // `samples` as captured, mono, at `sample_rate`.
    asio::awaitable<std::expected<Transcript, recording::TranscriptionFailure>> transcribe_samples(
        std::vector<float> samples, std::uint32_t sample_rate);

    // One engine call on the blocking pool under its own native-job lease. Cancelled "转录已取消" when the
    // application is exiting before or after the call; the engine is asked to stop while it runs when the
    // exit begins, a model load or unload waits for the engine, or `stop` says so.
    asio::awaitable<EngineText> transcribe_blocking(AsrEngineHandle engine, std::vector<float> samples,
                                                    StopCheck stop);

    // The one retry of the program's recognition: `group` of the 16 kHz `audio` (which must outlive the call)
    // in one engine call; with `split_incomplete` (GGUF engines) an incomplete text makes the piece two halves
    // (split_speech_group), each recognised the same way, left first, until a piece cannot be split. Pieces that
    // still fail are kept in the answer's `failed`; only a cancelled call ends it early, with that error.
    asio::awaitable<std::expected<PieceTexts, EngineError>> recognise_piece(AsrEngineHandle engine,
                                                                           std::span<const float> audio,
                                                                           const SpeechGroup & group,
                                                                           bool split_incomplete, StopCheck stop);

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
    asio::awaitable<std::expected<std::string, std::string>> add_punctuation(std::string text);
    void save_dataset_if_enabled(std::vector<float> samples, std::uint32_t sample_rate, const std::string & text,
                                 const std::string & raw_text);

    LivePipelineDeps d_;
};

}  // namespace quorvel::transcribe
