#pragma once
// What the families on the shared encoder-decoder run (Canary, Cohere) have in common around it: the decoder
// record their graph builders return, the checked step builders, the weights-to-view mapping and the entry
// points that check a session and hand it to encdec_run.h.
#include <cstdint>

#include "core/encdec/encdec_cache.h"
#include "core/encdec/encdec_run.h"
#include "core/encdec/encdec_stack.h"
#include "ggml.h"

namespace harkwell::encdec {

// The inputs and outputs of a family's cross-fill or token graph; the family's record adds its dumps.
struct DecoderRecord {
    ggml_tensor * token_ids_in = nullptr;    // "dec.token_ids" I32 [n]
    ggml_tensor * pos_ids_in = nullptr;      // "dec.pos_ids" I32 [n]
    ggml_tensor * encoder_out_in = nullptr;  // "dec.encoder_out" (cross K/V graphs)
    ggml_tensor * causal_mask_in = nullptr;  // "dec.causal_mask" F32 [n_past + n, n], n >= 2
    ggml_tensor * logits = nullptr;          // log-probabilities or raw logits; raw with argmax
    ggml_tensor * argmax = nullptr;          // "dec.argmax" I32 [1]
    ggml_cgraph * graph = nullptr;
};

DecoderRecord record_of(const StackGraph & g);
StackGraph stack_of(const DecoderRecord & d);

// A family's record (derived from DecoderRecord) with its shared part filled from g, its dumps empty.
template <class Record>
Record record_as(const StackGraph & g) {
    Record out;
    static_cast<DecoderRecord &>(out) = record_of(g);
    return out;
}

// The encoder graph of a FastConformer family with its dumps.
struct EncoderRecord {
    ggml_tensor * mel_in = nullptr;      // "mel.in" F32 [n_frames, n_mels]
    ggml_tensor * pos_emb_in = nullptr;  // "pos_emb.in" F32 [D, 2 T_enc - 1]
    ggml_tensor * output = nullptr;      // [E, T_enc], what the decoder attends to
    ggml_tensor * tap_pre_encode = nullptr;
    ggml_tensor * tap_block_first = nullptr;
    ggml_tensor * tap_block_mid = nullptr;
    ggml_tensor * tap_block_last = nullptr;
    ggml_tensor * tap_final = nullptr;  // the blocks' output, before any projection
    ggml_cgraph * graph = nullptr;
};

// A weights record whose decoder members carry the usual names, as the stack's view.
template <class Weights>
StackView stack_view_of(const Weights & w, ggml_tensor * head_w, int64_t width, int64_t n_heads, bool relu,
                        const char * label) {
    StackView v;
    v.token_embd = w.token_embd;
    v.pos_enc = w.pos_enc;
    v.embed_norm_w = w.embed_norm_w;
    v.embed_norm_b = w.embed_norm_b;
    v.layers = w.dec_blocks;
    v.final_norm_w = w.final_norm_w;
    v.final_norm_b = w.final_norm_b;
    v.head_w = head_w;
    v.head_b = w.head_b;
    v.width = width;
    v.n_heads = n_heads;
    v.relu = relu;
    v.label = label;
    return v;
}

// False (logged under the view's label) when n tokens after n_past do not fit this cache.
bool tokens_fit(ggml_context * ctx, const StackView & v, const KvCache & kv, int n_tokens, int n_past, int t_enc);

// build_cross_kv behind the argument checks, for one utterance (a refusal logged) or n_batch lanes; a refused
// request gives a null graph.
StackGraph build_cross_kv_checked(ggml_context * ctx, const StackView & v, const KvCache & kv, int t_enc, int n_batch);

// build_step and build_step_batched behind the argument checks; a refused request gives a null graph.
StackGraph build_step_checked(ggml_context * ctx, const StackView & v, const KvCache & kv, int max_n_kv, int t_enc,
                              bool flash);
StackGraph build_step_batched_checked(ggml_context * ctx, const StackView & v, const KvCache & kv, const LaneStep & s);

// A family's RunFamily with the values its model shares with the others' (plan, front end, encoder numbers,
// decoder layers, end token) and the graph callbacks of its builders, found beside its model type:
// build_encoder_graph, stack_view, build_decoder_graph_kv and build_step_graph(_batched). The
// two functions name the dumps of an encoder graph (with the encoder's layer count) and of a token graph. The
// family adds its decoder positions and width, t_enc formula, token budget, prompt and texts.
template <class Model, class EncoderTaps, class DecoderTaps>
RunFamily run_family_of(const Model & m, const char * tag, EncoderTaps encoder_taps, DecoderTaps decoder_taps) {
    RunFamily f;
    f.tag = tag;
    f.plan = &m.weights.plan;
    f.mel = m.mel ? &*m.mel : nullptr;
    f.max_audio_ms = m.caps.max_audio_ms;
    f.enc_d_model = m.hp.encoder_d_model;
    f.subsampling_factor = m.hp.subsampling_factor;
    f.pos_emb_max_len = m.hp.pos_emb_max_len;
    f.n_layers = m.hp.decoder_n_layers;
    f.eos_id = m.hp.eos_token_id;
    f.encoder = [&m, encoder_taps](ggml_context * ctx, int n_frames, ggml_type type, bool flash) {
        const auto e = build_encoder_graph(ctx, m, n_frames, type, flash);
        return EncoderIO{e.mel_in, e.pos_emb_in, e.output, encoder_taps(e, m.hp.encoder_n_layers), e.graph};
    };
    f.cross_kv = [&m](ggml_context * ctx, KvCache & kv, int t_enc, int n_batch) {
        return build_cross_kv_checked(ctx, stack_view(m.w, m.hp), kv, t_enc, n_batch);
    };
    f.decoder = [&m, decoder_taps](ggml_context * ctx, KvCache & kv, int n, int n_past, int t_enc, bool argmax,
                                   bool flash) {
        const auto d = build_decoder_graph_kv(
            ctx, m.w, m.hp, kv, {.n_tokens = n, .n_past = n_past, .t_enc = t_enc, .argmax = argmax, .flash = flash});
        return DecoderIO{stack_of(d), decoder_taps(d)};
    };
    f.step = [&m](ggml_context * ctx, KvCache & kv, int n_kv, int t_enc, bool flash) {
        return build_step_graph(ctx, m.w, m.hp, kv, n_kv, t_enc, flash);
    };
    f.step_batched = [&m](ggml_context * ctx, KvCache & kv, int n_kv, int t_enc, int n_batch, bool flash) {
        return build_step_graph_batched(ctx, m.w, m.hp, kv,
                                        {.max_n_kv = n_kv, .t_enc_max = t_enc, .n_batch = n_batch, .flash = flash});
    };
    return f;
}

// The C entry points of a family: the session and its model checked (2 when refused), then the shared run.
template <class Session, class Model, RunFamily (*Family)(const Model &)>
struct Entry {
    static harkwell_status run(harkwell_session * session, const float * pcm, int32_t n_samples,
                               const harkwell_run_params * params) {
        auto * sp = dynamic_cast<Session *>(session);
        if (sp == nullptr || pcm == nullptr || n_samples <= 0) return HARKWELL_ERR_INVALID_ARGUMENT;
        auto * mp = dynamic_cast<const Model *>(sp->model);
        if (mp == nullptr || mp->weights.plan.backends.empty()) return HARKWELL_ERR_INVALID_ARGUMENT;
        return run_single(Family(*mp), *sp, pcm, n_samples, params);
    }

    static harkwell_status run_batch(harkwell_session * session, const float * const * pcm, const int32_t * n_samples,
                                     int32_t n, const harkwell_run_params * params) {
        Session * s = checked(session, pcm, n_samples, n);
        if (s == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
        return encdec::run_batch(Family(static_cast<const Model &>(*s->model)), *s, pcm, n_samples, n, params);
    }

    static harkwell_status run_batch_lockstep(harkwell_session * session, const float * const * pcm,
                                              const int32_t * n_samples, int32_t n,
                                              const harkwell_run_params * params) {
        Session * s = checked(session, pcm, n_samples, n);
        if (s == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
        return encdec::run_batch_lockstep(Family(static_cast<const Model &>(*s->model)), *s, pcm, n_samples, n,
                                          params);
    }

private:
    static Session * checked(harkwell_session * session, const float * const * pcm, const int32_t * n_samples,
                             int32_t n) {
        if (n <= 0 || n_samples == nullptr || pcm == nullptr || session == nullptr) return nullptr;
        auto * s = dynamic_cast<Session *>(session);
        auto * m = s != nullptr ? dynamic_cast<const Model *>(s->model) : nullptr;
        if (m == nullptr || m->weights.plan.backends.empty() || !m->mel) return nullptr;
        return s;
    }
};

}  // namespace harkwell::encdec
