/*
 * Transcribes one media file from start to finish: open, decode to 16 kHz mono, find speech, plan
 * spans, recognise them one after another, then join and finish the text. run is a coroutine whose
 * gate lease, progress and sample buffer live in its frame until it returns. A stage that fails
 * ends the job with an error and no partial transcript. Cancelling goes through a shared stop
 * source; the job sees it only where it or a callee polls.
 */
#include "transcribe/file_transcribe/file_transcribe_engine.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "logging/log.h"
#include "text/utf8.h"
#include "transcribe/file_transcribe/media_decoder.h"
#include "transcribe/postprocess/segment_join.h"

namespace quorvel::transcribe {

namespace {

const logging::Logger log{"quorvel_lib::transcribe::file_transcribe_engine"};

using error::CommandError;
namespace rows = error::rows;
using Clock = std::chrono::steady_clock;

// Shares of the bar: decoding up to 10 %, finding speech up to 15 %, recognition up to 95 %.
constexpr std::uint32_t kDecodeEnd = 10;
constexpr std::uint32_t kRecognitionStart = 15;
constexpr std::uint32_t kRecognitionEnd = 95;

CommandError cancelled_error() { return CommandError::from_text(kTranscriptionCancelledText); }

// NoAudioStream shares the no-speech row with files that decode to nothing; Unreadable leaves the
// switch for the general decode error below. There is no default, so a compiler can warn about a
// kind added later.
CommandError from_decode_failure(const DecodeFailure & f) {
    switch (f.kind) {
        case DecodeFailure::Kind::NoAudioStream: return error::of(rows::transcribe_no_speech).with_details(f.details);
        case DecodeFailure::Kind::ResourceLimit: return CommandError::transcribe_resource_limit_exceeded(f.details);
        case DecodeFailure::Kind::Cancelled: return cancelled_error();
        case DecodeFailure::Kind::Unreadable: break;
    }
    return CommandError::transcribe_audio_decode_failed(f.details);
}

// Sends progress with a percentage that never falls, from whichever thread reports.
class Progress {
public:
    Progress(const events::Events & events, std::function<void(const TranscribeProgress &)> also)
        : events_(events), also_(std::move(also)) {}

    // The lock covers only the percentage and the copy; sending happens outside it, so a callback
    // may report again without deadlocking.
    void report(std::uint32_t percent, std::string stage, std::uint32_t current = 0, std::uint32_t total = 0) {
        TranscribeProgress p;
        {
            std::lock_guard lock(mu_);
            // A late 7 after a 10 goes out as 10, and 130 would be cut to 100.
            percent_ = std::max(percent_, std::min<std::uint32_t>(percent, 100));
            p = TranscribeProgress{current, total, percent_, "", std::move(stage)};
        }
        events_.emit(p);
        if (also_) also_(p);
    }

private:
    const events::Events & events_;
    std::function<void(const TranscribeProgress &)> also_;
    std::mutex mu_;
    std::uint32_t percent_ = 0;
};

}  // namespace

// calls_ and stages_ are built from d_, so d_ has to be declared before them in the class.
FileTranscriber::FileTranscriber(FileTranscribeDeps deps)
    : d_(std::move(deps)),
      calls_(d_.runtime, d_.engines, d_.gate),
      stages_(TextStageDeps{.runtime = d_.runtime,
                            .state = d_.state,
                            .replacements = d_.replacements,
                            .punctuation = d_.punctuation}) {}

std::expected<void, CommandError> FileTranscriber::check_file(const std::filesystem::path & path) const {
    auto file = MediaFile::open(path, d_.max_file_bytes);
    if (!file) return std::unexpected(std::move(file.error()));
    return {};
}

void FileTranscriber::cancel() {
    // The lock keeps this from racing with transcribe_media_file, which may replace cancel_.
    std::lock_guard lock(cancel_mu_);
    cancel_.request_stop();
}

asio::awaitable<FileTranscribeResult> FileTranscriber::transcribe_media_file(std::string path) {
    std::stop_token token;
    {
        std::lock_guard lock(cancel_mu_);
        // A stop source cannot be reset, so a used one is replaced; this also drops a cancel that
        // came while nothing ran. Calls that start without a cancel in between share one source,
        // and one cancel then stops them all.
        if (cancel_.stop_requested()) cancel_ = std::stop_source();
        token = cancel_.get_token();
    }
    // Named first: g++ 12 destroys a temporary with a lambda inside a co_await expression twice.
    FileJob job{
        .path = std::filesystem::path(std::move(path)),
        .cancelled = [token] { return token.stop_requested(); },
    };
    co_return co_await run(std::move(job));
}

asio::awaitable<FileTranscribeResult> FileTranscriber::run(FileJob job) {
    // Held in the frame until the run returns, whichever way it ends, so the gate counts the job
    // as work throughout.
    auto lease = d_.gate.begin_file();
    if (!lease) co_return std::unexpected(CommandError::from_text(lease.error()));
    const auto started = Clock::now();
    // An unset cancelled callback means the job cannot be stopped. The lambda refers to job in
    // this frame, so its copies must not outlive the run.
    auto stopped = [&job] { return job.cancelled && job.cancelled(); };
    Progress progress(d_.events, job.progress);
    progress.report(0, "正在读取文件...");

    auto opened = MediaFile::open(job.path, d_.max_file_bytes);
    if (!opened) {
        log.warn("[文件转录] 文件检查失败: path={}, error={}", text::quoted(job.path.string()), opened.error().to_log_string());
        co_return std::unexpected(std::move(opened.error()));
    }
    // Shared so that the decode closure itself keeps the file alive on the pool thread.
    auto file = std::make_shared<const MediaFile>(std::move(*opened));
    log.info("[文件转录] 开始: path={}, size={}", text::quoted(file->path().string()), file->size());

    // Decoding on the blocking pool; its progress covers the first tenth of the bar.
    auto decode = [file, &progress, stopped, max = d_.max_samples] {
        return decode_media_to_16k_mono(*file, DecodeOptions{
            .max_samples = max,
            .cancelled = stopped,
            .progress = [&progress](double share) {
                // The cast drops the fraction: a share of 0.57 gives 5.7 and is reported as 5.
                progress.report(static_cast<std::uint32_t>(share * kDecodeEnd), "正在解码音频...");
            },
        });
    };
    std::expected<SampleBuffer, DecodeFailure> decoded;
    try {
        decoded = co_await d_.runtime.run_blocking(std::move(decode));
    } catch (const std::exception & e) {
        co_return std::unexpected(CommandError::transcribe_audio_decode_failed(std::string("解码任务失败: ") + e.what()));
    }
    if (!decoded) {
        log.warn("[文件转录] 解码失败: path={}, details={}", text::quoted(file->path().string()), decoded.error().details);
        co_return std::unexpected(from_decode_failure(decoded.error()));
    }
    // audio is only a view into this buffer, so the buffer must stay in the frame as long as audio
    // is used; SharedSamples hands both on together.
    const auto decoded_buffer = std::make_shared<const SampleBuffer>(std::move(*decoded));
    const std::span<const float> audio = decoded_buffer->samples();
    const double duration = static_cast<double>(audio.size()) / kTargetSampleRate;
    log.info("[文件转录] 解码完成: duration={:.1f}s, samples={}", duration, audio.size());
    if (stopped()) co_return std::unexpected(cancelled_error());
    if (audio.empty()) co_return std::unexpected(error::of(rows::transcribe_no_speech).with_details("音频为空"));

    progress.report(kDecodeEnd, "正在检测语音...");
    auto vad = co_await d_.detect(SharedSamples(decoded_buffer, audio));
    if (!vad) co_return std::unexpected(CommandError::transcribe_process_failed(vad.error()));
    // Detection is given no stop check, so a cancel during it is noticed only here.
    if (stopped()) co_return std::unexpected(cancelled_error());
    if (vad->empty()) co_return std::unexpected(error::of(rows::transcribe_no_speech).with_details("VAD 未检测到语音"));

    std::vector<TranscribeSegment> segments;
    bool paraformer = false;
    std::uint32_t total = 0;
    std::optional<TextRun> stages;
    {
        // One snapshot serves the whole file, so every segment is recognised through the same
        // engine handle.
        auto snapshot = co_await d_.engines.get_engine_snapshot();
        if (!snapshot) {
            // During shut-down a missing engine is reported as a cancel, not as a failed model
            // load.
            if (d_.engines.shutting_down()) co_return std::unexpected(cancelled_error());
            co_return std::unexpected(CommandError::transcribe_model_load_failed(kEngineNotInitialisedText));
        }
        AsrEngineHandle engine = std::move(snapshot->handle);
        paraformer = is_paraformer(engine->model_type());
        stages.emplace(stages_.start({.paraformer = paraformer, .merge_letters = false, .per_segment = true}));
        const auto max = engine->max_audio_samples();
        const auto ranges = speech_ranges(audio, *vad, 0, 0);
        // An engine without a maximum passes 0, which leaves only the hard limit.
        const auto spans = plan_file_segments(audio, ranges, max ? *max : 0, d_.segments);
        total = static_cast<std::uint32_t>(spans.size());
        log.info("[文件转录] 语音分段: vad_segments={}, segments={}", vad->size(), total);

        for (std::uint32_t i = 0; i < total; ++i) {
            if (stopped()) co_return std::unexpected(cancelled_error());
            const auto & span = spans[i];
            // Multiplied before dividing, to keep integer precision: for i = 2 of 4 it is 15 + 80
            // * 2 / 4 = 55.
            progress.report(kRecognitionStart + (kRecognitionEnd - kRecognitionStart) * i / total,
                            fmt::format("正在转录第 {}/{} 段...", i + 1, total), i, total);
            // A GGUF engine that reports an incomplete result gets the span again in two halves,
            // cut as dictation cuts a group; the texts stay in time order. A file's transcript is not
            // given with a stretch missing: a part that still fails fails the job.
            // Named first: g++ 12 mishandles temporaries of these types inside a co_await expression.
            const SpeechGroup piece{span};
            const StopCheck stop_check = stopped;
            auto recognised =
                co_await calls_.recognise_piece(engine, audio, piece, is_gguf(engine->model_type()), stop_check);
            // No value here is taken as a cancel; recognition failures come in first_failure.
            if (!recognised) co_return std::unexpected(cancelled_error());
            if (recognised->first_failure) {
                log.error("[文件转录] 第 {} 段识别失败: {}", i + 1, recognised->first_failure->text);
                co_return std::unexpected(CommandError::transcribe_process_failed(recognised->first_failure->text));
            }
            std::vector<std::string> & pieces = recognised->texts;
            std::string joined = pieces.size() == 1 ? std::move(pieces.front()) : join_transcribed_segments(pieces, paraformer);
            auto text = co_await stages->shape(std::move(joined));
            if (!text) co_return std::unexpected(CommandError::transcribe_process_failed(text.error()));
            // Spans that yield no text leave no segment, so the result may hold fewer than total.
            if (text->empty()) continue;
            segments.push_back({samples_to_ms(span.start), samples_to_ms(span.end), std::move(*text)});
        }
        progress.report(kRecognitionEnd, "正在整理文本...", total, total);
    }  // the engine handle goes here: a waiting model switch may proceed during the text stages
    if (segments.empty()) co_return std::unexpected(error::of(rows::transcribe_no_speech).with_details("识别结果为空"));

    // Paraformer segments already carry their punctuation: they are concatenated as they are.
    std::vector<std::string> texts;
    // Copied, because segments is moved into the result before the join reads the texts.
    for (const auto & s : segments) texts.push_back(s.text);
    TranscribeFileResult result{std::move(segments), join_transcribed_segments(texts, paraformer)};
    result.full_text = stages->finish(std::move(result.full_text)).text;
    for (auto & s : result.segments) s.text = stages->finish(std::move(s.text)).text;

    // Sent only on success; a failed or cancelled job leaves the bar where it was.
    progress.report(100, "转录完成", total, total);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    log.info("[文件转录] 完成: segments={}, chars={}, duration={:.1f}s, elapsed_ms={}", result.segments.size(),
             text::char_count(result.full_text), duration, elapsed);
    co_return result;
}

}  // namespace quorvel::transcribe
