#pragma once
// The decodes both Moonshine families run over an encoder-decoder cache whose cross rows are filled: the
// greedy one-token-per-graph decode on the host, and the lock-step batched decode (after the utterances are
// encoded one by one to host rows, one batched cache takes every utterance's cross rows and one step graph
// decodes every lane at once, a lane's cross rows past its own length hidden).
#include <cstdint>
#include <string>
#include <vector>

#include "core/backend.h"
#include "core/encdec/encdec_cache.h"
#include "core/model.h"
#include "core/rope/rope_stack.h"
#include "core/tokenizer.h"
#include "ggml.h"

namespace harkwell::rope_stack {

// Greedy decoding one token per graph (build_tokens) over one utterance's filled cache. Steps update `last`
// (the argmax), n_past and the cache's row counts; messages are "<prefix>: ...".
class HostDecoder {
public:
    struct Setup {
        const char * prefix = nullptr;  // "moonshine run"
        DecoderView view;
        int t_enc = 0;
        bool flash = true;
        bool full_first = true;   // the first step's graph gives log-probabilities (and its dumps), not argmax only
        bool dump_first = false;  // dump the first step's stages
        bool dump_gen = true;     // dump the raw logits of the step at position 20
    };
    HostDecoder(harkwell_session & s, encdec::KvCache & kv, const Setup & setup) : s_(s), kv_(kv), d_(setup) {}

    // The token after `token` at position `past`: 0, 8, 4 (a graph or its compute).
    harkwell_status step(int32_t past, int32_t token, bool full, const char * dump_name);
    // The start token's step; its argmax joins `tokens` unless it is `eos`.
    harkwell_status first(int32_t start_token, int32_t eos);
    // Steps until `eos` or n_past reaches `limit`: 0, 13 (aborted, `aborted` set) or a step's status.
    harkwell_status rest(int32_t eos, int32_t limit);

    std::vector<int32_t> tokens;  // end token excluded
    int32_t last = -1;
    int32_t n_past = 0;

private:
    harkwell_session & s_;
    encdec::KvCache & kv_;
    Setup d_;
};

// What a family gives the decode.
struct LockstepFamily {
    const char * tag = nullptr;      // "<tag> run_batch: ..." messages; the K/V cache's label
    DecoderView view;
    const Tokenizer * tok = nullptr;
    ggml_backend_t backend = nullptr;
    int32_t n_ctx = 0;               // self rows per lane, also the positions a lane may reach
    int32_t window = 0;              // the step graph's first width
    int32_t cap = 0;                 // tokens a lane may decode
    int32_t start_token = -1;
    int32_t eos = -1;
    ggml_type kv_type = GGML_TYPE_F32;
};

// A family's LockstepFamily with what every Moonshine model gives alike: the tag, decoder_view(m.w, m.hp)
// (found beside its model type), tokenizer, backend and the start and end tokens; the sizes are the family's.
template <class Model>
LockstepFamily lockstep_family_of(const Model & m, const char * tag) {
    LockstepFamily f;
    f.tag = tag;
    f.view = decoder_view(m.w, m.hp);
    f.tok = &m.tok;
    f.backend = m.backend;
    f.start_token = m.hp.decoder_start_token_id;
    f.eos = m.hp.eos_token_id;
    return f;
}

// One utterance's encoder output on the host, [d, t_enc] floats; invalid ones are refused with status 2.
struct EncodedItem {
    std::vector<float> rows;
    int32_t t_enc = 0;
    bool valid = false;
};

// What the decode took, for the family's timing line.
struct LockstepStats {
    int32_t t_max = 0;
    int64_t decode_us = 0;
};

// Decodes the items in lock step and appends one result per item to the session's batch_results (text
// without one leading space, the encode time shared out); the session's kv cache is reused when its shape
// fits. 0, or the failing step's status (8 out of memory, 4 a graph, 13 aborted).
harkwell_status decode_lockstep(harkwell_session & s, encdec::KvCache & kv, const LockstepFamily & f,
                                const std::vector<EncodedItem> & items, int64_t encode_total_us, LockstepStats & stats);

// The model of a batch call whose arguments hold, or null (the call answers 2).
template <class Model>
const Model * batch_model(const harkwell_session * session, const float * const * pcm, const int32_t * n_samples,
                          int32_t n) {
    if (n <= 0 || n_samples == nullptr || pcm == nullptr || session == nullptr) return nullptr;
    const auto * m = static_cast<const Model *>(session->model);
    return m != nullptr && !m->weights.plan.backends.empty() ? m : nullptr;
}

// The single-utterance cache for t_enc cross rows of a decoder with `n_positions` positions (512 when the file
// gives none): the kept one, rewound, while its shape and element type stay, else a new one. False when that
// allocation fails.
bool ensure_single_kv(encdec::KvCache & kv, ggml_backend_t backend, int n_positions, int t_enc, int d_model,
                      int n_layers, ggml_type type, const char * label);

// The batch entry of a Moonshine family once its arguments are checked: one by one through `run` on CPU-like
// backends (also with one utterance or with dumps on), each result kept with its status (a truncated one
// with its text), else `lockstep`. 0 unless aborted (13).
using RunOne = harkwell_status (*)(harkwell_session *, const float *, int32_t, const harkwell_run_params *);
using RunLockstep = harkwell_status (*)(harkwell_session *, const float * const *, const int32_t *, int32_t);
harkwell_status run_batch(harkwell_session & s, BackendKind kind, const float * const * pcm, const int32_t * n_samples,
                          int32_t n, const harkwell_run_params * params, RunOne run, RunLockstep lockstep);

// run_batch on a Model's backends once batch_model accepts the call, else 2.
template <class Model>
harkwell_status run_batch_of(harkwell_session * session, const float * const * pcm, const int32_t * n_samples,
                             int32_t n, const harkwell_run_params * params, RunOne run, RunLockstep lockstep) {
    const Model * m = batch_model<Model>(session, pcm, n_samples, n);
    if (m == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    return run_batch(*session, m->weights.plan.primary_kind, pcm, n_samples, n, params, run, lockstep);
}

// A decoded text with one leading space removed.
std::string strip_one_space(std::string text);

}  // namespace harkwell::rope_stack
