#pragma once
// The task of one finished recording, run by the transcription queue: recognition, the notice of a
// failure, the user's punctuation mode, a background usage update, the result step, the output
// (Traditional Chinese when the setting says so, then delivery), and the success outcome with
// "transcribe-result". The recording's model-switch lease is held until the task ends. While the
// application exits a task ends without output or events.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "settings/app_state.h"
#include "events/events.h"
#include "recording/delivery.h"
#include "recording/feedback.h"
#include "recording/recording_types.h"
#include "runtime/runtime.h"
#include "transcribe/engine/model_switch_gate.h"
#include "transcribe/pipeline/live_pipeline.h"
#include "transcribe/queue/queue_runtime.h"

namespace quorvel::transcribe {

inline constexpr const char * kRecordingFinishSource = "recording.finish";

// keep: unchanged; remove_trailing: strips the nine marks !,.?！，？、。 from the end; remove_all:
// drops them everywhere. No other character counts (not ；, ：, quotes or brackets).
std::string apply_punctuation_mode(std::string_view text, settings::PunctuationMode mode);

// Estimated speaking time in whole seconds: characters / 3.5, truncated, within 32 bits.
std::uint32_t estimate_speaking_seconds(std::uint64_t chars);

using Recogniser = std::function<asio::awaitable<std::expected<Transcript, recording::TranscriptionFailure>>(
    std::vector<float> samples, std::uint32_t sample_rate)>;

struct TranscriptionTaskDeps {
    runtime::Runtime & runtime;
    QueueRuntime & queue;
    // The engine manager's exit flag.
    std::function<bool()> shutting_down;
    Recogniser recognise;
    recording::FeedbackPresenter & feedback;
    recording::ResultProcessor & result;
    // Output into the focused application; its failure is the only one after recognition.
    recording::TextDelivery & delivery;
    recording::UsageStats & usage;
    // The punctuation mode, the traditional-output setting and the usage-statistics lock.
    settings::AppState & state;
    events::Events events;
};

class TranscriptionTasks {
public:
    explicit TranscriptionTasks(TranscriptionTaskDeps deps) : d_(std::move(deps)) {}

    // Hands a finished recording to the queue; the task owns the audio, the context and the lease.
    void enqueue_transcription_task(std::uint64_t session_id, std::vector<float> samples, std::uint32_t sample_rate,
                                    recording::RecordingContext context, RecordingLease lease);

    // The body of one task: success, or the error text for the queue's log.
    QueueTask run_transcription_pipeline(RecordingLease lease, std::uint64_t session_id, std::vector<float> samples,
                                         std::uint32_t sample_rate, recording::RecordingContext context);

private:
    void spawn_usage_update(std::uint32_t estimate, std::uint32_t chars, std::uint32_t corrections);

    TranscriptionTaskDeps d_;
};

}  // namespace quorvel::transcribe
