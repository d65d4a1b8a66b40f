#pragma once
// The one way the program calls a recogniser, for dictation and file transcription alike: each call on
// the blocking pool under a native-job lease of its own, stopped by the exit, a model change or the
// caller; and the one retry, a piece whose text came back incomplete recognised again in two halves.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "runtime/runtime.h"
#include "transcribe/engine/asr_engine_manager.h"
#include "transcribe/engine/model_switch_gate.h"
#include "transcribe/frontend/speech_segmentation.h"

namespace quorvel::transcribe {

inline constexpr const char * kTranscriptionCancelledText = "转录已取消";

// What became of one piece of speech: the texts of its parts in time order, and the parts that could not be
// recognised (each logged), with the first reason.
struct PieceTexts {
    std::vector<std::string> texts;
    std::vector<SpeechGroup> failed;
    std::optional<EngineError> first_failure;
};

// The log line of a piece that could not be recognised.
void log_unrecognised_piece(const SpeechGroup & piece, const EngineError & error);

class EngineCalls {
public:
    EngineCalls(runtime::Runtime & runtime, AsrEngineManager & engines, ModelSwitchGate & gate)
        : runtime_(runtime), engines_(engines), gate_(gate) {}

    // One engine call on the blocking pool under its own native-job lease. Cancelled "转录已取消" when the
    // application is exiting before or after the call; the engine is asked to stop while it runs when the
    // exit begins, a model load or unload waits for the engine, or `stop` says so.
    asio::awaitable<EngineText> transcribe_blocking(AsrEngineHandle engine, std::vector<float> samples,
                                                    StopCheck stop);

    // `group` of the 16 kHz `audio` (which must outlive the call) in one engine call; with `split_incomplete`
    // (GGUF engines) an incomplete text makes the piece two halves (split_speech_group), each recognised the
    // same way, left first, until a piece cannot be split. Pieces that still fail are kept in the answer's
    // `failed`: what they cost is the caller's choice. Only a cancelled call ends it early, with that error.
    asio::awaitable<std::expected<PieceTexts, EngineError>> recognise_piece(AsrEngineHandle engine,
                                                                           std::span<const float> audio,
                                                                           const SpeechGroup & group,
                                                                           bool split_incomplete, StopCheck stop);

private:
    runtime::Runtime & runtime_;
    AsrEngineManager & engines_;
    ModelSwitchGate & gate_;
};

}  // namespace quorvel::transcribe
