#pragma once
// One media file to a time-stamped transcript: a file lease of the model-switch gate for the whole
// job; the file checked, decoded and resampled to 16 kHz mono on the blocking pool (within the
// memory budget of media_decoder.h, which bounds the job's peak: the samples are the one copy of the
// signal, the later stages work chunk by chunk and segment by segment beside them); speech found by
// the voice-activity pass and cut into segments; the current engine run segment by segment (the
// engine calls of engine_calls.h, the engine handle held from the first call to the last); the text
// stages of text_stages.h, filler words and punctuation per segment, then numerals and the replacement
// dictionary over the whole text and each segment. "transcribe_progress" goes to every window as it runs.
//
// The command's transcriptions stop on the transcriber's cancel; other callers (the MCP worker) bring
// their own stop. A stop is seen between packets while decoding, between segments and by an engine
// that polls it while it runs.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include <asio/awaitable.hpp>

#include "settings/app_state.h"
#include "error/command_error.h"
#include "events/events.h"
#include "replace_dict/dict_runtime.h"
#include "runtime/runtime.h"
#include "transcribe/engine/asr_engine_manager.h"
#include "transcribe/engine/engine_calls.h"
#include "transcribe/engine/model_switch_gate.h"
#include "transcribe/file_transcribe/file_segments.h"
#include "transcribe/file_transcribe/file_transcribe_types.h"
#include "transcribe/file_transcribe/media_file.h"
#include "transcribe/pipeline/text_stages.h"
#include "transcribe/pipeline/vad_pass.h"
#include "transcribe/punctuation/punctuation_engine.h"

namespace quorvel::transcribe {

struct FileTranscribeDeps {
    runtime::Runtime & runtime;
    events::Events events;
    AsrEngineManager & engines;
    ModelSwitchGate & gate;
    // The filler-word and numeral settings, read once per file.
    settings::AppState & state;
    replace_dict::ReplaceDictRuntimeStore & replacements;
    // The voice-activity pass over the process-wide detector.
    SpeechDetector detect;
    // The process-wide punctuation engine (Paraformer engines only).
    PunctuationSource punctuation;
    std::uint64_t max_file_bytes = kMaxMediaFileBytes;
    std::uint64_t max_samples = 0;  // 0: sample_budget(default_memory_budget()) at each job's start
    FileSegmentLimits segments = {};
};

struct FileJob {
    std::filesystem::path path;
    // Polled while decoding and between segments; none: never stops.
    std::function<bool()> cancelled = {};
    // Every progress report, besides the event (called on io and blocking threads).
    std::function<void(const TranscribeProgress &)> progress = {};
};

using FileTranscribeResult = std::expected<TranscribeFileResult, error::CommandError>;

class FileTranscriber {
public:
    explicit FileTranscriber(FileTranscribeDeps deps);

    // The command's transcription: stops when cancel() is called while it runs.
    asio::awaitable<FileTranscribeResult> transcribe_media_file(std::string path);
    // Stops every command transcription in flight. One asked for while none runs is forgotten by the
    // next to start.
    void cancel();

    // Errors: the gate's refusal (code 0, "error.unknown"), the "error.file." keys of MediaFile,
    // "error.transcribe.audio_decode_failed", "error.transcribe.no_speech_detected" (also a file
    // without audio), "error.transcribe.resource_limit", "error.transcribe.model_load_failed" (no
    // engine), "error.transcribe.process_failed", and "转录已取消" (code 0) when stopped. A piece that
    // cannot be recognised fails the job: a transcript is never given with a stretch missing.
    asio::awaitable<FileTranscribeResult> run(FileJob job);

    // The checks a path must pass before anything reads it (the MCP server queues nothing else).
    std::expected<void, error::CommandError> check_file(const std::filesystem::path & path) const;

private:
    FileTranscribeDeps d_;
    EngineCalls calls_;
    TextStages stages_;
    std::mutex cancel_mu_;
    std::stop_source cancel_;  // under cancel_mu_: shared by the command transcriptions in flight
};

}  // namespace quorvel::transcribe
