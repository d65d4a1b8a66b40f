// Status texts, version, record init functions and the extension-header check.
#include <cstdint>
#include <cstring>
#include <iterator>

#include "harkwell.h"

// The record layouts are part of the interface: a changed size breaks every caller built before.
static_assert(sizeof(harkwell_model_load_params) == 24);
static_assert(sizeof(harkwell_session_params) == 24);
static_assert(sizeof(harkwell_run_params) == 88);
// The offsets catch what a size cannot: swapping family_option and max_new_tokens, neighbours at
// 64 and 68, could leave the record at 88 bytes while callers built before put each value in the
// other's place.
static_assert(offsetof(harkwell_run_params, family_option) == 64);
static_assert(offsetof(harkwell_run_params, max_new_tokens) == 68);
static_assert(offsetof(harkwell_run_params, abort_callback) == 72);
static_assert(sizeof(harkwell_capabilities) == 56);
static_assert(offsetof(harkwell_capabilities, extra_flag) == 31);
static_assert(sizeof(harkwell_session_limits) == 32);
static_assert(sizeof(harkwell_timings) == 24);
static_assert(sizeof(harkwell_segment) == 56);
static_assert(offsetof(harkwell_segment, speaker) == 48);
static_assert(sizeof(harkwell_word) == 48);
static_assert(sizeof(harkwell_token) == 48);
static_assert(sizeof(harkwell_speaker_segment) == 32);
static_assert(sizeof(harkwell_device_info) == 64);
static_assert(offsetof(harkwell_device_info, device_id) == 32);
static_assert(sizeof(harkwell_ext_header) == 16);
static_assert(sizeof(harkwell_whisper_run_ext) == 80);
static_assert(offsetof(harkwell_whisper_run_ext, prompt_tokens) == 24);
static_assert(offsetof(harkwell_whisper_run_ext, n_prompt_tokens) == 32);
static_assert(offsetof(harkwell_whisper_run_ext, prompt_condition) == 40);
static_assert(offsetof(harkwell_whisper_run_ext, condition_on_prev_tokens) == 44);
static_assert(offsetof(harkwell_whisper_run_ext, max_prompt_tokens) == 48);
static_assert(offsetof(harkwell_whisper_run_ext, temperature) == 52);
static_assert(offsetof(harkwell_whisper_run_ext, seed) == 72);
static_assert(offsetof(harkwell_whisper_run_ext, max_initial_timestamp) == 76);
static_assert(sizeof(harkwell_sortformer_stream_ext) == 24);
static_assert(sizeof(harkwell_whisper_chunk_trace) == 48);
static_assert(offsetof(harkwell_whisper_chunk_trace, temperature) == 24);
static_assert(offsetof(harkwell_whisper_chunk_trace, skipped) == 40);
static_assert(offsetof(harkwell_whisper_chunk_trace, fallback_index) == 44);
static_assert(sizeof(harkwell_stream_params) == 16);
static_assert(offsetof(harkwell_stream_params, ext) == 8);
static_assert(sizeof(harkwell_stream_update) == 40);
static_assert(offsetof(harkwell_stream_update, changed) == 8);
static_assert(offsetof(harkwell_stream_update, revision) == 12);
static_assert(offsetof(harkwell_stream_update, audio_ms) == 16);
static_assert(offsetof(harkwell_stream_update, committed_ms) == 24);
static_assert(offsetof(harkwell_stream_update, pending_ms) == 32);
// The tag is compared for equality in harkwell_ext_check, so a changed value would turn away the
// extension records of callers built with this one.
static_assert(HARKWELL_EXT_WHRN == 0x4E524857u);

namespace {

// The index is the status code, so the order must follow the harkwell_status values and a new text
// goes where its code falls. Code 4 gives "gguf load error"; the 19 entries cover codes 0 to 18.
constexpr const char * kStatusText[] = {
    "ok",
    "invalid argument",
    "not implemented",
    "file not found",
    "gguf load error",
    "unsupported architecture",
    "unsupported variant",
    "out of memory",
    "backend error",
    "sample rate mismatch",
    "unsupported language",
    "unsupported task",
    "unsupported timestamp granularity",
    "aborted by callback",
    "caller-owned struct missing or has bad struct_size",
    "model does not support runtime PNC control (reserved; not currently returned)",
    "model does not support runtime ITN control (reserved; not currently returned)",
    "input audio too long for model context",
    "output truncated: decode hit the context/generation cap before end-of-stream",
};

// Clears the sizeof(T) bytes of this build and records `size` as the record's struct_size. The
// init functions pass `size` as a literal, and the size asserts at the top keep it equal to
// sizeof(T), so a grown record needs both changed. Null is ignored.
template <class T> void zero_with_size(T * p, std::uint64_t size) {
    if (p == nullptr) return;
    std::memset(static_cast<void *>(p), 0, sizeof(T));
    // Set after the memset, which would otherwise wipe it.
    p->struct_size = size;
}

}  // namespace

extern "C" {

const char * harkwell_status_string(harkwell_status status) {
    // Unsigned, so one comparison covers both ends: a status of -1 becomes 4294967295 and gets
    // "unknown status" instead of indexing before the table.
    const auto u = static_cast<std::uint32_t>(status);
    if (u >= std::size(kStatusText)) return "unknown status";
    return kStatusText[u];
}

const char * harkwell_version(void) { return "0.2.3"; }

// Null passes, since an extension is optional. Otherwise the record must be at least a whole
// header, of the expected kind, and no shorter than min_size; a longer one passes, so a record may
// grow at its end.
harkwell_status harkwell_ext_check(const void * ext, uint32_t kind, uint64_t min_size) {
    if (ext == nullptr) return HARKWELL_OK;
    harkwell_ext_header h;
    // Only the leading size is read at first, because a caller's record may be too short to hold
    // the kind. This relies on struct_size being the header's first member, and memcpy spares
    // `ext` any alignment demand.
    std::memcpy(&h, ext, sizeof h.struct_size);
    if (h.struct_size < sizeof(harkwell_ext_header)) return HARKWELL_ERR_STRUCT_SIZE;
    std::memcpy(&h, ext, sizeof h);
    // Kind goes before min_size: a record of another kind with 24 bytes, checked against 80, is an
    // invalid argument and not a size error.
    if (h.kind != kind) return HARKWELL_ERR_INVALID_ARGUMENT;
    if (h.struct_size < min_size) return HARKWELL_ERR_STRUCT_SIZE;
    return HARKWELL_OK;
}

void harkwell_model_load_params_init(harkwell_model_load_params * p) { zero_with_size(p, 24); }
void harkwell_session_params_init(harkwell_session_params * p) { zero_with_size(p, 24); }
void harkwell_run_params_init(harkwell_run_params * p) {
    zero_with_size(p, 88);
    // The null return inside zero_with_size leaves only that helper, so the test is needed again
    // before the fields are written.
    if (p == nullptr) return;
    p->timestamps = HARKWELL_TIMESTAMPS_DEFAULT;
    p->family_option = -1;
}
void harkwell_capabilities_init(harkwell_capabilities * p) { zero_with_size(p, 56); }
void harkwell_session_limits_init(harkwell_session_limits * p) { zero_with_size(p, 32); }
void harkwell_timings_init(harkwell_timings * p) { zero_with_size(p, 24); }
void harkwell_segment_init(harkwell_segment * p) { zero_with_size(p, 56); }
void harkwell_device_info_init(harkwell_device_info * p) { zero_with_size(p, 64); }
void harkwell_word_init(harkwell_word * p) { zero_with_size(p, 48); }
void harkwell_token_init(harkwell_token * p) { zero_with_size(p, 48); }
void harkwell_speaker_segment_init(harkwell_speaker_segment * p) { zero_with_size(p, 32); }
void harkwell_whisper_chunk_trace_init(harkwell_whisper_chunk_trace * p) { zero_with_size(p, 48); }

// The size sits inside `header` here, so zero_with_size, which writes p->struct_size, does not
// fit. Fields not set below stay zero, the prompt token pointer and count among them. A fresh
// record passes harkwell_ext_check for its kind with a min_size of up to 80.
void harkwell_whisper_run_ext_init(harkwell_whisper_run_ext * p) {
    if (p == nullptr) return;
    std::memset(static_cast<void *>(p), 0, sizeof *p);
    p->header.struct_size = sizeof *p;
    p->header.kind = HARKWELL_EXT_WHRN;
    p->max_prompt_tokens = 223;
    p->temperature_inc = 0.2f;
    p->compression_ratio_threshold = 2.4f;
    p->logprob_threshold = -1.0f;
    p->no_speech_threshold = 0.6f;
    p->max_initial_timestamp = 1.0f;
}

// Sets just the header; the 8 bytes after it, of 24 in all, start at zero.
void harkwell_sortformer_stream_ext_init(harkwell_sortformer_stream_ext * p) {
    if (p == nullptr) return;
    std::memset(static_cast<void *>(p), 0, sizeof *p);
    p->header.struct_size = sizeof *p;
    p->header.kind = HARKWELL_EXT_SFST;
}

}  // extern "C"
