#pragma once
// The dictation session's core, wired once: the recording runtime, the notice presenter, the live
// pipeline with its dataset writer, the transcription queue and its task. The desktop layer starts
// and finishes sessions against `recording` and hands finished audio to `transcription`.
#include <functional>
#include <memory>

#include "settings/app_state.h"
#include "events/events.h"
#include "paths/path_resolver.h"
#include "recording/delivery.h"
#include "recording/feedback.h"
#include "recording/panel_windows.h"
#include "recording/recording_runtime.h"
#include "replace_dict/dict_runtime.h"
#include "runtime/runtime.h"
#include "transcribe/engine/asr_engine_manager.h"
#include "transcribe/engine/model_switch_gate.h"
#include "transcribe/pipeline/dataset.h"
#include "transcribe/pipeline/live_pipeline.h"
#include "transcribe/queue/queue_runtime.h"
#include "transcribe/queue/transcription_task.h"

namespace quorvel::transcribe {

struct DictationCoreDeps {
    runtime::Runtime & runtime;
    events::Events events;
    settings::AppState & state;
    AsrEngineManager & engines;
    ModelSwitchGate & gate;
    replace_dict::ReplaceDictRuntimeStore & replacements;
    // Where the process-wide FSMN engine, created on first use, finds its model.
    const VadEnvironment & vad;
    PunctuationSource punctuation;
    paths::PathResolver resolve;
    recording::PanelWindows & panel;
    std::function<bool()> floating_ball_enabled;
    // Output into the focused application.
    recording::TextDelivery & delivery;
    // The result step; none: the transcript is delivered as it is.
    std::unique_ptr<recording::ResultProcessor> result;
    // The usage counters; none: nothing is counted.
    std::unique_ptr<recording::UsageStats> usage;
};

class DictationCore {
public:
    explicit DictationCore(DictationCoreDeps deps);

    // Begins a session in the runtime while the gate is held (gate first, runtime second; never the
    // reverse), stamped with the wall-clock time. The gate's refusal text ("应用正在退出",
    // "模型正在加载，请稍后重试", "模型不可用，请先选择模型"); none when a session is already in flight.
    // The session's lease stays with the gate until its finish takes it (take_recording_lease).
    std::expected<std::optional<recording::BeginSession>, std::string> begin_recording(recording::RecordingContext context);
    std::optional<RecordingLease> take_recording_lease(std::uint64_t session_id) {
        return gate_.take_recording_lease(session_id);
    }

    recording::SharedRecordingRuntime recording;
    recording::FeedbackPresenter feedback;
    DatasetWriter dataset;
    LivePipeline pipeline;
    QueueRuntime queue;

private:
    ModelSwitchGate & gate_;
    std::unique_ptr<recording::ResultProcessor> result_;
    std::unique_ptr<recording::UsageStats> usage_;

public:
    TranscriptionTasks transcription;
};

}  // namespace quorvel::transcribe
