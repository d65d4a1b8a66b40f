// Session creation and the run entry. The order of the checks decides which status a caller sees when
// several things are wrong at once, so it is part of the contract.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/arch.h"
#include "core/backend.h"
#include "core/contain.h"
#include "core/frontends/frontend_keys.h"
#include "core/log.h"
#include "core/model.h"
#include "core/run_checks.h"

namespace harkwell {

namespace {

// Records this size or longer carry max_new_tokens and the abort callback.
constexpr uint64_t kRunParamsWithStop = 88;

// Ranks a request on the scale none, segment, word, token as 0 to 3, so it can be compared with
// the rank from timestamp_level_model. HARKWELL_TIMESTAMPS_DEFAULT would land in the last case and
// count as token, so the caller has to exclude it before asking.
int timestamp_level_requested(int32_t t) {
    switch (t) {
    case HARKWELL_TIMESTAMPS_NONE: return 0;
    case HARKWELL_TIMESTAMPS_SEGMENT: return 1;
    case HARKWELL_TIMESTAMPS_WORD: return 2;
    default: return 3;  // token
    }
}

// Puts the model's capability on the same 0 to 3 scale; the capability numbering has an extra
// value at 1, hence the shift. A result of -1 ranks below everything, so even an explicit request
// for no timestamps (0 > -1) is refused.
int timestamp_level_model(int32_t t) {
    switch (t) {
    case 0: return 0;
    case 2: return 1;
    case 3: return 2;
    case 4: return 3;
    default: return -1;  // 1 ("the model's default") and unknown values deliver no known level
    }
}

// The caller's abort callback and token cap stand in for the session's during one run, so a caller that
// shares the session (or a test that set the session's callback) finds it as it left it.
class RunStop {
public:
    // Saves the session's callback before anything is replaced. The cap is overwritten on each
    // run, while a null callback in the parameters leaves the session's own in force.
    RunStop(harkwell_session & s, const harkwell_run_params & p)
        : s_(s), callback_(s.abort_callback), user_data_(s.abort_user_data) {
        // A shorter record ends before these two fields, so they may be read only after this size
        // test.
        const bool has = p.struct_size >= kRunParamsWithStop;
        s.run_max_new_tokens = has ? p.max_new_tokens : 0;
        if (has && p.abort_callback != nullptr) {
            s.abort_callback = p.abort_callback;
            s.abort_user_data = p.abort_user_data;
        }
    }
    // Runs on a normal return and when the family's run throws, so the session gets its callback
    // back either way. The cap goes back to 0, not to a saved value.
    ~RunStop() {
        s_.abort_callback = callback_;
        s_.abort_user_data = user_data_;
        s_.run_max_new_tokens = 0;
    }
    RunStop(const RunStop &) = delete;
    RunStop & operator=(const RunStop &) = delete;

private:
    // Held by reference: the session must outlive this object.
    harkwell_session & s_;
    bool (*callback_)(void *);
    void * user_data_;
};

// Exact, case-sensitive comparison. The code must not be null, which the callers test first.
bool in_list(const char * code, const std::vector<std::string> & list) {
    for (const auto & s : list)
        if (s == code) return true;
    return false;
}

}  // namespace

// Needs a session with a model, since neither pointer is tested here. The first failing check
// decides the status: ranges, then timestamps, then languages.
harkwell_status validate_run_params_common(const harkwell_session * session, const harkwell_run_params * p) {
    // The unsigned casts let one comparison reject both ends of a range: -1 becomes 4294967295,
    // which is above 4.
    if (static_cast<uint32_t>(p->task) > 1 || static_cast<uint32_t>(p->timestamps) > 4 ||
        static_cast<uint32_t>(p->pnc) > 2 || static_cast<uint32_t>(p->itn) > 2 ||
        static_cast<uint32_t>(p->diarize) > 2)
        return HARKWELL_ERR_INVALID_ARGUMENT;
    if (p->struct_size >= kRunParamsWithStop && p->max_new_tokens < 0) return HARKWELL_ERR_INVALID_ARGUMENT;
    const harkwell_model * m = session->model;
    // The default request passes on every model. A word request (rank 2) on a model whose
    // capability value is 2 (rank 1) is refused.
    if (p->timestamps != HARKWELL_TIMESTAMPS_DEFAULT &&
        timestamp_level_requested(p->timestamps) > timestamp_level_model(m->caps.timestamps))
        return HARKWELL_ERR_UNSUPPORTED_TIMESTAMPS;
    // A null language or an empty model list skips the check, so a model that lists no languages
    // accepts any code here.
    if (p->language != nullptr && !m->languages.empty() && !in_list(p->language, m->languages))
        return HARKWELL_ERR_UNSUPPORTED_LANGUAGE;
    // The target language is looked at for translation only. The pair check needs both codes; with
    // either one null the combination goes through unchecked.
    if (p->task == HARKWELL_TASK_TRANSLATE) {
        if (p->target_language != nullptr && !m->translate_targets.empty() &&
            !in_list(p->target_language, m->translate_targets))
            return HARKWELL_ERR_UNSUPPORTED_LANGUAGE;
        if (p->language != nullptr && p->target_language != nullptr &&
            !m->allows_translation_pair(p->language, p->target_language))
            return HARKWELL_ERR_UNSUPPORTED_LANGUAGE;
    }
    return HARKWELL_OK;
}

void warn_unsupported_advisory(const harkwell_model * m, const harkwell_run_params * p) {
    if (m == nullptr || p == nullptr) return;
    const char * arch = (m->ops != nullptr && m->ops->name != nullptr && *m->ops->name) ? m->ops->name : "(unknown)";
    const char * variant = m->variant.empty() ? "(unknown)" : m->variant.c_str();
    const struct {
        int32_t value;
        unsigned bit;
        const char * name;
        const char * what;
        const char * feature;
    } rows[] = {
        {p->pnc, HARKWELL_FEATURE_PNC, "pnc", "pnc control", "HARKWELL_FEATURE_PNC"},
        {p->itn, HARKWELL_FEATURE_ITN, "itn", "itn control", "HARKWELL_FEATURE_ITN"},
        {p->diarize, HARKWELL_FEATURE_DIARIZATION, "diarize", "diarization control", "HARKWELL_FEATURE_DIARIZATION"},
    };
    for (const auto & r : rows) {
        // A value of 0 asks for nothing and stays silent. The bit is a position in the feature
        // mask, so it is shifted down before testing.
        if (r.value == 0 || ((m->features >> r.bit) & 1u) != 0) continue;
        // snprintf cuts a longer message at 511 characters, so a long variant name cannot overrun
        // the buffer.
        char buf[512];
        std::snprintf(buf, sizeof buf,
                      "harkwell_run: caller requested %s=%s but model '%s' (variant '%s') does not support %s; "
                      "output will use the model's default behavior. Use harkwell_model_supports(model, %s) to "
                      "pre-check.",
                      r.name, r.value == HARKWELL_SWITCH_ON ? "ON" : "OFF", arch, variant, r.what, r.feature);
        log_text(HARKWELL_LOG_WARN, buf);
    }
}

// Every refusal before scratch_used is set leaves the session's previous result in place. Past
// that point the old result is gone, whatever the outcome.
harkwell_status run_one_inner(harkwell_session * session, const float * samples, int32_t n,
                              const harkwell_run_params * params, bool & scratch_used) {
    if (session == nullptr || samples == nullptr || n <= 0) return HARKWELL_ERR_INVALID_ARGUMENT;
    // Declared at function scope because params may point to it until the run ends.
    harkwell_run_params defaults;
    harkwell_run_params_init(&defaults);
    if (params == nullptr) params = &defaults;
    if (params->struct_size < 68) return HARKWELL_ERR_STRUCT_SIZE;

    harkwell_model * m = session->model;
    const ArchOps * ops = m != nullptr ? m->ops : nullptr;
    if (params->ext != nullptr && ops != nullptr) {
        harkwell_ext_header h;
        // The size is read alone first, because the extension may be shorter than a full header.
        // Only once it covers the header is the rest copied and the kind used.
        std::memcpy(&h.struct_size, params->ext, sizeof h.struct_size);
        if (h.struct_size < sizeof(harkwell_ext_header)) return HARKWELL_ERR_STRUCT_SIZE;
        std::memcpy(&h, params->ext, sizeof h);
        // A family without this hook refuses every extension.
        if (ops->accepts_ext_kind == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
        if (!ops->accepts_ext_kind(m, HARKWELL_EXT_SLOT_RUN, h.kind)) return HARKWELL_ERR_INVALID_ARGUMENT;
    }
    if (m != nullptr) {
        if (harkwell_status s = validate_run_params_common(session, params); s != HARKWELL_OK) return s;
        warn_unsupported_advisory(m, params);
        // Comes after the common checks, so an unknown language is reported ahead of an
        // unsupported task, and the advisory warnings may already have been logged.
        if (params->task == HARKWELL_TASK_TRANSLATE && !m->caps.translate) return HARKWELL_ERR_UNSUPPORTED_TASK;
        if (ops != nullptr && ops->run_validate != nullptr)
            if (harkwell_status s = ops->run_validate(session, params); s != HARKWELL_OK) return s;
    }

    // Set before the session is touched and passed by reference, so harkwell_run still sees it
    // when the family throws.
    scratch_used = true;
    session->clear_result();
    session->aborted = false;
    session->truncated = false;
    session->stream_active = false;
    session->frontend_us = session->encode_us = session->decode_us = 0;
    if (ops == nullptr || ops->run == nullptr) return HARKWELL_ERR_NOT_IMPLEMENTED;
    // Built after the last early return and alive until the function ends, so the overrides cover
    // the whole family run.
    const RunStop stop(*session, *params);
    const harkwell_status status = ops->run(session, samples, n, params);
    // Done for a failed status too, since a run that stops early can leave partial results.
    session->replace_nul_bytes();
    // The audio's length, rounded up to a whole millisecond.
    session->clamp_times((static_cast<int64_t>(n) * 1000 + core::kSampleRate - 1) / core::kSampleRate);
    return status;
}

}  // namespace harkwell

extern "C" {

harkwell_status harkwell_session_init(harkwell_model * model, const harkwell_session_params * params,
                                      harkwell_session ** out) {
    if (out == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (model == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    harkwell_session_params defaults;
    harkwell_session_params_init(&defaults);
    if (params == nullptr) params = &defaults;
    if (params->struct_size < 16) return HARKWELL_ERR_STRUCT_SIZE;
    if (params->n_threads < 0 || static_cast<uint32_t>(params->kv_type) > 2) return HARKWELL_ERR_INVALID_ARGUMENT;
    // n_ctx sits in bytes 16..19: a 16-byte record does not have it.
    if (params->struct_size >= 20 && params->n_ctx < 0) return HARKWELL_ERR_INVALID_ARGUMENT;
    if (model->ops == nullptr || model->ops->init_context == nullptr) return HARKWELL_ERR_NOT_IMPLEMENTED;
    // A count above the machine's cores becomes its cores before any family sizes a pool, a front end or a
    // graph by it (100000 threads would overflow the stack of ggml's workers).
    harkwell_session_params clamped = defaults;
    // Copies only the bytes the caller's record has, and no more than this struct holds. Fields
    // beyond them keep their defaults: a 16-byte record leaves n_ctx at its default.
    std::memcpy(&clamped, params, static_cast<size_t>(std::min<uint64_t>(params->struct_size, sizeof clamped)));
    // A count of 0 is passed to the family unchanged.
    if (clamped.n_threads > 0) clamped.n_threads = harkwell::default_n_threads(clamped.n_threads);
    const harkwell_status status = harkwell::contained(
        "harkwell_session_init", [&] { return model->ops->init_context(model, &clamped, out); });
    // A family can fail after it has stored a session; that one is deleted here so the caller gets
    // null with the error.
    if (status != HARKWELL_OK && *out != nullptr) {
        delete *out;
        *out = nullptr;
    }
    return status;
}

harkwell_status harkwell_run(harkwell_session * session, const float * samples, int32_t n_samples,
                             const harkwell_run_params * params) {
    // Calls without usable audio keep the earlier batch results. Calls refused later, for a bad
    // parameter for instance, have already lost them.
    if (session != nullptr && samples != nullptr && n_samples > 0) session->batch_results.clear();
    bool scratch_used = false;
    const harkwell_status status = harkwell::contained("harkwell_run", [&] {
        return harkwell::run_one_inner(session, samples, n_samples, params, scratch_used);
    });
    // Released after every run that reached the family, successful or not, thrown or not.
    if (session != nullptr && scratch_used) {
        // A throw from the cleanup is logged and swallowed, so it neither crosses the C boundary
        // nor replaces the run's own status.
        try {
            session->release_scratch();
        } catch (...) {
            harkwell::log_msg(HARKWELL_LOG_WARN, "harkwell_run: releasing the run scratch threw (contained)");
        }
    }
    return status;
}

}  // extern "C"
