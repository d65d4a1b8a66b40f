/*
 * Builds the long-lived dictation objects by handing them references to one another, and begins
 * sessions under the model-switch gate. A finished recording goes through `transcription` onto
 * `queue`; its task calls back into `pipeline` for recognition and reports to `feedback`. Because
 * the parts refer to each other and to this object, it has to stay at one address while tasks can
 * run.
 */
#include "transcribe/queue/dictation_core.h"

namespace quorvel::transcribe {

// Members are built in the header's declaration order, not the order of need: `result_` and
// `usage_` stand before `transcription` there because it dereferences both. Moving either below it
// would bind references through pointers not yet constructed.
DictationCore::DictationCore(DictationCoreDeps d)
    : feedback(recording::FeedbackDeps{.runtime = d.runtime,
                                       .recording = recording,
                                       .events = d.events,
                                       .windows = d.panel,
                                       .floating_ball_enabled = d.floating_ball_enabled}),
      pipeline(LivePipelineDeps{.runtime = d.runtime,
                                .engines = d.engines,
                                .gate = d.gate,
                                .state = d.state,
                                .replacements = d.replacements,
                                .detect = vad_detector(d.runtime, d.vad),
                                .punctuation = std::move(d.punctuation),
                                .resolve = std::move(d.resolve),
                                .dataset = dataset}),
      queue(d.runtime),
      gate_(d.gate),
      result_(d.result ? std::move(d.result) : std::make_unique<recording::PlainResultProcessor>()),
      usage_(d.usage ? std::move(d.usage) : std::make_unique<recording::NoUsageStats>()),
      transcription(TranscriptionTaskDeps{
          .runtime = d.runtime,
          .queue = queue,
          .shutting_down = [&engines = d.engines] { return engines.shutting_down(); },
          .recognise = [this](std::vector<float> samples, std::uint32_t rate) {
              return pipeline.transcribe_samples(std::move(samples), rate);
          },
          .feedback = feedback,
          .result = *result_,
          .delivery = d.delivery,
          .usage = *usage_,
          .state = d.state,
          .events = d.events}) {}

std::expected<std::optional<recording::BeginSession>, std::string> DictationCore::begin_recording(
    recording::RecordingContext context) {
    // Filled from inside the callback: the gate sees only the session id, while the caller gets
    // the whole BeginSession.
    std::optional<recording::BeginSession> begun;
    auto id = gate_.begin_recording([&]() -> std::optional<std::uint64_t> {
        begun = recording.with([&](recording::RecordingRuntime & r) {
            return r.begin_session(std::move(context), recording::wall_clock_ms());
        });
        return begun ? std::optional(begun->session_id) : std::nullopt;
    });
    // An error is the gate's own answer; an empty `begun` without an error means the runtime
    // started no session.
    if (!id) return std::unexpected(std::move(id.error()));
    return begun;
}

}  // namespace quorvel::transcribe
