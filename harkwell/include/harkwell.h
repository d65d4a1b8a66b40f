/* harkwell: speech-to-text on ggml, behind a flat C interface.
 *
 * Conventions of every entry:
 *  - Fallible entries return a harkwell_status; no entry aborts, exits or lets an exception out.
 *  - Every caller-owned record begins with `struct_size`; fill it with the record's init function. The
 *    library checks it against the record's minimum (status 14 when too small) and never writes more than
 *    min(struct_size, its own size) bytes back, so older, shorter records stay safe.
 *  - Handles: a model from harkwell_model_load_file is released with harkwell_model_free; a session from
 *    harkwell_session_init with harkwell_session_free, always before its model. Both frees accept NULL.
 *  - Text pointers in result records point into library storage and stay valid until the next run on the
 *    same session or harkwell_session_free; device texts live for the process. Result texts never hold a
 *    NUL byte: a zero byte a model produced is handed out as U+FFFD (EF BF BD), so strlen gives the whole
 *    text.
 *  - Threads: the library runs on the caller's thread and takes no lock. One run at a time per session;
 *    getters must not overlap a run on the same session. Sessions of one model may run at the same time on
 *    different threads: a session keeps its run state (its CPU backend and work buffer, its thread count,
 *    graphs, caches) to itself, and a model is only read by runs. harkwell_log_set is meant to be called
 *    before other threads log.
 *  - Audio is mono float PCM at the model's sample_rate (16000 Hz), nominally in [-1, 1].
 *  - Times: result times in i64 milliseconds, each within 0 .. the audio's length (rounded up to a whole
 *    millisecond) and a start at most its end; timings in f32 milliseconds.
 */
#ifndef HARKWELL_H
#define HARKWELL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- status codes ------------------------------------------------------------------------------- */

typedef int32_t harkwell_status;

enum {
    HARKWELL_OK = 0,
    HARKWELL_ERR_INVALID_ARGUMENT = 1,
    HARKWELL_ERR_NOT_IMPLEMENTED = 2,
    HARKWELL_ERR_FILE_NOT_FOUND = 3,
    HARKWELL_ERR_GGUF_LOAD = 4,
    HARKWELL_ERR_UNSUPPORTED_ARCH = 5,
    HARKWELL_ERR_UNSUPPORTED_VARIANT = 6,
    HARKWELL_ERR_OUT_OF_MEMORY = 7,
    HARKWELL_ERR_BACKEND = 8,
    HARKWELL_ERR_SAMPLE_RATE = 9,
    HARKWELL_ERR_UNSUPPORTED_LANGUAGE = 10,
    HARKWELL_ERR_UNSUPPORTED_TASK = 11,
    HARKWELL_ERR_UNSUPPORTED_TIMESTAMPS = 12,
    HARKWELL_ERR_ABORTED = 13,
    HARKWELL_ERR_STRUCT_SIZE = 14,
    HARKWELL_ERR_PNC_UNSUPPORTED = 15, /* reserved, never returned */
    HARKWELL_ERR_ITN_UNSUPPORTED = 16, /* reserved, never returned */
    HARKWELL_ERR_INPUT_TOO_LONG = 17,
    HARKWELL_ERR_OUTPUT_TRUNCATED = 18
};

/* Static text of a status; "unknown status" for anything above 18 (negative values included). */
const char * harkwell_status_string(harkwell_status status);
/* "0.2.3" */
const char * harkwell_version(void);

/* ---- enumerations carried in records -------------------------------------------------------------- */

/* Compute backend request: 0 automatic (first usable GPU, else CPU; accelerators added), 1 CPU only,
 * 2 Metal, 3 Vulkan, 4 CPU primary with accelerators, 5 CUDA, 6 ROCm. 7 and above are rejected. A GPU kind
 * that is not present fails the load with 8; it never falls back to the CPU. */
typedef int32_t harkwell_backend_request;
enum {
    HARKWELL_BACKEND_AUTO = 0,
    HARKWELL_BACKEND_CPU = 1,
    HARKWELL_BACKEND_METAL = 2,
    HARKWELL_BACKEND_VULKAN = 3,
    HARKWELL_BACKEND_CPU_WITH_ACCEL = 4,
    HARKWELL_BACKEND_CUDA = 5,
    HARKWELL_BACKEND_ROCM = 6
};

enum { HARKWELL_TASK_TRANSCRIBE = 0, HARKWELL_TASK_TRANSLATE = 1 };

/* Timestamp granularity, for what a model delivers and what a run returned. */
enum {
    HARKWELL_TIMESTAMPS_NONE = 0,
    HARKWELL_TIMESTAMPS_DEFAULT = 1,
    HARKWELL_TIMESTAMPS_SEGMENT = 2,
    HARKWELL_TIMESTAMPS_WORD = 3,
    HARKWELL_TIMESTAMPS_TOKEN = 4
};

/* Tri-state switches (pnc, itn, diarize). */
enum { HARKWELL_SWITCH_DEFAULT = 0, HARKWELL_SWITCH_OFF = 1, HARKWELL_SWITCH_ON = 2 };

/* KV cache element type: 1 F32; 0 (default) and 2 F16. */
enum { HARKWELL_KV_DEFAULT = 0, HARKWELL_KV_F32 = 1, HARKWELL_KV_F16 = 2 };

typedef int32_t harkwell_log_level;
enum {
    HARKWELL_LOG_NONE = 0,
    HARKWELL_LOG_INFO = 1,
    HARKWELL_LOG_WARN = 2,
    HARKWELL_LOG_ERROR = 3,
    HARKWELL_LOG_DEBUG = 4,
    HARKWELL_LOG_CONT = 5 /* continuation of the previous line */
};

typedef int32_t harkwell_ext_slot;
enum { HARKWELL_EXT_SLOT_RUN = 0, HARKWELL_EXT_SLOT_STREAM = 1 };

enum {
    HARKWELL_DEVICE_CPU = 0,
    HARKWELL_DEVICE_GPU = 1,
    HARKWELL_DEVICE_IGPU = 2,
    HARKWELL_DEVICE_ACCEL = 3
};

/* Feature bits of harkwell_model_supports. Families also set bits 0..3 (every family sets 3). */
enum {
    HARKWELL_FEATURE_PNC = 4,
    HARKWELL_FEATURE_ITN = 5,
    HARKWELL_FEATURE_DIARIZATION = 6
};

/* ---- opaque handles --------------------------------------------------------------------------------- */

typedef struct harkwell_model harkwell_model;
typedef struct harkwell_session harkwell_session;
typedef struct ggml_backend_device * harkwell_device; /* a registered ggml device */

/* ---- caller-owned records ------------------------------------------------------------------------- */

typedef struct harkwell_model_load_params { /* size 24, minimum 24 */
    uint64_t struct_size;
    harkwell_backend_request backend;
    harkwell_device device; /* NULL = automatic choice */
} harkwell_model_load_params;

typedef struct harkwell_session_params { /* size 24, minimum 16 */
    uint64_t struct_size;
    int32_t n_threads; /* >= 0; 0 = automatic; above the machine's cores, its cores */
    int32_t kv_type;   /* 0..2 */
    int32_t n_ctx;     /* >= 0; 0 = the model's context; read only when struct_size >= 20 */
} harkwell_session_params;

/* Polled on the running thread; true stops the run with HARKWELL_ERR_ABORTED. */
typedef bool (*harkwell_abort_callback)(void * user_data);

typedef struct harkwell_run_params { /* size 88, minimum 68 */
    uint64_t struct_size;
    int32_t task;       /* 0..1 */
    int32_t timestamps; /* 0..4, init 1 */
    int32_t pnc;        /* 0..2 */
    int32_t itn;        /* 0..2 */
    int32_t diarize;    /* 0..2 */
    const char * language;        /* NULL = automatic */
    const char * target_language; /* NULL = none */
    bool keep_special_tokens;
    const void * ext;      /* run extension (harkwell_ext_header first), NULL = none */
    int32_t family_option; /* init -1 = the family's default */
    /* The three members below are read only when struct_size >= 88. */
    int32_t max_new_tokens; /* >= 0; 0 = the family's own cap. The most tokens the decoder writes, its end token
                               included, in funasr_nano, qwen3_asr, canary_qwen and voxtral (other families ignore
                               it); reaching it ends the run with HARKWELL_ERR_OUTPUT_TRUNCATED, the partial result
                               installed. */
    harkwell_abort_callback abort_callback; /* NULL = none; else it stands for this run only where the family polls
                                               the session's: as the run starts, and in those four families also
                                               before every decoder step */
    void * abort_user_data;
} harkwell_run_params;

typedef struct harkwell_capabilities { /* size 56, minimum 31 (through `streaming`) */
    uint64_t struct_size;
    uint32_t sample_rate;
    int32_t n_languages;
    const char * const * languages; /* NULL when empty */
    int32_t timestamps;             /* finest granularity delivered */
    bool lang_detect;
    bool translate;
    bool streaming;
    bool extra_flag;
    int64_t max_audio_ms; /* 0 = no fixed limit */
    int32_t n_translate_targets;
    const char * const * translate_targets; /* NULL when empty */
} harkwell_capabilities;

typedef struct harkwell_session_limits { /* size 32, minimum 32 */
    uint64_t struct_size;
    int32_t n_ctx; /* effective context tokens, 0 without a token context */
    int32_t reserved;
    int64_t max_audio_ms;
    int64_t kv_cache_bytes;
} harkwell_session_limits;

typedef struct harkwell_timings { /* size 24, minimum 24 */
    uint64_t struct_size;
    float load_ms;
    float frontend_ms;
    float encode_ms;
    float decode_ms;
} harkwell_timings;

typedef struct harkwell_segment { /* size 56, minimum 48 */
    uint64_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t word_begin;
    int32_t n_words;
    int32_t token_begin;
    int32_t n_tokens;
    const char * text;
    int32_t speaker; /* from 1; 0 = no attribution; written only when struct_size >= 56 */
} harkwell_segment;

typedef struct harkwell_word { /* size 48, minimum 48 */
    uint64_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t segment_index;
    int32_t token_begin;
    int32_t n_tokens;
    int32_t reserved; /* written as 0 */
    const char * text;
} harkwell_word;

typedef struct harkwell_token { /* size 48, minimum 48 */
    uint64_t struct_size;
    int32_t id;
    float confidence;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t segment_index;
    int32_t word_index; /* -1 = no word */
    const char * text;
} harkwell_token;

typedef struct harkwell_speaker_segment { /* size 32, minimum 32 */
    uint64_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t speaker; /* from 1 */
    float score;     /* NaN when the family gives none */
} harkwell_speaker_segment;

typedef struct harkwell_device_info { /* size 64, minimum 32 */
    uint64_t struct_size;
    const char * name;
    const char * description;
    const char * kind; /* "cpu", "metal", "vulkan", "cuda", "rocm", "sycl", "accel", "gpu", "unknown" */
    const char * device_id; /* may be NULL */
    uint64_t memory_total;
    uint64_t memory_free;
    int32_t type; /* HARKWELL_DEVICE_* */
} harkwell_device_info;

/* ---- run extensions --------------------------------------------------------------------------------- */

/* Every extension starts with this header. `kind` is a four-letter tag whose bytes in memory read as the
 * tag ("WHRN" is 0x4E524857). */
typedef struct harkwell_ext_header {
    uint64_t struct_size;
    uint32_t kind;
    uint32_t reserved;
} harkwell_ext_header;

#define HARKWELL_EXT_KIND(a, b, c, d) \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | \
     ((uint32_t)(uint8_t)(d) << 24))
#define HARKWELL_EXT_WHRN HARKWELL_EXT_KIND('W', 'H', 'R', 'N')
#define HARKWELL_EXT_SFST HARKWELL_EXT_KIND('S', 'F', 'S', 'T')
#define HARKWELL_EXT_MSST HARKWELL_EXT_KIND('M', 'S', 'S', 'T')
#define HARKWELL_EXT_VRST HARKWELL_EXT_KIND('V', 'R', 'S', 'T')
#define HARKWELL_EXT_PKST HARKWELL_EXT_KIND('P', 'K', 'S', 'T')
#define HARKWELL_EXT_PKBS HARKWELL_EXT_KIND('P', 'K', 'B', 'S')

/* Whisper run options (slot 0, minimum 80). A run without one uses the values of the init function.
 * The prompt pointers are read during the run only. */
enum { HARKWELL_WHISPER_PROMPT_FIRST_SEGMENT = 0, HARKWELL_WHISPER_PROMPT_ALL_SEGMENTS = 1 };
typedef struct harkwell_whisper_run_ext {
    harkwell_ext_header header;    /* kind "WHRN" */
    const char * initial_prompt;   /* byte 16: earlier context as UTF-8 text; NULL or empty = none */
    const int32_t * prompt_tokens; /* byte 24: earlier context as token ids, used instead of the text */
    uint64_t n_prompt_tokens;      /* byte 32: ids are used when the pointer is set and this is not 0 */
    int32_t prompt_condition;      /* byte 40: HARKWELL_WHISPER_PROMPT_* */
    bool condition_on_prev_tokens; /* byte 44: each window sees the text of the windows before it */
    uint8_t reserved1[3];
    int32_t max_prompt_tokens;         /* byte 48, init 223; <= 0: half the decoder context - 1 */
    float temperature;                 /* byte 52, init 0.0: first temperature of the schedule */
    float temperature_inc;             /* byte 56, init 0.2; <= 0: one temperature only */
    float compression_ratio_threshold; /* byte 60, init 2.4 */
    float logprob_threshold;           /* byte 64, init -1.0 */
    float no_speech_threshold;         /* byte 68, init 0.6 */
    uint32_t seed;                     /* byte 72, init 0 = drawn from the system's random device */
    float max_initial_timestamp;       /* byte 76, init 1.0 seconds */
} harkwell_whisper_run_ext;

/* Sortformer streaming preset (slot 0, minimum 24); modes above 3 are refused. */
typedef struct harkwell_sortformer_stream_ext {
    harkwell_ext_header header; /* kind "SFST" */
    uint32_t mode;
    uint32_t reserved;
} harkwell_sortformer_stream_ext;

/* Parameters of a stream (the streaming families' stream_validate / stream_begin). `ext` is the stream
 * extension (slot 1: "MSST", "VRST", "PKST" or "PKBS"), NULL = none. */
typedef struct harkwell_stream_params {
    uint64_t struct_size; /* 16 */
    const void * ext;
} harkwell_stream_params;

/* What one stream_feed or stream_finalize did, filled when the caller passes one. The caller sets
 * struct_size; the library never writes it and writes at most struct_size bytes. Times in milliseconds
 * of stream audio. */
typedef struct harkwell_stream_update {
    uint64_t struct_size;  /* 40 */
    uint8_t changed;       /* byte 8: the session's transcript changed */
    uint8_t reserved[3];
    int32_t revision;      /* byte 12: counts transcript changes since the stream began */
    int64_t audio_ms;      /* byte 16: audio received */
    int64_t committed_ms;  /* byte 24: audio whose transcript will not change any more */
    int64_t pending_ms;    /* byte 32: audio received but not yet decoded */
} harkwell_stream_update;

/* What one 30-second window of a Whisper run did (48 bytes). */
typedef struct harkwell_whisper_chunk_trace {
    uint64_t struct_size;
    int64_t start_ms;        /* window start */
    int64_t end_ms;          /* end of the audio the window held */
    float temperature;       /* of the kept attempt */
    float compression_ratio; /* of the kept attempt */
    float avg_logprob;       /* of the kept attempt */
    float no_speech_prob;    /* of the window */
    uint8_t skipped;         /* 1: the window was judged silent */
    uint8_t reserved[3];
    int32_t fallback_index; /* index of the kept attempt in the temperature schedule */
} harkwell_whisper_chunk_trace;

/* Checks an extension header, in this order: NULL -> 0; struct_size < 16 -> 14; kind differs -> 1;
 * struct_size < min_size -> 14; else 0. */
harkwell_status harkwell_ext_check(const void * ext, uint32_t kind, uint64_t min_size);

/* ---- init functions (NULL ignored; zero the record and set struct_size) ----------------------------- */

void harkwell_model_load_params_init(harkwell_model_load_params * p);
void harkwell_session_params_init(harkwell_session_params * p);
void harkwell_run_params_init(harkwell_run_params * p); /* size 88, timestamps 1, family_option -1 */
void harkwell_capabilities_init(harkwell_capabilities * p);
void harkwell_session_limits_init(harkwell_session_limits * p);
void harkwell_timings_init(harkwell_timings * p);
void harkwell_segment_init(harkwell_segment * p);
void harkwell_device_info_init(harkwell_device_info * p);
void harkwell_word_init(harkwell_word * p);
void harkwell_token_init(harkwell_token * p);
void harkwell_speaker_segment_init(harkwell_speaker_segment * p);
void harkwell_whisper_run_ext_init(harkwell_whisper_run_ext * p);
void harkwell_sortformer_stream_ext_init(harkwell_sortformer_stream_ext * p);
void harkwell_whisper_chunk_trace_init(harkwell_whisper_chunk_trace * p);

/* ---- logging ---------------------------------------------------------------------------------------- */

/* Receives every library and ggml log line (a ggml line loses one trailing newline). May be called
 * from any thread running library code. Until a callback is set, lines go to standard error; a NULL
 * callback silences the library for good (until the next call). */
typedef void (*harkwell_log_callback)(harkwell_log_level level, const char * text, void * user_data);
void harkwell_log_set(harkwell_log_callback callback, void * user_data);

/* ---- backends and devices ---------------------------------------------------------------------------- */

/* One-time global initialisation (ggml's timer, the CPU backend module for this machine). Returns 0,
 * or HARKWELL_ERR_BACKEND when no CPU backend could be loaded (the reason is logged once). */
harkwell_status harkwell_init_backends_default(void);
int32_t harkwell_device_count(void);
harkwell_device harkwell_device_get(int32_t index); /* NULL when out of range */
harkwell_status harkwell_device_get_info(harkwell_device device, harkwell_device_info * info);

/* ---- models ------------------------------------------------------------------------------------------ */

/* Loads a GGUF speech model (or a legacy Whisper file, first four bytes 0x67676D6C little-endian).
 * params NULL = defaults. On failure *out is NULL. */
harkwell_status harkwell_model_load_file(const char * path, const harkwell_model_load_params * params,
                                         harkwell_model ** out);
void harkwell_model_free(harkwell_model * model);
harkwell_status harkwell_model_get_capabilities(const harkwell_model * model, harkwell_capabilities * caps);
bool harkwell_model_supports(const harkwell_model * model, uint32_t feature);
const char * harkwell_model_arch_string(const harkwell_model * model); /* "" when unknown */
const char * harkwell_model_backend(const harkwell_model * model);     /* "" for NULL */

/* ---- sessions and runs ------------------------------------------------------------------------------- */

harkwell_status harkwell_session_init(harkwell_model * model, const harkwell_session_params * params,
                                      harkwell_session ** out);
void harkwell_session_free(harkwell_session * session);
harkwell_status harkwell_session_get_limits(const harkwell_session * session, harkwell_session_limits * out);

/* Transcribes (or translates) one utterance. The previous result is cleared once the checks pass; a refused
 * run leaves it readable. The sample pointer is not kept. */
harkwell_status harkwell_run(harkwell_session * session, const float * samples, int32_t n_samples,
                             const harkwell_run_params * params);

/* ---- results of the last run ----------------------------------------------------------------------- */

harkwell_status harkwell_get_timings(const harkwell_session * session, harkwell_timings * out);
const char * harkwell_full_text(const harkwell_session * session);        /* "" without a result */
const char * harkwell_raw_text(const harkwell_session * session);         /* "" without a result */
const char * harkwell_detected_language(const harkwell_session * session); /* "" without a result */
int32_t harkwell_returned_timestamp_kind(const harkwell_session * session);
int32_t harkwell_n_segments(const harkwell_session * session);
int32_t harkwell_n_words(const harkwell_session * session);
int32_t harkwell_n_tokens(const harkwell_session * session);
int32_t harkwell_n_speaker_segments(const harkwell_session * session);
/* NULL out -> 1; short record -> 14 (untouched); otherwise the record is zeroed after struct_size and filled
 * when the index names an entry (an out-of-range index is not an error). */
harkwell_status harkwell_get_segment(const harkwell_session * session, int32_t index, harkwell_segment * out);
harkwell_status harkwell_get_word(const harkwell_session * session, int32_t index, harkwell_word * out);
harkwell_status harkwell_get_token(const harkwell_session * session, int32_t index, harkwell_token * out);
harkwell_status harkwell_get_speaker_segment(const harkwell_session * session, int32_t index,
                                             harkwell_speaker_segment * out);

#ifdef __cplusplus
}
#endif

#endif /* HARKWELL_H */
