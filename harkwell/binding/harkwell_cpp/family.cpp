/*
 * Builds the extension record that a run passes to the library, starting from the library's init
 * values and overwriting only what the caller chose. The resulting object owns the record together
 * with the prompt text and tokens it points at, and ptr() hands out the record's address.
 */
#include "harkwell_cpp/family.h"

#include "harkwell_cpp/text.h"

namespace harkwell_cpp::family {

error::Result<RunExtRaw> RunExtRaw::build(const RunExtension & ext) {
    RunExtRaw raw;
    if (const auto * w = std::get_if<WhisperOptions>(&ext)) {
        raw.whisper_ = std::make_unique<harkwell_whisper_run_ext>();
        harkwell_whisper_run_ext & r = *raw.whisper_;
        harkwell_whisper_run_ext_init(&r);
        if (w->initial_prompt) {
            auto c = text::to_c(*w->initial_prompt);
            if (!c) return std::unexpected(c.error());
            // The string sits on the heap because a short string may keep its characters inside
            // the object; moving the RunExtRaw then moves only the unique_ptr, and the pointer
            // taken below stays valid.
            raw.prompt_ = std::make_unique<std::string>(std::move(*c));
            r.initial_prompt = raw.prompt_->c_str();
        }
        // An empty token list counts as not given and leaves the init values in place.
        if (w->prompt_tokens && !w->prompt_tokens->empty()) {
            raw.prompt_tokens_ = std::make_unique<std::vector<int32_t>>(*w->prompt_tokens);
            r.prompt_tokens = raw.prompt_tokens_->data();
            r.n_prompt_tokens = raw.prompt_tokens_->size();
        }
        // These tests ask whether a value is present, not whether it is nonzero, so a temperature
        // of 0 is still written.
        if (w->prompt_condition) r.prompt_condition = *w->prompt_condition;
        if (w->condition_on_prev_tokens) r.condition_on_prev_tokens = *w->condition_on_prev_tokens;
        if (w->max_prompt_tokens) r.max_prompt_tokens = *w->max_prompt_tokens;
        if (w->temperature) r.temperature = *w->temperature;
        if (w->temperature_inc) r.temperature_inc = *w->temperature_inc;
        if (w->compression_ratio_threshold) r.compression_ratio_threshold = *w->compression_ratio_threshold;
        if (w->logprob_threshold) r.logprob_threshold = *w->logprob_threshold;
        if (w->no_speech_threshold) r.no_speech_threshold = *w->no_speech_threshold;
        if (w->seed) r.seed = *w->seed;
        if (w->max_initial_timestamp) r.max_initial_timestamp = *w->max_initial_timestamp;
        return raw;
    }
    raw.sortformer_ = std::make_unique<harkwell_sortformer_stream_ext>();
    harkwell_sortformer_stream_ext_init(raw.sortformer_.get());
    // Relies on the variant having just two alternatives; with a third, std::get would throw here.
    const auto preset = std::get<SortformerPreset>(ext);
    if (preset != SortformerPreset::Default) raw.sortformer_->mode = static_cast<uint32_t>(preset);
    return raw;
}

const void * RunExtRaw::ptr() const {
    if (whisper_) return whisper_.get();
    return sortformer_.get();
}

}  // namespace harkwell_cpp::family
