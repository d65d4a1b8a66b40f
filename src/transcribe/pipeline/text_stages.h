#pragma once
// The text stages of every transcription, in their one order: letters merged, filler words, punctuation
// (Paraformer engines, by the punctuation model), Chinese numerals, the replacement dictionary. Dictation
// runs them over its whole text; file transcription runs the first three over each segment and the last
// two over the whole text and each segment.
//
// A run reads the filler and numeral settings when it starts and keeps them for all its texts; the
// punctuation engine is fetched once per run and the dictionary snapshot taken once, at its first use.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "replace_dict/dict_runtime.h"
#include "runtime/runtime.h"
#include "settings/app_state.h"
#include "transcribe/punctuation/punctuation_engine.h"

namespace quorvel::transcribe {

struct TextStageDeps {
    runtime::Runtime & runtime;
    // The filler-word and numeral flags.
    settings::AppState & state;
    replace_dict::ReplaceDictRuntimeStore & replacements;
    PunctuationSource punctuation;
};

struct TextStageOptions {
    // The engine's kind: its letter rule, and punctuation by the model.
    bool paraformer = false;
    // Letters the recogniser spelled one by one joined into words (file transcription leaves them).
    bool merge_letters = true;
    // Each text one segment of a longer transcript: trimmed, and left to itself once blank (no filler
    // pass, no punctuation model fetched); only the first text that comes out opens the transcript for
    // the filler filter.
    bool per_segment = false;
    // The output is converted to Traditional Chinese afterwards: the dictionary's rules match both scripts.
    bool traditional_output = false;
};

struct FinishedText {
    std::string text;
    std::uint64_t replacements = 0;
};

class TextStages;

// One transcription's pass through the stages. Borrows its TextStages.
class TextRun {
public:
    // Letters, filler words and punctuation over one recognised text; the punctuation engine's or the
    // model run's failure text.
    asio::awaitable<std::expected<std::string, std::string>> shape(std::string text);
    // Numerals and the dictionary over a shaped text (or a join of shaped texts).
    FinishedText finish(std::string text);

private:
    friend class TextStages;
    TextRun(const TextStageDeps & deps, TextStageOptions options);

    const TextStageDeps & d_;
    TextStageOptions options_;
    bool filter_fillers_ = false;
    bool convert_numbers_ = false;
    bool opened_ = false;  // a shaped text has come out
    std::shared_ptr<PunctuationEngine> punctuation_;
    std::shared_ptr<const replace_dict::ReplaceDictRuntime> dictionary_;
};

class TextStages {
public:
    explicit TextStages(TextStageDeps deps) : d_(std::move(deps)) {}
    TextRun start(TextStageOptions options) const { return TextRun(d_, options); }

private:
    TextStageDeps d_;
};

}  // namespace quorvel::transcribe
