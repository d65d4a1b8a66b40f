/*
 * Turns one recording into its final text. transcribe_samples resamples, asks the detector for
 * speech segments, has vad_grouped_transcribe recognise them group by group, and passes the joined
 * text through the text stages. The captured samples stay in the coroutine until the end, because
 * the dataset sample is written from them and not from the resampled audio. Failures of single
 * pieces are collected along the way and become an error only if no text came out at all.
 */
#include "transcribe/pipeline/live_pipeline.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "logging/log.h"
#include "text/utf8.h"
#include "transcribe/postprocess/segment_join.h"

namespace quorvel::transcribe {
namespace {

const logging::Logger log{"quorvel_lib::transcribe::live_pipeline"};

void trace(const std::string & message) { log.write(logging::Level::Trace, message); }

using recording::NoSpeech;
using recording::ProcessingFailed;
using recording::RecognitionFailed;
using Failure = recording::TranscriptionFailure;

// Stands in for an engine without a maximum, so that std::min picks the other bound.
constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();
// The limits count samples at 16 kHz, the rate after resampling, so the engine's maximum is
// compared in the same unit.
constexpr std::uint64_t kOnnxHardLimit = 400000;   // 25 s
constexpr std::uint64_t kOnnxTarget = 240000;      // 15 s
constexpr std::uint64_t kOnnxMinTail = 400;
constexpr std::uint64_t kGgufLongHardLimit = 960000;  // 60 s
constexpr std::uint64_t kGgufLongTarget = 800000;     // 50 s
constexpr double kGgufSingleGroupSeconds = 60.0;

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

// The dictation has no stop of its own: the engine manager's (exit, model change) is always asked.
const StopCheck kNoStop;

// Counts only the speech inside the ranges; the gaps between them are left out.
std::uint64_t speech_samples(const SpeechGroup & group) {
    std::uint64_t n = 0;
    for (const auto & r : group) n += r.length();
    return n;
}

}  // namespace

LivePipeline::LivePipeline(LivePipelineDeps deps)
    : d_(std::move(deps)),
      calls_(d_.runtime, d_.engines, d_.gate),
      stages_(TextStageDeps{.runtime = d_.runtime,
                            .state = d_.state,
                            .replacements = d_.replacements,
                            .punctuation = d_.punctuation}) {}

GroupingLimits grouping_limits(bool gguf, std::optional<std::uint64_t> engine_max, double duration_s) {
    if (!gguf) {
        // An engine maximum of 320000 gives a hard limit of 320000 and a target of 240000; a
        // maximum of 160000 pulls both down to 160000.
        const auto hard = std::min(engine_max.value_or(kUnlimited), kOnnxHardLimit);
        return {hard, std::min(hard, kOnnxTarget), kOnnxMinTail};
    }
    // Exactly 60 s still counts as short. Target and hard limit are equal here, so grouping does
    // not stop early.
    if (duration_s <= kGgufSingleGroupSeconds) {
        const auto hard = engine_max.value_or(kUnlimited);
        return {hard, hard, 0};
    }
    const auto hard = std::min(engine_max.value_or(kUnlimited), kGgufLongHardLimit);
    // Without a smaller engine maximum this is 960000 - 160000 = 800000 samples. With a maximum of
    // 480000 the target becomes 400000.
    return {hard, std::min(hard - hard / 6, kGgufLongTarget), 0};
}

asio::awaitable<std::expected<Transcript, Failure>> LivePipeline::transcribe_samples(std::vector<float> samples,
                                                                                     std::uint32_t sample_rate) {
    // Must come before the division below, which would otherwise give an infinite or NaN duration.
    if (sample_rate == 0) co_return std::unexpected(ProcessingFailed{"采样率不能为 0"});
    const double duration = static_cast<double>(samples.size()) / static_cast<double>(sample_rate);

    // Capturing by reference works because the coroutine waits for the job, so samples outlives
    // it. It also leaves the captured audio in place for the dataset.
    auto resample = [&samples, sample_rate] { return resample_to_16k(samples, sample_rate); };
    const Audio audio = std::make_shared<const std::vector<float>>(co_await d_.runtime.run_blocking(resample));
    // Taken after resampling, so the logged time covers the voice-activity pass alone.
    const auto started = std::chrono::steady_clock::now();

    auto segments = co_await d_.detect(audio);
    if (!segments) co_return std::unexpected(ProcessingFailed{segments.error()});
    const auto elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    log.info("实时录音 VAD 完成: duration={}s, segments={}, elapsed_ms={}", duration, segments->size(), elapsed_ms);
    // A recording without speech has an outcome of its own, apart from a detector that failed.
    if (segments->empty()) co_return std::unexpected(NoSpeech{});

    std::string raw;
    bool paraformer = false;
    bool partial = false;
    {
        // The block limits how long the snapshot lives. The model type is read before the handle
        // is moved into the recognition call.
        auto snapshot = co_await d_.engines.get_engine_snapshot();
        if (!snapshot) co_return std::unexpected(ProcessingFailed{kEngineNotInitialisedText});
        paraformer = is_paraformer(snapshot->handle->model_type());
        auto grouped = co_await vad_grouped_transcribe(std::move(snapshot->handle), audio, *segments, duration);
        if (!grouped) co_return std::unexpected(ProcessingFailed{std::move(grouped.error().text)});
        if (!grouped->joined) {
            // Nothing recognised: a failed piece is the reason, else every group was blank.
            if (grouped->first_failure) co_return std::unexpected(ProcessingFailed{std::move(grouped->first_failure->text)});
            co_return std::unexpected(RecognitionFailed{});
        }
        raw = std::move(*grouped->joined);
        // Set only when some text was recognised but at least one piece is missing from it.
        partial = grouped->left_out > 0;
    }  // the engine handle goes here: a waiting model switch may proceed during the text stages
    trace(fmt::format("ASR转录完成（无标点）: {}", raw));

    // Read after recognition, so a change of the setting made during a long recognition still
    // applies to this text.
    const bool traditional = d_.state.system_settings.with([](const auto & s) { return s.output_traditional_chinese; });
    auto stages = stages_.start({.paraformer = paraformer, .traditional_output = traditional});
    // raw is passed as a copy, because the dataset sample needs the text as it was before the
    // stages.
    auto shaped = co_await stages.shape(raw);
    if (!shaped) co_return std::unexpected(ProcessingFailed{std::move(shaped.error())});
    auto finished = stages.finish(std::move(*shaped));

    // The samples are moved out here at their last use. finished.text is only moved on the next
    // line, after the sample has taken its copy.
    save_dataset_if_enabled(std::move(samples), sample_rate, finished.text, raw);
    co_return Transcript{std::move(finished.text), finished.replacements, partial};
}

asio::awaitable<std::expected<LivePipeline::GroupedText, EngineError>> LivePipeline::vad_grouped_transcribe(
    AsrEngineHandle engine, Audio audio, const std::vector<VadSegment> & segments, double duration_s) {
    const bool gguf = is_gguf(engine->model_type());
    const auto max = engine->max_audio_samples();
    const auto limits = grouping_limits(gguf, max ? std::optional<std::uint64_t>(*max) : std::nullopt, duration_s);
    // Detected segments are first turned into ranges under the hard limit and then packed into
    // groups up to the target. Each group is recognised separately, and the texts are joined in
    // recording order.
    const auto ranges = speech_ranges(*audio, segments, limits.hard_limit, limits.min_tail);
    const auto groups = group_speech_ranges(ranges, limits.target, limits.hard_limit);

    GroupedText out;
    std::vector<std::string> texts;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const auto & group = groups[g];
        trace(fmt::format("转录语音组 {}: {} 个 VAD 片段, 有效语音 {}s", g + 1, group.size(),
                          static_cast<double>(speech_samples(group)) / 16000.0));
        PieceTexts piece;
        if (gguf) {
            auto r = co_await calls_.recognise_piece(engine, *audio, group, true, kNoStop);
            // For GGUF, failed pieces come back inside the result, so an error here ends the whole
            // pass. The other branch gets one result per group and has to sort out cancellation
            // itself.
            if (!r) co_return std::unexpected(std::move(r.error()));
            piece = std::move(*r);
        } else {
            auto r = co_await transcribe_with_limit(engine, audio, group);
            // Cancellation must not be counted as a lost piece, or the loop would go on calling
            // the engine for the remaining groups.
            if (!r && r.error().kind == EngineErrorKind::Cancelled) co_return std::unexpected(std::move(r.error()));
            if (r) {
                piece.texts.push_back(std::move(*r));
            } else {
                log_unrecognised_piece(group, r.error());
                piece.failed.push_back(group);
                piece.first_failure = std::move(r.error());
            }
        }
        // One piece that fails costs that piece only: the rest of the recording is still delivered.
        out.left_out += piece.failed.size();
        // Only the earliest failure is kept. The caller reports it if no group gave text and
        // ignores it otherwise.
        if (!out.first_failure) out.first_failure = std::move(piece.first_failure);
        std::string text = join_transcribed_segments(piece.texts, false);
        // A blank group is skipped without raising left_out, so silence taken for speech does not
        // mark the transcript as partial.
        if (is_blank(text)) {
            trace(fmt::format("语音组 {} 转录结果为空，跳过", g + 1));
            continue;
        }
        texts.push_back(std::move(text));
    }
    // joined stays empty here, which is how the caller tells that nothing was recognised.
    if (texts.empty()) co_return out;
    auto joined = join_transcribed_segments(texts, false);
    log.info("VAD 合并转录完成: {} 个语音组，共 {} 字符", texts.size(), text::char_count(joined));
    out.joined = std::move(joined);
    co_return out;
}

asio::awaitable<EngineText> LivePipeline::transcribe_with_limit(AsrEngineHandle engine, const Audio & audio,
                                                                const SpeechGroup & group) {
    auto samples = collect_speech_samples(*audio, group);
    const auto max = engine->max_audio_samples();
    if (!max) co_return co_await calls_.transcribe_blocking(std::move(engine), std::move(samples), kNoStop);
    std::vector<std::string> texts;
    // The pieces index into the collected speech, not into the whole recording. Every call takes a
    // vector of its own, hence the copy, and the engine handle is copied because later pieces need
    // it too.
    for (const auto & piece : split_audio_at_quiet_points(samples, *max)) {
        std::vector<float> part(samples.begin() + static_cast<std::ptrdiff_t>(piece.start),
                                samples.begin() + static_cast<std::ptrdiff_t>(piece.end));
        auto text = co_await calls_.transcribe_blocking(engine, std::move(part), kNoStop);
        // One failed part gives up the whole group, including the parts already recognised; the
        // caller then records the group as one failed piece.
        if (!text) co_return std::unexpected(std::move(text.error()));
        texts.push_back(std::move(*text));
    }
    co_return join_transcribed_segments(texts, false);
}

void LivePipeline::save_dataset_if_enabled(std::vector<float> samples, std::uint32_t sample_rate,
                                           const std::string & text, const std::string & raw_text) {
    if (!d_.state.save_dataset.get()) return;
    auto dir = d_.resolve(kDatasetDirName);
    if (!dir) {
        log.error("[数据集] 获取目录失败: {}", dir.error());
        return;
    }
    // The job may run after this coroutine has finished, so it owns the directory, samples and
    // texts. Only the writer is held by pointer and has to outlive the job.
    auto write = [writer = &d_.dataset, dir = std::move(*dir),
                  sample = DatasetSample{std::move(samples), sample_rate, text, raw_text}] { writer->write(dir, sample); };
    (void)d_.runtime.spawn_blocking(std::move(write));  // not awaited: the text does not wait for the file
}

}  // namespace quorvel::transcribe
