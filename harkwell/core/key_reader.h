#pragma once
// Reads a family's table of hyper-parameter keys in order: each call reads one key unless an earlier one
// failed, so the first failing key (logged by the checked readers of loader.h) decides the status. u32
// values land in int32 fields: anything above INT32_MAX turns negative and fails the family's size checks.
#include <cstdarg>
#include <cstdint>
#include <string>

#include "core/family_kv.h"
#include "core/loader.h"
#include "core/log.h"

namespace harkwell::core {

struct KeyReader {
    const gguf_context * gguf = nullptr;
    const char * family = nullptr;
    harkwell_status status = HARKWELL_OK;

    void u32(const char * key, int32_t & out) {
        if (status != HARKWELL_OK) return;
        uint32_t v = 0;
        status = read_required_u32_kv(gguf, key, family, v);
        if (status == HARKWELL_OK) out = static_cast<int32_t>(v);
    }
    void f32(const char * key, float & out, FloatRange range = FloatRange::Finite) {
        if (status == HARKWELL_OK) status = read_required_f32_kv(gguf, key, family, out, range);
    }
    // An optional f32: absent takes `fallback`; another type is 4 after "<family>: KV <key> has wrong type".
    void opt_f32(const char * key, float fallback, float & out, FloatRange range = FloatRange::Finite) {
        if (status == HARKWELL_OK) status = family_kv::read_optional_f32(gguf, key, family, fallback, out, range);
    }
    void str(const char * key, std::string & out) {
        if (status == HARKWELL_OK) status = read_required_string_kv(gguf, key, family, out);
    }
    void flag(const char * key, bool & out, bool fallback) {
        if (status == HARKWELL_OK) status = read_optional_bool_kv(gguf, key, family, out, fallback);
    }
    void opt_str(const char * key, std::string & out, const char * fallback) {
        if (status == HARKWELL_OK) status = read_optional_string_kv(gguf, key, family, out, fallback);
    }
    // An optional u32 whose absence means "not given" (0).
    void opt_u32(const char * key, int32_t & out) {
        if (status != HARKWELL_OK) return;
        uint32_t v = 0;
        switch (read_uint32_kv(gguf, key, v)) {
        case KvResult::Absent: out = 0; break;
        case KvResult::Read: out = static_cast<int32_t>(v); break;
        case KvResult::WrongType:
            log_msg(HARKWELL_LOG_ERROR, "%s: \"%s\" has wrong type", family, key);
            status = HARKWELL_ERR_GGUF_LOAD;
            break;
        }
    }
    bool ok() const { return status == HARKWELL_OK; }
};

// The "stt.frontend." keys every front end starts with (type, sizes, window, normalisation), in table order,
// into a family's frontend_* fields.
template <class HParams>
void read_frontend_size_keys(KeyReader & r, HParams & hp) {
    r.str("stt.frontend.type", hp.frontend_type);
    r.u32("stt.frontend.num_mels", hp.frontend_num_mels);
    r.u32("stt.frontend.sample_rate", hp.frontend_sample_rate);
    r.u32("stt.frontend.n_fft", hp.frontend_n_fft);
    r.u32("stt.frontend.win_length", hp.frontend_win_length);
    r.u32("stt.frontend.hop_length", hp.frontend_hop_length);
    r.str("stt.frontend.window", hp.frontend_window);
    r.str("stt.frontend.normalize", hp.frontend_normalize);
}

// The "stt.frontend." keys of a log-mel front end in table order, into a family's frontend_* fields.
template <class HParams>
void read_mel_frontend_keys(KeyReader & r, HParams & hp) {
    read_frontend_size_keys(r, hp);
    r.f32("stt.frontend.dither", hp.frontend_dither);
    r.f32("stt.frontend.pre_emphasis", hp.frontend_pre_emphasis);
    r.f32("stt.frontend.f_min", hp.frontend_f_min);
    r.f32("stt.frontend.f_max", hp.frontend_f_max);
    r.opt_str("stt.frontend.pad_mode", hp.frontend_pad_mode, "reflect");
    r.opt_str("stt.frontend.mel_norm", hp.frontend_mel_norm, "slaney");
    r.flag("stt.frontend.center", hp.frontend_center, true);
    r.opt_u32("stt.frontend.chunk_length", hp.frontend_chunk_length);
    r.opt_u32("stt.frontend.n_samples", hp.frontend_n_samples);
    r.opt_u32("stt.frontend.nb_max_frames", hp.frontend_nb_max_frames);
}

// Logs an error line and answers 4: the refusal of a file whose values do not fit together.
inline harkwell_status refuse(const char * format, ...) __attribute__((format(printf, 1, 2)));
inline harkwell_status refuse(const char * format, ...) {
    std::va_list args;
    va_start(args, format);
    log_vmsg(HARKWELL_LOG_ERROR, format, args);
    va_end(args);
    return HARKWELL_ERR_GGUF_LOAD;
}

}  // namespace harkwell::core
