/*
 * Carries one finished recording from audio to output in a single coroutine, run by the queue.
 * Recognised text passes through the punctuation mode, then the result step, then delivery, and
 * the outcome is reported through `feedback` and an event. A processing or delivery failure is
 * both presented to the user and returned as the queue's error text. The exit flag is read before
 * and after recognition, but not later. The tasks use this object and the references in `d_`, so
 * both must outlive them.
 */
#include "transcribe/queue/transcription_task.h"

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "logging/log.h"
#include "text/utf8.h"

namespace quorvel::transcribe {
namespace {

const logging::Logger transcription_task_log{"quorvel_lib::transcribe::queue"};

constexpr std::array<char32_t, 9> kMarks{U'!', U',', U'.', U'?', U'！', U'，', U'？', U'、', U'。'};

bool is_mark(char32_t c) { return std::find(kMarks.begin(), kMarks.end(), c) != kMarks.end(); }

// Scalar values of a text that may hold a stray invalid byte (counted as one).
std::uint64_t scalar_count(std::string_view s) {
    if (text::is_valid_utf8(s)) return text::char_count(s);
    // Counts each byte that is not of the form 10xxxxxx, so the bytes 61 E3 80 82 give 2.
    return static_cast<std::uint64_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string optional_text(const std::optional<std::string> & s) {
    return s ? fmt::format("Some({})", text::quoted(*s)) : std::string("None");
}

}  // namespace

std::string apply_punctuation_mode(std::string_view input, settings::PunctuationMode mode) {
    // Text that is not valid UTF-8 comes back unchanged in every mode, since the marks are matched
    // on decoded characters.
    if (mode == settings::PunctuationMode::Keep || !text::is_valid_utf8(input)) return std::string(input);
    const std::u32string chars = text::to_u32(input);
    std::u32string out;
    if (mode == settings::PunctuationMode::RemoveTrailing) {
        // Stops at the first character that is no mark: "a,b.!" becomes "a,b" and keeps its inner
        // comma. Text made only of marks becomes empty.
        auto end = chars.size();
        while (end > 0 && is_mark(chars[end - 1])) --end;
        out = chars.substr(0, end);
    } else {
        // Position plays no part, so a decimal point goes too: "3.5" becomes "35".
        std::copy_if(chars.begin(), chars.end(), std::back_inserter(out), [](char32_t c) { return !is_mark(c); });
    }
    return text::to_utf8(out);
}

std::uint32_t estimate_speaking_seconds(std::uint64_t chars) {
    // 10 characters give 2.857 and so 2 seconds; 3 characters give 0. The clamp comes before the
    // cast because converting a double outside the target's range is undefined.
    const double estimate = static_cast<double>(chars) / 3.5;
    return static_cast<std::uint32_t>(std::clamp(estimate, 0.0, 4294967295.0));
}

void TranscriptionTasks::enqueue_transcription_task(std::uint64_t session_id, std::vector<float> samples,
                                                    std::uint32_t sample_rate, recording::RecordingContext context,
                                                    RecordingLease lease) {
    // Calling the coroutine only creates it; its body starts when the worker awaits it. Until then
    // the frame holds the audio, the context and the lease.
    d_.queue.enqueue({session_id, kRecordingFinishSource},
                     run_transcription_pipeline(std::move(lease), session_id, std::move(samples), sample_rate,
                                                std::move(context)));
}

// Parameters are taken by value so that they live in the coroutine frame; references would dangle
// once the enqueuing call had returned.
QueueTask TranscriptionTasks::run_transcription_pipeline(RecordingLease lease, std::uint64_t session_id,
                                                         std::vector<float> samples, std::uint32_t sample_rate,
                                                         recording::RecordingContext context) {
    // Declared first, released last: the audio and the texts go before the lease lets a model
    // switch proceed.
    (void)lease;
    if (d_.shutting_down()) co_return std::expected<void, std::string>{};
    auto recognised = co_await d_.recognise(std::move(samples), sample_rate);
    // Exit may have begun while recognition was suspended. Checking before the result is examined
    // also keeps a failure notice from appearing during exit.
    if (d_.shutting_down()) co_return std::expected<void, std::string>{};

    if (!recognised) {
        d_.feedback.present_transcription_failure(session_id, recognised.error());
        if (const auto * p = std::get_if<recording::ProcessingFailed>(&recognised.error()))
            co_return std::unexpected("转写处理失败: " + p->message);
        co_return std::expected<void, std::string>{};  // no speech and blank text are expected results
    }
    const std::string text = std::move(recognised->text);
    const std::uint64_t replacements = recognised->replacements;
    const bool partial = recognised->partial;
    transcription_task_log.debug("转录完成: session_id={}, shortcut={}, text={}, 替换次数={}", session_id, optional_text(context.shortcut),
              text, replacements);

    const auto mode = d_.state.punctuation_mode.get();
    // `text` is kept beside the changed copy because the result step receives both.
    std::string final_text = apply_punctuation_mode(text, mode);
    if (final_text != text) transcription_task_log.debug("[录音] 已应用标点处理模式: {}", settings::to_log_name(mode));

    const std::uint64_t chars = scalar_count(final_text);
    const std::uint32_t estimate = estimate_speaking_seconds(chars);
    // Counts the text after the punctuation mode but before the result step, and starts ahead of
    // delivery, so a recording whose delivery fails is still counted.
    spawn_usage_update(estimate, static_cast<std::uint32_t>(chars), static_cast<std::uint32_t>(replacements));

    auto chosen = co_await d_.result.process_transcription_result(context.template_id, text, final_text);
    // Read after the result step, at the moment of output.
    const bool traditional = d_.state.system_settings.with([](const auto & s) { return s.output_traditional_chinese; });
    auto delivered = co_await recording::output_result(d_.delivery, std::move(chosen), traditional);
    if (!delivered) {
        d_.feedback.present_transcription_failure(session_id, recording::ProcessingFailed{delivered.error()});
        co_return std::unexpected(std::move(delivered.error()));
    }
    // Both branches yield the revision that the event below carries.
    const auto revision =
        partial ? d_.feedback.present_partial_success(session_id)
                : d_.feedback.record_transcribe_outcome(session_id, recording::TranscribeOutcome::Succeeded, std::nullopt).first;
    // The event carries the punctuated transcript, not the text chosen by the result step, so it
    // can differ from what was delivered.
    d_.events.emit(recording::TranscribeResultEvent{session_id, revision, final_text, final_text,
                                                    static_cast<double>(estimate)});
    co_return std::expected<void, std::string>{};
}

void TranscriptionTasks::spawn_usage_update(std::uint32_t estimate, std::uint32_t chars, std::uint32_t corrections) {
    // The numbers are copied, but `state` and `usage` are captured by reference: the update may
    // still run after its task has ended, so both must outlive it.
    auto update = [&state = d_.state, &usage = d_.usage, estimate, chars, corrections] {
        std::lock_guard lock(state.usage_stats_lock);
        if (auto r = usage.update_stats(estimate, chars, corrections); !r)
            transcription_task_log.warn("后台更新使用统计失败: {}", r.error());
    };
    (void)d_.runtime.spawn_blocking(std::move(update));  // never delays the output
}

}  // namespace quorvel::transcribe
