#pragma once
// Base objects of every family: the model and the session behind the two opaque handles, and the result
// store that a family's run fills and the exported getters read.
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "harkwell.h"

struct ggml_backend;
struct ggml_backend_sched;
struct ggml_context;

namespace harkwell {
struct ArchOps;
class Tokenizer;

struct TokenEntry {
    int32_t id = 0;
    std::string text;
    float confidence = 0.0f;
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t segment_index = 0;
    int32_t word_index = -1;
};

struct WordEntry {
    std::string text;
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t segment_index = 0;
    int32_t token_begin = 0;
    int32_t n_tokens = 0;
};

struct SegmentEntry {
    std::string text;
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t word_begin = 0;
    int32_t n_words = 0;
    int32_t token_begin = 0;
    int32_t n_tokens = 0;
    int32_t speaker = 0;
};

struct SpeakerSegmentEntry {
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t speaker = 0;
    float score = 0.0f;  // NaN: none
};

}  // namespace harkwell

struct harkwell_model {
    virtual ~harkwell_model();
    virtual const harkwell::Tokenizer * tokenizer() const { return nullptr; }

    const harkwell::ArchOps * ops = nullptr;  // never owned
    std::string variant;
    std::map<std::string, std::string> kv;  // string-valued GGUF keys of the file
    std::string backend_name;
    ggml_backend * backend = nullptr;  // owned by the family's BackendPlan
    harkwell_capabilities caps{};      // struct_size unused; arrays point into the vectors below
    uint64_t features = 0;

    // Context limits, for families with a token context.
    bool has_ctx_limits = false;
    bool fixed_max_audio = false;
    int32_t ctx_tokens = 0;
    int32_t prompt_reserve = 0;
    int32_t output_reserve = 0;
    double ms_per_audio_token = 0.0;
    int64_t kv_values_per_token = 0;

    int64_t load_us = 0;

    std::vector<std::string> languages;
    std::vector<const char *> language_ptrs;
    std::vector<std::string> translate_targets;
    std::vector<const char *> target_ptrs;
    std::vector<std::string> translation_pairs;  // "src>dst"

    harkwell_model();
    harkwell_model(const harkwell_model &) = delete;
    harkwell_model & operator=(const harkwell_model &) = delete;

    void set_languages(std::vector<std::string> list);
    void set_translate_target_languages(std::vector<std::string> list);
    void set_translation_pairs(std::vector<std::string> list);
    bool allows_translation_pair(const char * source, const char * target) const;
};

struct harkwell_session {
    virtual ~harkwell_session();
    virtual void on_scratch_released() {}

    struct ResultSet {
        std::vector<harkwell::TokenEntry> tokens;
        std::vector<harkwell::WordEntry> words;
        std::vector<harkwell::SegmentEntry> segments;
        std::vector<harkwell::SpeakerSegmentEntry> speaker_segments;
        std::string full_text;
        std::string raw_text;
        std::string detected_language;
        int32_t returned_timestamps = 0;
        bool has_result = false;
        harkwell_status status = HARKWELL_OK;
        int64_t frontend_us = 0;
        int64_t encode_us = 0;
        int64_t decode_us = 0;
    };

    harkwell_model * model = nullptr;  // not owned; outlives the session
    int32_t n_threads = 0;
    int32_t n_ctx = 0;
    int32_t kv_type = 0;

    int64_t frontend_us = 0;
    int64_t encode_us = 0;
    int64_t decode_us = 0;

    std::vector<harkwell::TokenEntry> tokens;
    std::vector<harkwell::WordEntry> words;
    std::vector<harkwell::SegmentEntry> segments;
    std::vector<harkwell::SpeakerSegmentEntry> speaker_segments;
    std::string full_text;
    std::string raw_text;
    std::vector<ResultSet> batch_results;
    std::string detected_language;
    int32_t returned_timestamps = 0;
    bool has_result = false;

    bool (*abort_callback)(void * user_data) = nullptr;
    void * abort_user_data = nullptr;
    bool aborted = false;
    bool truncated = false;
    int32_t run_max_new_tokens = 0;  // the running call's token cap (harkwell_run_params.max_new_tokens), 0 = none

    // Progress of a stream, kept by the streaming families between feeds; clear_result zeroes the counters,
    // the two per-result texts and the queue.
    int64_t stream_revision = 0;         // transcript changes published since the stream began
    int64_t stream_stable_segments = 0;  // leading result entries that will not change any more
    int64_t stream_stable_words = 0;
    int64_t stream_stable_tokens = 0;
    int64_t stream_audio_us = 0;         // audio received
    int64_t stream_committed_us = 0;     // audio whose transcript is stable
    int32_t stream_history_depth = 0;    // hypotheses that must agree before tokens are stable; 0 = 3
    std::string stream_committed_text;   // per result
    std::string stream_partial_text;     // per result
    std::string stream_prompt_text;      // kept across results
    std::string stream_context_text;     // kept across results
    std::deque<std::string> stream_pending;  // text pieces not yet published
    bool stream_active = false;  // the streaming state marker, cleared by every run

    // Per-run compute scratch; released by the core after each run that reached the family.
    ggml_backend_sched * sched = nullptr;
    ggml_context * compute_ctx = nullptr;
    // The session's own CPU backend, which its schedulers use in place of the model's: a CPU backend's work
    // buffer and thread count are per-run state, so sessions of one model may run at once. Made on first use,
    // kept across runs (its work buffer is reused), freed with the session.
    ggml_backend * cpu_backend = nullptr;

    harkwell_session() = default;
    harkwell_session(const harkwell_session &) = delete;
    harkwell_session & operator=(const harkwell_session &) = delete;

    void clear_result();
    // Every NUL byte of the result's texts becomes U+FFFD: the C getters hand out NUL-terminated texts, and
    // a model can emit a zero byte (a sampled token, bad weights), which would cut them short.
    void replace_nul_bytes();
    // Every time of the result (tokens, words, segments, speaker segments) into 0 .. end_ms, each start at most
    // its end: the times come from the model's outputs and the file's sizes (durations, hops, timestamp
    // tokens), which a damaged model can send far past the audio.
    void clamp_times(int64_t end_ms);
    ResultSet capture_result(harkwell_status status) const;
    void release_scratch();
    // The abort callback, when set, asks to stop.
    bool abort_requested() const { return abort_callback != nullptr && abort_callback(abort_user_data); }
    // abort_requested, marking the session aborted when it asks.
    bool abort_now() {
        if (!abort_requested()) return false;
        aborted = true;
        return true;
    }
};
