#pragma once
// The Moonshine-kind encoder-decoder around rope_decoder.h layers, as both Moonshine families run it: the
// encoder layer's weights and its feed-forward half, and the decoder stack's graphs over an encoder-decoder
// cache (cross K/V fill, tokens after n_past, the batched one-token step). Builders only add nodes; shapes
// are ggml order, a sequence [d, T] and a batch of one-token steps [d, 1, B].
#include <cstdint>
#include <vector>

#include "core/encdec/encdec_cache.h"
#include "core/family_setup.h"
#include "core/rope/rope_decoder.h"
#include "core/rope/rope_hparams.h"
#include "core/weights.h"
#include "ggml.h"

namespace harkwell::rope_stack {

// A pre-norm encoder layer: attention (width A) then a GELU feed-forward, LayerNorms without bias.
struct EncoderLayerView {
    ggml_tensor * norm_attn_w = nullptr;  // [d]
    ggml_tensor * q_w = nullptr;          // [d, A]
    ggml_tensor * k_w = nullptr;
    ggml_tensor * v_w = nullptr;
    ggml_tensor * out_w = nullptr;        // [A, d]
    ggml_tensor * norm_ffn_w = nullptr;   // [d]
    ggml_tensor * fc1_w = nullptr;        // [d, f]
    ggml_tensor * fc1_b = nullptr;        // [f]
    ggml_tensor * fc2_w = nullptr;        // [f, d]
    ggml_tensor * fc2_b = nullptr;        // [d]
};

// Sizes `out` to n_layers and binds "enc.blocks.<i>.*" through b (stopping at the first failure): false then.
bool bind_encoder_layers(core::Binder & b, int n_layers, int64_t d, int64_t attn_width, int64_t ffn_dim,
                         std::vector<EncoderLayerView> & out);

// The LayerNorm of both stacks (no bias, epsilon 1e-5).
ggml_tensor * layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w);
// The end of either encoder graph: the final LayerNorm of x as "enc.final", kept for the dumps and marked the
// graph's output, in `output`; the graph of 8192 nodes to it, or null after `message` when ggml cannot make one.
ggml_cgraph * finish_encoder(ggml_context * ctx, ggml_tensor * x, ggml_tensor * final_norm_w, const char * message,
                             ggml_tensor *& output);
// x + out(att) then x + fc2 gelu(fc1 norm(x)): the rest of an encoder layer once attention is done.
// x [d, T], att [A, T].
ggml_tensor * encoder_layer_tail(ggml_context * ctx, ggml_tensor * x, ggml_tensor * att, const EncoderLayerView & l);

// The decoder as its graphs read it.
struct DecoderView {
    ggml_tensor * token_embd = nullptr;    // [d, V]
    ggml_tensor * final_norm_w = nullptr;  // [d]
    ggml_tensor * head_w = nullptr;        // [d, V]: the token embedding when tied
    const std::vector<rope_decoder::LayerView> * layers = nullptr;
    int64_t width = 0;                     // d
    int64_t ffn_dim = 0;
    rope_decoder::Heads heads;             // the builders set use_flash
    const char * label = nullptr;          // "<label> decoder_kv: ..." messages
    // The blocks named and dumped in dump graphs; null: every block, named in every graph.
    bool (*dumped_block)(int block, int n_blocks) = nullptr;
};

// The inputs and outputs of a cross K/V fill or a token graph, and its dumps (token graphs at n_past 0).
struct TokensGraph {
    ggml_tensor * token_ids = nullptr;    // "dec.token_ids" I32 [n_tokens]
    ggml_tensor * pos_ids = nullptr;      // "dec.pos_ids" I32 [n_tokens]
    ggml_tensor * encoder_out = nullptr;  // cross K/V graphs only: F32 [d, T] (or [d, T, B])
    ggml_tensor * causal_mask = nullptr;  // "dec.causal_mask" F32 [n_kv, n_tokens], two tokens or more
    ggml_tensor * output = nullptr;       // log-probabilities, or raw logits with argmax_only
    ggml_tensor * argmax = nullptr;       // "dec.argmax" I32 [1]
    ggml_tensor * dump_token_emb = nullptr;
    ggml_tensor * dump_embed_sum = nullptr;
    std::vector<ggml_tensor *> dump_blocks;
    ggml_tensor * dump_out_before_head = nullptr;
    ggml_tensor * dump_logits_raw = nullptr;
    ggml_tensor * dump_logits = nullptr;
    ggml_cgraph * graph = nullptr;
};

struct StepBatchedGraph {
    ggml_tensor * token_ids = nullptr;   // I32 [B]
    ggml_tensor * pos_ids = nullptr;     // I32 [B]
    ggml_tensor * kv_idx = nullptr;      // I64 [1, B]
    ggml_tensor * self_mask = nullptr;   // F16 [max_n_kv, 1, 1, B]
    ggml_tensor * cross_mask = nullptr;  // F16 [t_enc_max, 1, 1, B]
    ggml_tensor * argmax = nullptr;      // I32 [B]
    int32_t max_n_kv = 0;
    int32_t n_batch = 0;
    ggml_cgraph * graph = nullptr;
};

// True when the cache has the view's width and layer count.
bool fits_cache(const DecoderView & v, const encdec::KvCache & kv);

// A cross-row fill: t_enc frames of n_batch lanes from the input `input_name` ([d, t_enc] or
// [d, t_enc, n_batch]), in a graph of `nodes` whose failure is logged as `message` unless null.
struct CrossFill {
    int t_enc = 0;
    int n_batch = 1;
    const char * input_name = "dec.encoder_out";
    size_t nodes = 4096;
    const char * message = nullptr;
};
// Fills the cross rows. A refused request leaves graph null.
TokensGraph build_cross_kv(ggml_context * ctx, const DecoderView & v, encdec::KvCache & kv, const CrossFill & fill);

// n_tokens after n_past over one utterance's cache: log-probabilities, or with argmax_only the raw logits
// and the argmax of the last row. Refusals are logged under the view's label.
TokensGraph build_tokens(ggml_context * ctx, const DecoderView & v, encdec::KvCache & kv, const encdec::TokenCall & c);

// The argmax of a step graph: x [d, 1, lanes] through every layer with `a` (its ffn_dim set here), the final
// norm and the head; "step.argmax" I32 [lanes], marked as the output.
ggml_tensor * step_argmax(ggml_context * ctx, const DecoderView & v, const encdec::KvCache & kv, ggml_tensor * x,
                          rope_decoder::LayerArgs a, int64_t lanes, bool flash);

// One token for each of n_batch lanes of a batched cache, the cross rows past a lane's length hidden by its
// cross mask; fused attention only (logged otherwise). A refused request leaves graph null.
StepBatchedGraph build_step_batched(ggml_context * ctx, const DecoderView & v, encdec::KvCache & kv,
                                    const encdec::LaneStep & s);

// The decoder's tensors after the family's own: "dec.token_embd.weight", "dec.final_norm.weight", the untied
// "dec.lm_head.weight" when `head` is given, then the layers through rope_decoder::bind_layers. 0, or 4.
harkwell_status bind_decoder(core::Binder & bind, ggml_context * ctx, const char * family, const DecoderHParams & hp,
                             ggml_tensor *& token_embd, ggml_tensor *& final_norm_w, ggml_tensor ** head,
                             std::vector<rope_decoder::LayerView> & layers);

// init_context of a Moonshine family: a new `S`, `setup` (model, session), then the fused-attention switches
// opened to the environment's overrides.
template <class S, class M, class Setup>
harkwell_status open_session(const ArchOps & ops, harkwell_model * model, const harkwell_session_params * params,
                             harkwell_session ** out, Setup setup) {
    if (harkwell_status st = family_setup::new_plain_session<S>(ops, model, params, out); st != HARKWELL_OK) return st;
    auto & s = static_cast<S &>(**out);
    setup(static_cast<const M &>(*model), s);
    flash::apply_env_overrides(s.flash_encoder, s.flash_decoder);
    return HARKWELL_OK;
}

// A Moonshine family's load once its file is open: the keys through `read` (gguf, hp) after the start every
// family shares (`fallback` the variant), the audio bound of its decoder positions, layer counts the file can
// back (every block binds at least ten tensors, so a larger count is refused before the block lists are sized
// from it), then the weights through `build` (ctx, hp, w).
template <class Model, class Read, class Build>
harkwell_status load_stacks(Model & m, Loader & loader, const harkwell_model_load_params * params,
                            const char * fallback, const char * family, Read read, Build build) {
    if (harkwell_status s = family_setup::read_model_keys(m, loader, fallback, read); s != HARKWELL_OK) return s;
    m.caps.max_audio_ms = max_audio_ms(m.hp.decoder);
    if (harkwell_status s =
            family_setup::check_layer_counts(loader.gguf, m.hp.encoder.n_layers, m.hp.decoder.n_layers, family);
        s != HARKWELL_OK)
        return s;
    return m.weights.load(m, loader.path.c_str(), params, family, [&] { return build(m.weights.ctx, m.hp, m.w); });
}

}  // namespace harkwell::rope_stack
