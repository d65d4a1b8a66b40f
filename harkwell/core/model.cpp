// Base model and session objects and the exported getters that read them.
#include "core/model.h"

#include <algorithm>
#include <cstring>

#include "core/arch.h"
#include "core/backend.h"

harkwell_model::harkwell_model() = default;
harkwell_model::~harkwell_model() = default;

namespace {

// Rebuilds the C view of a string list: `ptrs` borrows each string's c_str(), and `array` borrows
// the storage of `ptrs`. Both go stale when either vector changes, so this must run again after
// every change. An empty list gives a count of 0 and a null array.
void rebuild_ptrs(const std::vector<std::string> & list, std::vector<const char *> & ptrs, int32_t & n,
                  const char * const *& array) {
    ptrs.clear();
    for (const auto & s : list) ptrs.push_back(s.c_str());
    n = static_cast<int32_t>(list.size());
    array = ptrs.empty() ? nullptr : ptrs.data();
}

}  // namespace

void harkwell_model::set_languages(std::vector<std::string> list) {
    // The list is stored first because the pointers must refer to the strings the model keeps.
    // Replacing a list invalidates the pointers that callers copied out earlier through
    // harkwell_model_get_capabilities.
    languages = std::move(list);
    rebuild_ptrs(languages, language_ptrs, caps.n_languages, caps.languages);
}

void harkwell_model::set_translate_target_languages(std::vector<std::string> list) {
    translate_targets = std::move(list);
    rebuild_ptrs(translate_targets, target_ptrs, caps.n_translate_targets, caps.translate_targets);
}

void harkwell_model::set_translation_pairs(std::vector<std::string> list) { translation_pairs = std::move(list); }

// An empty pair list means no restriction, so even null languages pass. Otherwise the match is
// exact and directional: "en" and "de" look for "en>de", which "de>en" does not satisfy.
bool harkwell_model::allows_translation_pair(const char * source, const char * target) const {
    if (translation_pairs.empty()) return true;
    if (source == nullptr || target == nullptr || *source == '\0' || *target == '\0') return false;
    const std::string pair = std::string(source) + ">" + target;
    return std::find(translation_pairs.begin(), translation_pairs.end(), pair) != translation_pairs.end();
}

// Calls the release function directly instead of release_scratch: by the time a base destructor
// runs, the family's part is gone and its on_scratch_released could no longer be reached.
harkwell_session::~harkwell_session() {
    harkwell::release_compute_scratch(sched, compute_ctx);
    harkwell::safe_backend_free(cpu_backend);  // after every scheduler that uses it
}

namespace {

// Each NUL grows from one byte to three, so a 3-byte text with one NUL becomes 5 bytes. The
// reserve has room for four replacements before the string must grow. Texts without a NUL return
// early and are not copied.
void replace_nul(std::string & text) {
    if (text.find('\0') == std::string::npos) return;
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        if (c == '\0')
            out += "\xEF\xBF\xBD";
        else
            out += c;
    }
    text = std::move(out);
}

}  // namespace

// Covers the current result only. Entries already in batch_results are separate copies and stay as
// they are, so this has to run before capture_result for a copy to benefit.
void harkwell_session::replace_nul_bytes() {
    replace_nul(full_text);
    replace_nul(raw_text);
    replace_nul(detected_language);
    for (auto & e : segments) replace_nul(e.text);
    for (auto & e : words) replace_nul(e.text);
    for (auto & e : tokens) replace_nul(e.text);
}

void harkwell_session::clamp_times(int64_t end_ms) {
    const auto clamp = [end_ms](int64_t & t0, int64_t & t1) {
        // The end is clamped first because it then serves as the upper bound for the start. With
        // end_ms 1000, 1200..1500 becomes 1000..1000, and a reversed 700..300 becomes 300..300. A
        // negative end_ms counts as 0, since std::clamp needs its lower bound not to exceed the
        // upper one.
        t1 = std::clamp<int64_t>(t1, 0, std::max<int64_t>(end_ms, 0));
        t0 = std::clamp<int64_t>(t0, 0, t1);
    };
    for (auto & e : tokens) clamp(e.t0_ms, e.t1_ms);
    for (auto & e : words) clamp(e.t0_ms, e.t1_ms);
    for (auto & e : segments) clamp(e.t0_ms, e.t1_ms);
    for (auto & e : speaker_segments) clamp(e.t0_ms, e.t1_ms);
}

// Timings, batch_results, the aborted and truncated flags and stream_active keep their values; a
// caller that needs them reset must do so itself. Clearing also invalidates text pointers handed
// out by the getters.
void harkwell_session::clear_result() {
    tokens.clear();
    words.clear();
    segments.clear();
    speaker_segments.clear();
    full_text.clear();
    raw_text.clear();
    detected_language.clear();
    returned_timestamps = 0;
    has_result = false;
    stream_revision = 0;
    stream_stable_segments = 0;
    stream_stable_words = 0;
    stream_stable_tokens = 0;
    stream_audio_us = 0;
    stream_committed_us = 0;
    stream_history_depth = 0;
    stream_committed_text.clear();
    stream_partial_text.clear();
    stream_pending.clear();
}

// Copies the result and leaves the session untouched, so the copy survives a later clear_result.
// The status comes from the caller because the session stores none, and stream progress is not
// part of the copy.
harkwell_session::ResultSet harkwell_session::capture_result(harkwell_status status) const {
    ResultSet r;
    r.tokens = tokens;
    r.words = words;
    r.segments = segments;
    r.speaker_segments = speaker_segments;
    r.full_text = full_text;
    r.raw_text = raw_text;
    r.detected_language = detected_language;
    r.returned_timestamps = returned_timestamps;
    r.has_result = has_result;
    r.status = status;
    r.frontend_us = frontend_us;
    r.encode_us = encode_us;
    r.decode_us = decode_us;
    return r;
}

void harkwell_session::release_scratch() {
    harkwell::release_compute_scratch(sched, compute_ctx);
    // The hook comes last, so a family's override runs when the shared scratch has already been
    // released.
    on_scratch_released();
}

namespace {

// Writes `src` into the caller's record, never past min(struct_size, sizeof(T)).
template <class T> void copy_out(T * out, const T & src) {
    const std::size_t n = std::min<std::uint64_t>(out->struct_size, sizeof(T));
    // The copy overwrites struct_size with the value in `src`, so the caller's own size is saved
    // here and put back afterwards. A caller that declares 48 bytes of a 56-byte record gets the
    // first 48; one that declares 80 gets 56 and its remaining bytes are not touched.
    const std::uint64_t size = out->struct_size;
    std::memcpy(static_cast<void *>(out), &src, n);
    out->struct_size = size;
}

// Zeroes every byte after struct_size up to min(struct_size, sizeof(T)).
template <class T> void zero_after_size(T * out) {
    const std::size_t n = std::min<std::uint64_t>(out->struct_size, sizeof(T));
    // The lengths are unsigned, so without this test a size below 8 would wrap to a huge count.
    if (n > sizeof(std::uint64_t))
        std::memset(reinterpret_cast<unsigned char *>(out) + sizeof(std::uint64_t), 0, n - sizeof(std::uint64_t));
}

// Entries and texts stay hidden until has_result is set, even if the vectors already hold
// something.
bool readable(const harkwell_session * s) { return s != nullptr && s->has_result; }

// Shared body of the four entry getters. A null or too small record is an error, but a null
// session, a session without a result or an index out of range returns OK with the record zeroed
// after struct_size. Callers therefore take the valid range from the harkwell_n_* counts, not from
// the status.
template <class T, class Entry, class Fill>
harkwell_status get_entry(const harkwell_session * s, int32_t index, T * out, std::uint64_t min_size,
                          const std::vector<Entry> harkwell_session::*member, Fill && fill) {
    if (out == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    if (out->struct_size < min_size) return HARKWELL_ERR_STRUCT_SIZE;
    zero_after_size(out);
    // Negative indexes must be caught before the cast below, which would turn them into very large
    // unsigned values.
    if (!readable(s) || index < 0) return HARKWELL_OK;
    const auto & list = s->*member;
    if (static_cast<std::size_t>(index) >= list.size()) return HARKWELL_OK;
    T rec{};
    fill(rec, list[static_cast<std::size_t>(index)]);
    copy_out(out, rec);
    return HARKWELL_OK;
}

}  // namespace

extern "C" {

harkwell_status harkwell_model_get_capabilities(const harkwell_model * model, harkwell_capabilities * caps) {
    if (model == nullptr || caps == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    if (caps->struct_size <= 30) return HARKWELL_ERR_STRUCT_SIZE;
    // Copies the pointers to the language arrays, not the arrays, so the caller's record depends
    // on the model staying alive.
    copy_out(caps, model->caps);
    return HARKWELL_OK;
}

bool harkwell_model_supports(const harkwell_model * model, uint32_t feature) {
    // Shifting a 64-bit value by 64 or more is undefined, hence the bound before the shift.
    if (model == nullptr || feature >= 64) return false;
    return ((model->features >> feature) & 1u) != 0;
}

const char * harkwell_model_arch_string(const harkwell_model * model) {
    if (model == nullptr || model->ops == nullptr || model->ops->name == nullptr) return "";
    return model->ops->name;
}

const char * harkwell_model_backend(const harkwell_model * model) {
    return model == nullptr ? "" : model->backend_name.c_str();
}

// The virtual destructor runs the family's cleanup, and null is accepted. Sessions keep a plain
// pointer to the model, so they have to be freed first.
void harkwell_model_free(harkwell_model * model) { delete model; }

void harkwell_session_free(harkwell_session * session) { delete session; }

harkwell_status harkwell_session_get_limits(const harkwell_session * session, harkwell_session_limits * out) {
    if (session == nullptr || out == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    if (out->struct_size < 32) return HARKWELL_ERR_STRUCT_SIZE;
    const harkwell_model * m = session->model;
    harkwell_session_limits r{};
    if (m != nullptr && m->has_ctx_limits && m->ctx_tokens > 0) {
        // A session can lower the model's context but not raise it: with 4096 model tokens, n_ctx
        // 1024 gives 1024, while 0 or 8192 gives 4096.
        const int32_t c = (session->n_ctx > 0 && session->n_ctx < m->ctx_tokens) ? session->n_ctx : m->ctx_tokens;
        if (m->fixed_max_audio) {
            r.max_audio_ms = m->caps.max_audio_ms;
        } else {
            // Widened to 64 bits so the sum of two large reserves cannot overflow. With 4096
            // tokens, reserves of 96 and 1000 and 80 ms per token, 3000 tokens remain for audio,
            // or 240000 ms. Reserves that use up the whole context give 0.
            const int64_t reserve = int64_t{m->prompt_reserve} + m->output_reserve;
            r.max_audio_ms = (c <= reserve || m->ms_per_audio_token <= 0)
                                 ? 0
                                 : static_cast<int64_t>(static_cast<double>(c - reserve) * m->ms_per_audio_token);
        }
        // Counts four bytes per value for F32 and two for any other kv_type: 1000 tokens of 50000
        // values take 200000000 or 100000000 bytes.
        r.kv_cache_bytes = int64_t{c} * m->kv_values_per_token * (session->kv_type == HARKWELL_KV_F32 ? 4 : 2);
        r.n_ctx = c;
    } else {
        // Without context limits only the audio length is reported; n_ctx and kv_cache_bytes stay
        // 0.
        r.max_audio_ms = m != nullptr ? m->caps.max_audio_ms : 0;
    }
    r.struct_size = out->struct_size;
    copy_out(out, r);
    return HARKWELL_OK;
}

// Converts stored microseconds to milliseconds, so 1500 becomes 1.5. The load time belongs to the
// model and is the same for all its sessions. No result is required.
harkwell_status harkwell_get_timings(const harkwell_session * session, harkwell_timings * out) {
    if (session == nullptr || out == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    if (out->struct_size < 24) return HARKWELL_ERR_STRUCT_SIZE;
    harkwell_timings t{};
    t.load_ms = session->model != nullptr ? static_cast<float>(session->model->load_us / 1000.0) : 0.0f;
    t.frontend_ms = static_cast<float>(session->frontend_us / 1000.0);
    t.encode_ms = static_cast<float>(session->encode_us / 1000.0);
    t.decode_ms = static_cast<float>(session->decode_us / 1000.0);
    copy_out(out, t);
    return HARKWELL_OK;
}

// The text getters return an empty string instead of null. A returned pointer borrows the
// session's string and lasts only until that string changes or the session is freed.
const char * harkwell_full_text(const harkwell_session * s) { return readable(s) ? s->full_text.c_str() : ""; }
const char * harkwell_raw_text(const harkwell_session * s) { return readable(s) ? s->raw_text.c_str() : ""; }
const char * harkwell_detected_language(const harkwell_session * s) {
    return readable(s) ? s->detected_language.c_str() : "";
}
int32_t harkwell_returned_timestamp_kind(const harkwell_session * s) {
    return readable(s) ? s->returned_timestamps : 0;
}
int32_t harkwell_n_segments(const harkwell_session * s) {
    return readable(s) ? static_cast<int32_t>(s->segments.size()) : 0;
}
int32_t harkwell_n_words(const harkwell_session * s) { return readable(s) ? static_cast<int32_t>(s->words.size()) : 0; }
int32_t harkwell_n_tokens(const harkwell_session * s) {
    return readable(s) ? static_cast<int32_t>(s->tokens.size()) : 0;
}
int32_t harkwell_n_speaker_segments(const harkwell_session * s) {
    return readable(s) ? static_cast<int32_t>(s->speaker_segments.size()) : 0;
}

harkwell_status harkwell_get_segment(const harkwell_session * s, int32_t index, harkwell_segment * out) {
    return get_entry(s, index, out, 48, &harkwell_session::segments,
                     [](harkwell_segment & r, const harkwell::SegmentEntry & e) {
                         r.t0_ms = e.t0_ms;
                         r.t1_ms = e.t1_ms;
                         r.word_begin = e.word_begin;
                         r.n_words = e.n_words;
                         r.token_begin = e.token_begin;
                         r.n_tokens = e.n_tokens;
                         // Borrowed from the session's entry, not copied, so it becomes invalid
                         // once the result is cleared.
                         r.text = e.text.c_str();
                         r.speaker = e.speaker;  // cut off by copy_out below 56 bytes
                     });
}

harkwell_status harkwell_get_word(const harkwell_session * s, int32_t index, harkwell_word * out) {
    return get_entry(s, index, out, 48, &harkwell_session::words,
                     [](harkwell_word & r, const harkwell::WordEntry & e) {
                         r.t0_ms = e.t0_ms;
                         r.t1_ms = e.t1_ms;
                         r.segment_index = e.segment_index;
                         r.token_begin = e.token_begin;
                         r.n_tokens = e.n_tokens;
                         r.reserved = 0;
                         r.text = e.text.c_str();
                     });
}

harkwell_status harkwell_get_token(const harkwell_session * s, int32_t index, harkwell_token * out) {
    return get_entry(s, index, out, 48, &harkwell_session::tokens,
                     [](harkwell_token & r, const harkwell::TokenEntry & e) {
                         r.id = e.id;
                         r.confidence = e.confidence;
                         r.t0_ms = e.t0_ms;
                         r.t1_ms = e.t1_ms;
                         r.segment_index = e.segment_index;
                         // Entries start out with -1 here, so a filled record can hold -1, whereas
                         // an index out of range leaves 0.
                         r.word_index = e.word_index;
                         r.text = e.text.c_str();
                     });
}

harkwell_status harkwell_get_speaker_segment(const harkwell_session * s, int32_t index,
                                             harkwell_speaker_segment * out) {
    return get_entry(s, index, out, 32, &harkwell_session::speaker_segments,
                     [](harkwell_speaker_segment & r, const harkwell::SpeakerSegmentEntry & e) {
                         r.t0_ms = e.t0_ms;
                         r.t1_ms = e.t1_ms;
                         r.speaker = e.speaker;
                         // A NaN score is passed through unchanged; an index out of range leaves 0
                         // instead.
                         r.score = e.score;
                     });
}

}  // extern "C"
