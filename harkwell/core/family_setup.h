#pragma once
// The set-up every family repeats: the `load` slot around the family's own reader, a new session with the
// caller's thread, context and cache settings, and a logged decoder K/V cache allocation.
#include <cstdint>
#include <functional>

#include "core/arch.h"
#include "core/backend.h"
#include "core/blocks/causal_lm.h"
#include "core/env.h"
#include "core/loader.h"
#include "core/model.h"
#include "ggml.h"
#include "harkwell.h"

struct gguf_context;

namespace harkwell::family_setup {

// Makes an `M`, hands it to `*out` at once (the core destroys a half-built model), runs `load_into` and
// records the load time on success.
template <class M>
harkwell_status load_model(const ArchOps & ops, harkwell_status (*load_into)(M &, Loader &, const harkwell_model_load_params *),
                           Loader & loader, const harkwell_model_load_params * params, harkwell_model ** out) {
    const int64_t t0 = ggml_time_us();
    auto * m = new M();
    m->ops = &ops;
    *out = m;
    if (harkwell_status s = load_into(*m, loader, params); s != HARKWELL_OK) return s;
    m->load_us = ggml_time_us() - t0;
    return HARKWELL_OK;
}

// Makes an `S` for `model`, hands it to `*out` at once (the core destroys it on failure) and copies the
// caller's settings; n_ctx exists from the 20-byte version of the parameters on.
template <class S>
S & new_session(harkwell_model * model, const harkwell_session_params * params, harkwell_session ** out) {
    auto * s = new S();
    *out = s;
    s->model = model;
    s->n_threads = params->n_threads;
    s->kv_type = params->kv_type;
    s->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
    return *s;
}

// The start of a family's load: its variant (`fallback` when the file names none), invariants, capability keys
// (then the family's own, `after_capabilities`, when given), language keys and tokenizer. 0 or the first
// failing step's status.
template <class Model>
harkwell_status read_common_keys(Model & m, const Loader & loader, const char * fallback,
                                 const std::function<harkwell_status()> & after_capabilities = {}) {
    m.variant = loader.variant.empty() ? fallback : loader.variant;
    m.backend_name.clear();
    apply_family_invariants(m);
    if (harkwell_status s = read_capability_kv(loader.gguf, m.caps); s != HARKWELL_OK) return s;
    if (after_capabilities)
        if (harkwell_status s = after_capabilities(); s != HARKWELL_OK) return s;
    if (harkwell_status s = read_languages_kv(loader.gguf, m); s != HARKWELL_OK) return s;
    return m.tok.load(loader.gguf);
}

// read_common_keys, then the family's hyper-parameters (`read` (gguf, hp)).
template <class Model, class Read>
harkwell_status read_model_keys(Model & m, const Loader & loader, const char * fallback, Read read) {
    if (harkwell_status s = read_common_keys(m, loader, fallback); s != HARKWELL_OK) return s;
    return read(loader.gguf, m.hp);
}

// The init_context of a family whose sessions keep only the caller's settings: a new `S`, or 2 for a missing
// argument or another family's model.
template <class S>
harkwell_status new_plain_session(const ArchOps & ops, harkwell_model * model, const harkwell_session_params * params,
                                  harkwell_session ** out) {
    if (model == nullptr || model->ops != &ops || params == nullptr || out == nullptr)
        return HARKWELL_ERR_INVALID_ARGUMENT;
    new_session<S>(model, params, out);
    return HARKWELL_OK;
}

// The init_context of an encoder-decoder family whose models carry `ops`: a new `S` with fused attention in
// the decoder and, except on Metal, in the encoder (both open to the environment's overrides). 2 for a
// missing argument or another family's model.
template <class S, class M>
harkwell_status new_encdec_session(const ArchOps & ops, harkwell_model * model, const harkwell_session_params * params,
                                   harkwell_session ** out) {
    if (harkwell_status st = new_plain_session<S>(ops, model, params, out); st != HARKWELL_OK) return st;
    S & s = static_cast<S &>(**out);
    s.flash_encoder = static_cast<const M &>(*model).weights.plan.primary_kind != BackendKind::Metal;
    s.flash_decoder = true;
    flash::apply_env_overrides(s.flash_encoder, s.flash_decoder);
    return HARKWELL_OK;
}

// What a family can do whatever its file says, set on a new model before its keys are read: 16 kHz audio,
// its timestamps, whether it translates, detects languages or streams, its feature bits; no languages yet.
struct Invariants {
    int32_t timestamps = HARKWELL_TIMESTAMPS_NONE;
    bool translate = false;
    bool lang_detect = false;
    bool streaming = false;
    uint64_t features = uint64_t{1} << 3;
};
void set_invariants(harkwell_model & m, const Invariants & inv);

// The ArchOps entries of a family whose table is `Ops`: its load through load_model of `Model` with
// `LoadInto`, and the init_context of new_plain_session or new_encdec_session.
template <class Model, harkwell_status (*LoadInto)(Model &, Loader &, const harkwell_model_load_params *),
          const ArchOps & Ops>
harkwell_status load_entry(Loader & loader, const harkwell_model_load_params * params, harkwell_model ** out) {
    return load_model<Model>(Ops, LoadInto, loader, params, out);
}

template <class S, const ArchOps & Ops>
harkwell_status plain_session_entry(harkwell_model * model, const harkwell_session_params * params,
                                    harkwell_session ** out) {
    return new_plain_session<S>(Ops, model, params, out);
}

template <class S, class M, const ArchOps & Ops>
harkwell_status encdec_session_entry(harkwell_model * model, const harkwell_session_params * params,
                                     harkwell_session ** out) {
    return new_encdec_session<S, M>(Ops, model, params, out);
}

// 0, or 4 after "<family>: n_layers ... exceeds the N tensors of the file": layer lists are sized from these
// counts, so a count the file's tensors cannot back is refused before anything is allocated.
harkwell_status check_layer_counts(const gguf_context * gguf, int32_t encoder_layers, int32_t decoder_layers,
                                   const char * family);

// F32 when the session asks for it, F16 otherwise.
inline ggml_type kv_element(int32_t kv_type) { return kv_type == HARKWELL_KV_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16; }

// kv_init with the session's element type; on failure logs "<who>: KV cache allocation failed (n_ctx=N,
// H kv-heads x D head-dim x L layers) — out of memory." (plus advice to lower n_ctx or shorten the audio
// when `advise`) and answers out of memory.
harkwell_status alloc_decoder_kv(causal_lm::KvCache & kv, ggml_backend_t backend, int n_ctx, int n_kv_heads,
                                 int head_dim, int n_layers, int32_t kv_type, const char * who, bool advise);

}  // namespace harkwell::family_setup
