/*
 * Applies the text stages to recognised text. shape merges letters, removes fillers and, for
 * Paraformer, adds punctuation; finish then converts numbers and applies the replacement
 * dictionary. A TextRun keeps its flags, punctuation engine, dictionary snapshot and whether any
 * text has come out yet, so several calls on one run behave consistently.
 */
#include "transcribe/pipeline/text_stages.h"

#include <exception>

#include <fmt/format.h>

#include "logging/log.h"
#include "replace_dict/replace_dict.h"
#include "text/utf8.h"
#include "transcribe/chinese_number_converter/normalizer.h"
#include "transcribe/postprocess/filler_filter.h"
#include "transcribe/postprocess/letter_merger.h"

namespace quorvel::transcribe {
namespace {

const logging::Logger text_stages_log{"quorvel_lib::transcribe::text_stages"};

void trace(const std::string & message) { text_stages_log.write(logging::Level::Trace, message); }

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

}  // namespace

TextRun::TextRun(const TextStageDeps & deps, TextStageOptions options)
    : d_(deps),
      options_(options),
      filter_fillers_(deps.state.filter_filler_words.get()),
      convert_numbers_(deps.state.convert_chinese_number.get()) {}

asio::awaitable<std::expected<std::string, std::string>> TextRun::shape(std::string text) {
    const bool segment = options_.per_segment;
    if (segment) text = std::string(text::trim(text));

    if (options_.merge_letters) {
        std::string merged = options_.paraformer ? merge_single_letters(text) : merge_spaced_uppercase_letters(text);
        if (merged != text) trace(fmt::format("字母合并: {} -> {}", text, merged));
        text = std::move(merged);
    }

    if (filter_fillers_ && !(segment && text.empty())) {
        // The second argument is true until shape has produced a non-empty text, which tells the
        // filter whether this text opens the run.
        std::string filtered = filter_filler_words(text, !opened_);
        if (segment) filtered = std::string(text::trim(filtered));
        trace(fmt::format("语气词过滤: {} -> {}", text, filtered));
        text = std::move(filtered);
    }

    if (options_.paraformer && !(segment && text.empty())) {
        // A whole transcript asks for the engine even when the filters left nothing: a model that will not
        // load is reported as the failure it is.
        if (!punctuation_) {
            // Fetched on the blocking pool because the first use may create the engine. After a
            // failure punctuation_ stays empty, so the next call asks again.
            auto get = [this] { return d_.punctuation(); };
            auto engine = co_await d_.runtime.run_blocking(std::move(get));
            if (!engine) co_return std::unexpected(std::move(engine.error()));
            punctuation_ = std::move(*engine);
        }
        if (!is_blank(text)) {
            // The engine runs its batches in order (each under its own native-job lease); a batch whose
            // class count does not match its words keeps the words unpunctuated instead of dropping them.
            auto punctuate = [engine = punctuation_, text = std::move(text)] { return engine->add_punctuation(text); };
            // text has been moved into the task, so from here until the assignment below the
            // result is the only copy to rely on.
            std::expected<std::string, std::string> punctuated;
            try {
                punctuated = co_await d_.runtime.run_blocking(std::move(punctuate));
            } catch (const std::exception & e) {
                // An exception from the task becomes an ordinary error value, so callers have one
                // failure path to handle.
                punctuated = std::unexpected(std::string("标点推理任务失败: ") + e.what());
            }
            if (!punctuated) co_return std::unexpected(std::move(punctuated.error()));
            text = std::move(*punctuated);
        }
    }
    trace(fmt::format("标点添加完成: {}", text));

    // A first segment made up only of fillers leaves this unset, so the next one is still treated
    // as the opening.
    if (!text.empty()) opened_ = true;
    co_return text;
}

FinishedText TextRun::finish(std::string text) {
    // Numbers are converted before the replacements, so dictionary entries are matched against the
    // converted form.
    if (convert_numbers_) {
        auto converted = chinese_number_converter::normalize(text);
        trace(fmt::format("数字转换: {} -> {}", text, converted));
        text = std::move(converted);
    }
    // The first snapshot obtained is kept, so edits to the dictionary do not affect a run midway.
    // Without one the text passes through with a count of 0.
    if (!dictionary_) dictionary_ = d_.replacements.snapshot();
    if (!dictionary_) return {std::move(text), 0};
    const auto & matcher = options_.traditional_output ? dictionary_->traditional_matcher : dictionary_->standard_matcher;
    auto replaced = replace_dict::apply_text_replacements(matcher, text);
    return {std::move(replaced.text), static_cast<std::uint64_t>(replaced.count)};
}

}  // namespace quorvel::transcribe
