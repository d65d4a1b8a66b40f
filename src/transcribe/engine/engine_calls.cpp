/*
 * Runs recogniser calls on the blocking pool and collects the texts of one piece of speech.
 * recognise_piece sends its parts one at a time through transcribe_blocking and may halve a part
 * whose text is incomplete. Failures travel as EngineError values: a cancelled call ends the
 * piece, and others are logged and collected.
 */
#include "transcribe/engine/engine_calls.h"

#include <deque>
#include <exception>

#include "logging/log.h"

namespace quorvel::transcribe {
namespace {

// The target these lines have always had in the log, where dictation's left-out pieces are looked for.
const logging::Logger engine_calls_log{"quorvel_lib::transcribe::live_pipeline"};

}  // namespace

void log_unrecognised_piece(const SpeechGroup & piece, const EngineError & error) {
    // Positions count 16 kHz samples, 16 to the millisecond: sample 32000 is logged as 2000ms. The
    // piece must not be empty, as front and back are read.
    engine_calls_log.warn("语音片段识别失败，已跳过: {}ms-{}ms, 原因: {}", piece.front().start / 16, piece.back().end / 16, error.text);
}

asio::awaitable<std::expected<PieceTexts, EngineError>> EngineCalls::recognise_piece(AsrEngineHandle engine,
                                                                                    std::span<const float> audio,
                                                                                    const SpeechGroup & group,
                                                                                    bool split_incomplete,
                                                                                    StopCheck stop) {
    PieceTexts out;
    // A work list kept in time order. If A comes back incomplete the list becomes A1, A2; if A1
    // does too, it becomes A11, A12, A2.
    std::deque<SpeechGroup> pending{group};
    while (!pending.empty()) {
        const SpeechGroup current = std::move(pending.front());
        pending.pop_front();
        // The samples are copied out for each call, so the job on the pool does not refer to
        // audio.
        auto text = co_await transcribe_blocking(engine, collect_speech_samples(audio, current), stop);
        if (text) {
            out.texts.push_back(std::move(*text));
            continue;
        }
        // Texts gathered so far are dropped with the cancelled piece.
        if (text.error().kind == EngineErrorKind::Cancelled) co_return std::unexpected(std::move(text.error()));
        if (split_incomplete && text.error().kind == EngineErrorKind::Incomplete) {
            if (auto halves = split_speech_group(audio, current)) {
                // Right half first onto the front, so the left half is recognised next: texts stay
                // in time order. Each half gets the budget of its own length.
                pending.push_front(std::move(halves->second));
                pending.push_front(std::move(halves->first));
                continue;
            }
        }
        // Also reached by an incomplete part that cannot be split. The loop goes on, so the texts
        // around a failed part are kept, and only the first error is stored.
        log_unrecognised_piece(current, text.error());
        out.failed.push_back(current);
        if (!out.first_failure) out.first_failure = std::move(text.error());
    }
    co_return out;
}

asio::awaitable<EngineText> EngineCalls::transcribe_blocking(AsrEngineHandle engine, std::vector<float> samples,
                                                             StopCheck stop) {
    // The lease is taken while the job is built, so a call still queued for the pool already
    // counts as work at the gate. The job owns the engine handle and the samples until it ends.
    auto job = [this, engine = std::move(engine), samples = std::move(samples), stop = std::move(stop),
                lease = gate_.begin_native_job()]() mutable -> EngineText {
        const auto cancelled = [] { return EngineError(EngineErrorKind::Cancelled, kTranscriptionCancelledText); };
        // The exit may have begun while the job waited in the queue.
        if (engines_.shutting_down()) return std::unexpected(cancelled());
        // Handed to the engine to ask during the call; an empty stop is allowed and leaves only
        // the manager's own request.
        const StopCheck asked = [this, &stop] { return engines_.stop_requested() || (stop && stop()); };
        auto text = engine->transcribe(std::move(samples), kTargetSampleRate, asked);
        // Given back as soon as the engine is done, before the waiting coroutine resumes.
        lease.release();
        // An exit that began while the engine ran discards what it produced.
        if (engines_.shutting_down()) return std::unexpected(cancelled());
        return text;
    };
    EngineText text;
    try {
        text = co_await runtime_.run_blocking(std::move(job));
    } catch (const std::exception & e) {
        // An exception from the job or the pool becomes an ordinary engine error, so
        // recognise_piece can treat it as a failed part.
        text = std::unexpected(EngineError(std::string("识别任务失败: ") + e.what()));
    }
    co_return text;
}

}  // namespace quorvel::transcribe
