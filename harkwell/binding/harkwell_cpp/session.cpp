/*
 * Runs audio through a session and copies the outcome into owned values. Session::run first turns
 * the options into the library's parameter record, while a local BuiltParams owns the strings and
 * the extension that the record points at. It then holds the model's lock around the library call,
 * so runs on sessions of one model take turns. After success, an abort or a truncation,
 * materialize_run copies the results out; in the last two cases they travel inside the error.
 */
#include "harkwell_cpp/session.h"

#include <cstdint>
#include <limits>

#include "harkwell_cpp/text.h"

namespace harkwell_cpp::session {

namespace {

// The record holds raw pointers into the other members, so this object must outlive the library
// call and must not be moved or copied once filled: a short language code may be stored inside the
// string object itself.
struct BuiltParams {
    harkwell_run_params params{};
    std::optional<std::string> language;
    std::optional<std::string> target_language;
    std::optional<family::RunExtRaw> ext;
};

// Fills the caller's object in place rather than returning one, which keeps the addresses stored
// in the record valid. On an error the record is only partly filled and must not be used.
error::Result<void> build_run_params(const RunOptions & o, BuiltParams & b) {
    harkwell_run_params_init(&b.params);
    b.params.task = o.task;
    b.params.timestamps = o.timestamps;
    b.params.pnc = o.pnc;
    b.params.itn = o.itn;
    b.params.diarize = o.diarize;
    b.params.keep_special_tokens = o.keep_special_tokens;
    b.params.family_option = o.family_option;
    // Only negative limits are refused; 0 is passed on to the library as it is.
    if (o.max_new_tokens < 0)
        return std::unexpected(error::Error(error::Kind::InvalidArgument,
                                            "max_new_tokens " + std::to_string(o.max_new_tokens) + " is negative"));
    b.params.max_new_tokens = o.max_new_tokens;
    if (o.abort) {
        // Points at the caller's options, which outlive the run.
        b.params.abort_callback = [](void * user) {
            try {
                return (*static_cast<const std::function<bool()> *>(user))();
            } catch (...) {
                return true;  // nothing may unwind through the library; a failing check stops the run
            }
        };
        // The library takes an untyped mutable pointer, hence the const_cast; the callback casts
        // back to const, so the caller's function object is not modified.
        b.params.abort_user_data = const_cast<std::function<bool()> *>(&o.abort);
    }
    if (o.language) {
        auto c = text::to_c(*o.language);
        if (!c) return std::unexpected(c.error());
        b.language = std::move(*c);
    }
    if (o.target_language) {
        auto c = text::to_c(*o.target_language);
        if (!c) return std::unexpected(c.error());
        b.target_language = std::move(*c);
    }
    if (o.extension) {
        auto raw = family::RunExtRaw::build(*o.extension);
        if (!raw) return std::unexpected(raw.error());
        b.ext = std::move(*raw);
    }
    // Pointers are taken only once every member has its final place.
    b.params.language = b.language ? b.language->c_str() : nullptr;
    b.params.target_language = b.target_language ? b.target_language->c_str() : nullptr;
    // Without an extension the library receives null.
    b.params.ext = b.ext ? b.ext->ptr() : nullptr;
    return {};
}

}  // namespace

// Copies the session's results through its handle, so the transcript stays valid whatever later
// happens to the session. It serves complete runs and those that stopped early.
result::Transcript materialize_run(const harkwell_session * s) {
    result::Transcript t;
    const int32_t n_segments = harkwell_n_segments(s);
    const int32_t n_speakers = harkwell_n_speaker_segments(s);
    const int32_t n_words = harkwell_n_words(s);
    const int32_t n_tokens = harkwell_n_tokens(s);
    t.full_text = text::from_c(harkwell_full_text(s));
    t.raw_text = text::from_c(harkwell_raw_text(s));
    // An empty language string is stored as absent, so callers test the optional alone.
    if (std::string lang = text::from_c(harkwell_detected_language(s)); !lang.empty())
        t.detected_language = std::move(lang);
    const int32_t kind = harkwell_returned_timestamp_kind(s);
    t.timestamps = (kind >= 0 && kind <= 4) ? kind : 0;
    for (int32_t i = 0; i < n_segments; ++i) {
        harkwell_segment r;
        harkwell_segment_init(&r);
        harkwell_get_segment(s, i, &r);
        // The values are matched to Segment's fields by position. Neighbours such as word_begin
        // and n_words share a type, so reordering the struct would compile and silently swap them;
        // the three loops below depend on field order in the same way.
        t.segments.push_back({r.t0_ms, r.t1_ms, r.word_begin, r.n_words, r.token_begin, r.n_tokens,
                              text::from_c(r.text), r.speaker});
    }
    for (int32_t i = 0; i < n_speakers; ++i) {
        harkwell_speaker_segment r;
        harkwell_speaker_segment_init(&r);
        harkwell_get_speaker_segment(s, i, &r);
        t.speaker_segments.push_back({r.t0_ms, r.t1_ms, r.speaker, r.score});
    }
    for (int32_t i = 0; i < n_words; ++i) {
        harkwell_word r;
        harkwell_word_init(&r);
        harkwell_get_word(s, i, &r);
        t.words.push_back({r.t0_ms, r.t1_ms, r.segment_index, r.token_begin, r.n_tokens, text::from_c(r.text)});
    }
    for (int32_t i = 0; i < n_tokens; ++i) {
        harkwell_token r;
        harkwell_token_init(&r);
        harkwell_get_token(s, i, &r);
        t.tokens.push_back({r.id, r.confidence, r.t0_ms, r.t1_ms, r.segment_index, r.word_index, text::from_c(r.text)});
    }
    harkwell_timings timings;
    harkwell_timings_init(&timings);
    harkwell_get_timings(s, &timings);
    t.load_ms = timings.load_ms;
    t.frontend_ms = timings.frontend_ms;
    t.encode_ms = timings.encode_ms;
    t.decode_ms = timings.decode_ms;
    return t;
}

error::Result<result::Transcript> Session::run(std::span<const float> samples, const RunOptions & options) {
    // Lives until the function returns, which covers the library call that reads its pointers.
    BuiltParams built;
    if (auto ok = build_run_params(options, built); !ok) return std::unexpected(ok.error());
    // The library takes the sample count as int32_t, so 2147483647 samples pass and 2147483648 are
    // refused before the narrowing cast below.
    if (samples.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
        return std::unexpected(error::Error(error::Kind::InvalidArgument,
                                            "length " + std::to_string(samples.size()) + " exceeds i32::MAX"));
    harkwell_status status;
    {
        // A second run on the same model waits here. The scope ends right after the library call,
        // so copying the results does not hold up other sessions.
        std::unique_lock lock(model_->lock);
        // Checked under the lock and before the library is called; the early return releases the
        // lock.
        if (model_->stream_active.load())
            return std::unexpected(error::Error(error::Kind::ModelBusy,
                                                "a stream is active on this model; finish or drop it before run()"));
        status = harkwell_run(handle_.get(), samples.data(), static_cast<int32_t>(samples.size()), &built.params);
    }
    if (status == HARKWELL_OK) return materialize_run(handle_.get());
    if (status == HARKWELL_ERR_ABORTED || status == HARKWELL_ERR_OUTPUT_TRUNCATED) {
        const error::Error e = error::error_for_status(status, "run");
        // The error is rebuilt from message(), not text(), because text() adds the kind's prefix
        // and would otherwise repeat it. The transcript holds what was produced before the stop.
        return std::unexpected(error::Error(e.kind(), e.message(), materialize_run(handle_.get())));
    }
    // Other failures carry no transcript, so partial() is null for them.
    return std::unexpected(error::error_for_status(status, "run"));
}

// Queries the session without taking the model's lock, so it does not wait for a run in progress.
error::Result<model::Limits> Session::limits() const {
    harkwell_session_limits r;
    harkwell_session_limits_init(&r);
    if (const harkwell_status s = harkwell_session_get_limits(handle_.get(), &r); s != HARKWELL_OK)
        return std::unexpected(error::error_for_status(s, "session limits"));
    return model::Limits{r.n_ctx, r.max_audio_ms, r.kv_cache_bytes};
}

}  // namespace harkwell_cpp::session
