#include "transcribe/pipeline/live_pipeline.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "logging/log.h"
#include "replace_dict/replace_dict.h"
#include "text/utf8.h"
#include "transcribe/chinese_number_converter/normalizer.h"
#include "transcribe/postprocess/filler_filter.h"
#include "transcribe/postprocess/letter_merger.h"
#include "transcribe/postprocess/segment_join.h"

namespace quorvel::transcribe {
namespace {

const logging::Logger log{"quorvel_lib::transcribe::live_pipeline"};

void trace(const std::string & message) { log.write(logging::Level::Trace, message); }

using recording::NoSpeech;
using recording::ProcessingFailed;
using recording::RecognitionFailed;
using Failure = recording::TranscriptionFailure;

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kOnnxHardLimit = 400000;   // 25 s
constexpr std::uint64_t kOnnxTarget = 240000;      // 15 s
constexpr std::uint64_t kOnnxMinTail = 400;
constexpr std::uint64_t kGgufLongHardLimit = 960000;  // 60 s
constexpr std::uint64_t kGgufLongTarget = 800000;     // 50 s
constexpr double kGgufSingleGroupSeconds = 60.0;

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

// The dictation has no stop of its own: the engine manager's (exit, model change) is always asked.
const StopCheck kNoStop;

std::uint64_t speech_samples(const SpeechGroup & group) {
    std::uint64_t n = 0;
    for (const auto & r : group) n += r.length();
    return n;
}

void log_left_out(const SpeechGroup & piece, const EngineError & error) {
    log.warn("语音片段识别失败，已跳过: {}ms-{}ms, 原因: {}", piece.front().start / 16, piece.back().end / 16, error.text);
}

}  // namespace

GroupingLimits grouping_limits(bool gguf, std::optional<std::uint64_t> engine_max, double duration_s) {
    if (!gguf) {
        const auto hard = std::min(engine_max.value_or(kUnlimited), kOnnxHardLimit);
        return {hard, std::min(hard, kOnnxTarget), kOnnxMinTail};
    }
    if (duration_s <= kGgufSingleGroupSeconds) {
        const auto hard = engine_max.value_or(kUnlimited);
        return {hard, hard, 0};
    }
    const auto hard = std::min(engine_max.value_or(kUnlimited), kGgufLongHardLimit);
    return {hard, std::min(hard - hard / 6, kGgufLongTarget), 0};
}

asio::awaitable<std::expected<Transcript, Failure>> LivePipeline::transcribe_samples(std::vector<float> samples,
                                                                                     std::uint32_t sample_rate) {
    if (sample_rate == 0) co_return std::unexpected(ProcessingFailed{"采样率不能为 0"});
    const double duration = static_cast<double>(samples.size()) / static_cast<double>(sample_rate);

    auto resample = [&samples, sample_rate] { return resample_to_16k(samples, sample_rate); };
    const Audio audio = std::make_shared<const std::vector<float>>(co_await d_.runtime.run_blocking(resample));
    const auto started = std::chrono::steady_clock::now();

    auto segments = co_await d_.detect(audio);
    if (!segments) co_return std::unexpected(ProcessingFailed{segments.error()});
    const auto elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    log.info("实时录音 VAD 完成: duration={}s, segments={}, elapsed_ms={}", duration, segments->size(), elapsed_ms);
    if (segments->empty()) co_return std::unexpected(NoSpeech{});

    std::string raw;
    bool paraformer = false;
    bool partial = false;
    {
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
        partial = grouped->left_out > 0;
    }  // the engine handle goes here: a waiting model switch may proceed during the text stages
    trace(fmt::format("ASR转录完成（无标点）: {}", raw));

    std::string text = paraformer ? merge_single_letters(raw) : merge_spaced_uppercase_letters(raw);
    if (text != raw) trace(fmt::format("字母合并: {} -> {}", raw, text));

    if (d_.state.filter_filler_words.get()) {
        auto filtered = filter_filler_words(text, true);
        trace(fmt::format("语气词过滤: {} -> {}", text, filtered));
        text = std::move(filtered);
    }

    if (paraformer) {
        auto punctuated = co_await add_punctuation(std::move(text));
        if (!punctuated) co_return std::unexpected(ProcessingFailed{punctuated.error()});
        text = std::move(*punctuated);
    }
    trace(fmt::format("标点添加完成: {}", text));

    if (d_.state.convert_chinese_number.get()) {
        auto converted = chinese_number_converter::normalize(text);
        trace(fmt::format("数字转换: {} -> {}", text, converted));
        text = std::move(converted);
    }

    const bool traditional = d_.state.system_settings.with([](const auto & s) { return s.output_traditional_chinese; });
    auto replaced = traditional ? replace_dict::apply_text_replacements_traditional_compatible(d_.replacements, text)
                                : replace_dict::apply_text_replacements(d_.replacements, text);

    save_dataset_if_enabled(std::move(samples), sample_rate, replaced.text, raw);
    co_return Transcript{std::move(replaced.text), static_cast<std::uint64_t>(replaced.count), partial};
}

asio::awaitable<std::expected<LivePipeline::GroupedText, EngineError>> LivePipeline::vad_grouped_transcribe(
    AsrEngineHandle engine, Audio audio, const std::vector<VadSegment> & segments, double duration_s) {
    const bool gguf = is_gguf(engine->model_type());
    const auto max = engine->max_audio_samples();
    const auto limits = grouping_limits(gguf, max ? std::optional<std::uint64_t>(*max) : std::nullopt, duration_s);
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
            auto r = co_await recognise_piece(engine, *audio, group, true, kNoStop);
            if (!r) co_return std::unexpected(std::move(r.error()));
            piece = std::move(*r);
        } else {
            auto r = co_await transcribe_with_limit(engine, audio, group);
            if (!r && r.error().kind == EngineErrorKind::Cancelled) co_return std::unexpected(std::move(r.error()));
            if (r) {
                piece.texts.push_back(std::move(*r));
            } else {
                log_left_out(group, r.error());
                piece.failed.push_back(group);
                piece.first_failure = std::move(r.error());
            }
        }
        // One piece that fails costs that piece only: the rest of the recording is still delivered.
        out.left_out += piece.failed.size();
        if (!out.first_failure) out.first_failure = std::move(piece.first_failure);
        std::string text = join_transcribed_segments(piece.texts, false);
        if (is_blank(text)) {
            trace(fmt::format("语音组 {} 转录结果为空，跳过", g + 1));
            continue;
        }
        texts.push_back(std::move(text));
    }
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
    if (!max) co_return co_await transcribe_blocking(std::move(engine), std::move(samples), kNoStop);
    std::vector<std::string> texts;
    for (const auto & piece : split_audio_at_quiet_points(samples, *max)) {
        std::vector<float> part(samples.begin() + static_cast<std::ptrdiff_t>(piece.start),
                                samples.begin() + static_cast<std::ptrdiff_t>(piece.end));
        auto text = co_await transcribe_blocking(engine, std::move(part), kNoStop);
        if (!text) co_return std::unexpected(std::move(text.error()));
        texts.push_back(std::move(*text));
    }
    co_return join_transcribed_segments(texts, false);
}

asio::awaitable<std::expected<PieceTexts, EngineError>> LivePipeline::recognise_piece(AsrEngineHandle engine,
                                                                                     std::span<const float> audio,
                                                                                     const SpeechGroup & group,
                                                                                     bool split_incomplete,
                                                                                     StopCheck stop) {
    PieceTexts out;
    std::deque<SpeechGroup> pending{group};
    while (!pending.empty()) {
        const SpeechGroup current = std::move(pending.front());
        pending.pop_front();
        auto text = co_await transcribe_blocking(engine, collect_speech_samples(audio, current), stop);
        if (text) {
            out.texts.push_back(std::move(*text));
            continue;
        }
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
        log_left_out(current, text.error());
        out.failed.push_back(current);
        if (!out.first_failure) out.first_failure = std::move(text.error());
    }
    co_return out;
}

asio::awaitable<EngineText> LivePipeline::transcribe_blocking(AsrEngineHandle engine, std::vector<float> samples,
                                                              StopCheck stop) {
    auto job = [this, engine = std::move(engine), samples = std::move(samples), stop = std::move(stop),
                lease = d_.gate.begin_native_job()]() mutable -> EngineText {
        const auto cancelled = [] { return EngineError(EngineErrorKind::Cancelled, kTranscriptionCancelledText); };
        if (d_.engines.shutting_down()) return std::unexpected(cancelled());
        const StopCheck asked = [this, &stop] { return d_.engines.stop_requested() || (stop && stop()); };
        auto text = engine->transcribe(std::move(samples), kTargetSampleRate, asked);
        lease.release();
        // An exit that began while the engine ran discards what it produced.
        if (d_.engines.shutting_down()) return std::unexpected(cancelled());
        return text;
    };
    EngineText text;
    try {
        text = co_await d_.runtime.run_blocking(std::move(job));
    } catch (const std::exception & e) {
        text = std::unexpected(EngineError(std::string("识别任务失败: ") + e.what()));
    }
    co_return text;
}

asio::awaitable<std::expected<std::string, std::string>> LivePipeline::add_punctuation(std::string text) {
    auto get_engine = [this] { return d_.punctuation(); };
    auto engine = co_await d_.runtime.run_blocking(get_engine);
    if (!engine) co_return std::unexpected(std::move(engine.error()));
    if (is_blank(text)) co_return text;
    // The engine runs its batches in order (each under its own native-job lease); a batch whose
    // class count does not match its words keeps the words unpunctuated instead of dropping them.
    auto punctuate = [engine = std::move(*engine), text = std::move(text)] { return engine->add_punctuation(text); };
    std::expected<std::string, std::string> punctuated;
    try {
        punctuated = co_await d_.runtime.run_blocking(std::move(punctuate));
    } catch (const std::exception & e) {
        punctuated = std::unexpected(std::string("标点推理任务失败: ") + e.what());
    }
    co_return punctuated;
}

void LivePipeline::save_dataset_if_enabled(std::vector<float> samples, std::uint32_t sample_rate,
                                           const std::string & text, const std::string & raw_text) {
    if (!d_.state.save_dataset.get()) return;
    auto dir = d_.resolve(kDatasetDirName);
    if (!dir) {
        log.error("[数据集] 获取目录失败: {}", dir.error());
        return;
    }
    auto write = [writer = &d_.dataset, dir = std::move(*dir),
                  sample = DatasetSample{std::move(samples), sample_rate, text, raw_text}] { writer->write(dir, sample); };
    (void)d_.runtime.spawn_blocking(std::move(write));  // not awaited: the text does not wait for the file
}

}  // namespace quorvel::transcribe
