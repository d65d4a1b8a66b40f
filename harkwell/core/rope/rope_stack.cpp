// The shared encoder layer pieces and decoder stack graphs of the Moonshine families.
#include "core/rope/rope_stack.h"

#include <cstdio>

#include "core/blocks/conformer.h"
#include "core/encdec/encdec_stack.h"
#include "core/graph_util.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/blocks/transformer.h"

namespace harkwell::rope_stack {

using conformer::named;
using graph::linear;

namespace {

// Binds layer weights and builds the ggml graphs that run them; nothing is computed here. For the
// decoder, one graph turns encoder rows into cross keys and values in the cache, and must be
// computed before any token graph reads them. Token graphs then come in two forms: one lane with
// its position fixed at build time, or many lanes whose cache rows are graph inputs. Both pass
// through the same decoder layers, final norm and head. The decoder graph builders report failure
// by a null graph in the returned struct, whose other tensors may already be set, so callers must
// test the graph.
void mark(ggml_tensor * t) { debug::mark_tensor_for_dump(t); }

// The heads are copied, so the flash choice of one call does not change the view that other graphs
// share.
rope_decoder::Heads heads_of(const DecoderView & v, bool flash) {
    rope_decoder::Heads h = v.heads;
    h.opts.use_flash = flash;
    return h;
}

}  // namespace

// Shapes are in ggml order, input width first: q, k and v go from d to the attention width A, and
// the output weight goes back from A to d. The attention weights and norms have no bias, only the
// feed-forward layers do. Binding stops after the first layer with a bad tensor, and `out` is then
// only partly filled.
bool bind_encoder_layers(core::Binder & b, int n_layers, int64_t d, int64_t attn_width, int64_t ffn_dim,
                         std::vector<EncoderLayerView> & out) {
    const std::vector<ggml_type> & kF32 = core::f32_types();
    const auto & M = core::matrix_types();
    const auto at = [](const char * format, int i) { return core::Binder::name(format, i); };
    const int64_t A = attn_width, f = ffn_dim;
    // Views from an earlier bind are replaced, and every layer starts from an empty one.
    out.assign(static_cast<size_t>(n_layers), {});
    for (int i = 0; i < n_layers; ++i) {
        EncoderLayerView & l = out[static_cast<size_t>(i)];
        l.norm_attn_w = b.req(at("enc.blocks.%d.norm_attn.weight", i), kF32, {d});
        l.q_w = b.req(at("enc.blocks.%d.attn.q.weight", i), M, {d, A});
        l.k_w = b.req(at("enc.blocks.%d.attn.k.weight", i), M, {d, A});
        l.v_w = b.req(at("enc.blocks.%d.attn.v.weight", i), M, {d, A});
        l.out_w = b.req(at("enc.blocks.%d.attn.out.weight", i), M, {A, d});
        l.norm_ffn_w = b.req(at("enc.blocks.%d.norm_ffn.weight", i), kF32, {d});
        l.fc1_w = b.req(at("enc.blocks.%d.ffn.fc1.weight", i), M, {d, f});
        l.fc1_b = b.req(at("enc.blocks.%d.ffn.fc1.bias", i), kF32, {f});
        l.fc2_w = b.req(at("enc.blocks.%d.ffn.fc2.weight", i), M, {f, d});
        l.fc2_b = b.req(at("enc.blocks.%d.ffn.fc2.bias", i), kF32, {d});
        if (!b.ok()) return false;
    }
    return true;
}

// The null bias makes this a norm with a scale only, and the encoder and decoder graphs here use
// the same epsilon.
ggml_tensor * layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w) {
    return transformer::layer_norm(ctx, x, w, nullptr, 1e-5f);
}

// `output` is set even when the graph cannot be made, so the returned pointer is what tells
// success.
ggml_cgraph * finish_encoder(ggml_context * ctx, ggml_tensor * x, ggml_tensor * final_norm_w, const char * message,
                             ggml_tensor *& output) {
    output = named(layer_norm(ctx, x, final_norm_w), "enc.final");
    debug::mark_tensor_for_dump(output);
    // Marking it as an output stops the allocator from reusing its memory for later nodes, so it
    // can be read after the compute.
    ggml_set_output(output);
    ggml_cgraph * graph = graph::new_graph(ctx, 8192, message);
    if (graph != nullptr) ggml_build_forward_expand(graph, output);
    return graph;
}

// Completes a layer from `att`, the attention result of width A before its output projection. `x`
// must be the residual stream as it was before the attention norm, since it is added back
// unnormalized; the feed-forward part then normalizes its own input and adds to the sum.
ggml_tensor * encoder_layer_tail(ggml_context * ctx, ggml_tensor * x, ggml_tensor * att, const EncoderLayerView & l) {
    x = ggml_add(ctx, x, linear(ctx, l.out_w, att));
    ggml_tensor * h = layer_norm(ctx, x, l.norm_ffn_w);
    return ggml_add(ctx, x, linear(ctx, l.fc2_w, ggml_gelu_erf(ctx, linear(ctx, l.fc1_w, h, l.fc1_b)), l.fc2_b));
}

// Compares only what ties a cache to a decoder: that it is allocated, its width and its layer
// count. Row and lane limits depend on the call, so the graph builders check those themselves.
bool fits_cache(const DecoderView & v, const encdec::KvCache & kv) {
    return kv.k_self != nullptr && kv.width == v.width && kv.n_layers == static_cast<int32_t>(v.layers->size());
}

TokensGraph build_cross_kv(ggml_context * ctx, const DecoderView & v, encdec::KvCache & kv, const CrossFill & fill) {
    const int t_enc = fill.t_enc, n_batch = fill.n_batch;
    const char * input_name = fill.input_name;
    const size_t nodes = fill.nodes;
    const char * message = fill.message;
    TokensGraph out;
    const int64_t d = v.width, lanes = n_batch > 1 ? n_batch : 1;
    // One utterance gets a plain [d, t_enc] input, a batch gets a third dimension with one slice
    // per lane.
    ggml_tensor * enc = lanes > 1 ? ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, t_enc, lanes)
                                  : ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, t_enc);
    out.encoder_out = named(enc, input_name);
    ggml_set_input(out.encoder_out);
    ggml_cgraph * g = graph::new_graph(ctx, static_cast<int>(nodes), message);
    if (g == nullptr) return out;
    std::vector<encdec::CrossKvWeights> layers;
    // The null entries stand for biases, which these cross projections do not have.
    for (const rope_decoder::LayerView & l : *v.layers) layers.push_back({l.cross_k_w, nullptr, l.cross_v_w, nullptr});
    // Gives the fill a lane dimension in both cases, of size 1 for a single utterance.
    ggml_tensor * e3 = ggml_reshape_3d(ctx, out.encoder_out, d, t_enc, lanes);
    if (!encdec::build_cross_kv_fill(ctx, g, kv, e3, layers, v.label)) return out;
    out.graph = g;
    return out;
}

// Builds the graph for n_tokens tokens placed at cache rows n_past onward, in a single lane. What
// `output` means depends on the call: raw logits with argmax on, log-probabilities with it off.
TokensGraph build_tokens(ggml_context * ctx, const DecoderView & v, encdec::KvCache & kv, const encdec::TokenCall & c) {
    const int n_tokens = c.n_tokens, n_past = c.n_past, t_enc = c.t_enc;
    const bool argmax_only = c.argmax, flash = c.flash;
    TokensGraph out;
    if (ctx == nullptr || t_enc <= 0 || n_tokens <= 0 || n_past < 0 || !fits_cache(v, kv)) {
        log_msg(HARKWELL_LOG_ERROR, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", v.label,
                static_cast<void *>(ctx), n_tokens, t_enc);
        return out;
    }
    const int64_t n_kv = static_cast<int64_t>(n_past) + n_tokens;
    // The rows needed are the past ones plus the new ones. With n_ctx 512, one token at n_past 511
    // needs 512 rows and fits, while at 512 it is refused.
    if (n_kv > kv.n_ctx) {
        log_msg(HARKWELL_LOG_ERROR, "%s decoder_kv: n_kv=%lld exceeds n_ctx=%d", v.label, static_cast<long long>(n_kv),
                kv.n_ctx);
        return out;
    }
    // Stages are collected only for the graph at position 0; later steps leave the dump fields
    // empty.
    const bool dumps = n_past == 0;
    const int64_t d = v.width;
    out.token_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.token_ids");
    out.pos_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.pos_ids");
    ggml_set_input(out.token_ids);
    ggml_set_input(out.pos_ids);
    ggml_tensor * mask = nullptr;
    // A single token may see every earlier row and itself, so it needs no mask. Several tokens at
    // once must not see those after them: 3 tokens at n_past 4 get a mask of 7 by 3, which the
    // caller fills as floats and the graph casts to half floats.
    if (n_tokens >= 2) {
        out.causal_mask = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_kv, n_tokens), "dec.causal_mask");
        ggml_set_input(out.causal_mask);
        mask = ggml_cast(ctx, out.causal_mask, GGML_TYPE_F16);
    }
    ggml_tensor * x = named(ggml_get_rows(ctx, v.token_embd, out.token_ids), "dec.token_emb");
    if (dumps) {
        mark(x);
        out.dump_token_emb = x;
    }
    // Scaling by 1 keeps the values but makes a separate tensor, so each of the two stages has its
    // own name and dump.
    x = named(ggml_scale(ctx, x, 1.0f), "dec.embed_sum");
    if (dumps) {
        mark(x);
        out.dump_embed_sum = x;
    }
    char message[128];
    std::snprintf(message, sizeof message, "%s decoder_kv: ggml_new_graph_custom failed", v.label);
    // The graph has to exist before the layers are built, because they receive it through their
    // arguments.
    ggml_cgraph * g = graph::new_graph(ctx, 8192, message);
    if (g == nullptr) return out;
    const rope_decoder::Heads h = heads_of(v, flash);
    // Neither kv_idx nor cross_mask is set here: n_past fixes the rows at build time, and a lone
    // utterance has no padded frames to hide.
    rope_decoder::LayerArgs a;
    a.graph = g;
    a.pos = out.pos_ids;
    a.n_past = n_past;
    a.n_kv = n_kv;
    a.self_mask = mask;
    a.ffn_dim = v.ffn_dim;
    x = ggml_reshape_3d(ctx, x, d, n_tokens, 1);
    const int n_layers = static_cast<int>(v.layers->size());
    char name[64];
    for (int l = 0; l < n_layers; ++l) {
        x = rope_decoder::layer(ctx, x, (*v.layers)[static_cast<size_t>(l)], kv, l, h, a);
        // Without a filter every block is named in every graph; with one, only the chosen blocks
        // are named, and only at position 0. The test for null comes first, so the filter is
        // called only when there is one.
        const bool every = v.dumped_block == nullptr, selected = every || v.dumped_block(l, n_layers);
        if (every || (dumps && selected)) {
            std::snprintf(name, sizeof name, "dec.block.%d.out", l);
            x = named(x, name);
        }
        if (!dumps) continue;
        if (selected) mark(x);
        // Unselected blocks are added too, though not marked, so that an entry's index stays its
        // layer number for whoever dumps the list.
        out.dump_blocks.push_back(x);
    }
    ggml_tensor * y = named(layer_norm(ctx, ggml_reshape_2d(ctx, x, d, n_tokens), v.final_norm_w),
                            "dec.out_before_head");
    ggml_tensor * logits = named(linear(ctx, v.head_w, y), "dec.logits_raw");  // [V, n_tokens]
    if (dumps) {
        mark(y);
        mark(logits);
        out.dump_out_before_head = y;
        out.dump_logits_raw = logits;
    }
    if (argmax_only) {
        out.output = logits;
        // The argmax alone would let the allocator reuse the logits' memory; as an output they can
        // still be read after the compute, as the dump of a later step does.
        ggml_set_output(logits);
        out.argmax = encdec::last_row_argmax(ctx, logits, n_tokens);
        ggml_build_forward_expand(g, out.argmax);
    } else {
        // Here no argmax node is made, and the caller has to pick the token from these rows.
        out.output = named(ggml_log(ctx, ggml_soft_max(ctx, logits)), "dec.logits");
        ggml_set_output(out.output);
        if (dumps) {
            mark(out.output);
            out.dump_logits = out.output;
        }
        ggml_build_forward_expand(g, out.output);
    }
    out.graph = g;
    return out;
}

// Runs every layer and the head for one token per lane. `a` is taken by value, so setting ffn_dim
// leaves the caller's copy alone. The lanes become the rows of a [width, lanes] matrix, and the
// argmax over each row gives one token id per lane.
ggml_tensor * step_argmax(ggml_context * ctx, const DecoderView & v, const encdec::KvCache & kv, ggml_tensor * x,
                          rope_decoder::LayerArgs a, int64_t lanes, bool flash) {
    const rope_decoder::Heads h = heads_of(v, flash);
    a.ffn_dim = v.ffn_dim;
    for (size_t l = 0; l < v.layers->size(); ++l)
        x = rope_decoder::layer(ctx, x, (*v.layers)[l], kv, static_cast<int>(l), h, a);
    ggml_tensor * y = layer_norm(ctx, ggml_reshape_2d(ctx, x, v.width, lanes), v.final_norm_w);
    ggml_tensor * argmax = named(ggml_argmax(ctx, linear(ctx, v.head_w, y)), "step.argmax");
    ggml_set_output(argmax);
    return argmax;
}

// One graph that moves every lane on by one token. Token, position, cache row and masks are all
// inputs, so nothing in the graph is tied to a step number and it can serve successive steps while
// they fit in max_n_kv rows.
StepBatchedGraph build_step_batched(ggml_context * ctx, const DecoderView & v, encdec::KvCache & kv,
                                    const encdec::LaneStep & s) {
    const int max_n_kv = s.max_n_kv, t_enc_max = s.t_enc_max, n_batch = s.n_batch;
    const bool flash = s.flash;
    StepBatchedGraph out;
    out.max_n_kv = max_n_kv;
    out.n_batch = n_batch;
    // The lane count must match the cache exactly, while the self and cross widths may be smaller
    // than the cache's. A mismatch returns a null graph without a message.
    if (ctx == nullptr || n_batch <= 0 || max_n_kv < 1 || t_enc_max < 1 || !fits_cache(v, kv) ||
        max_n_kv > kv.n_ctx || t_enc_max > kv.n_enc_padded || (n_batch > 1 ? n_batch : 1) != kv.n_batch)
        return out;
    if (!flash) {
        log_msg(HARKWELL_LOG_ERROR, "%s step(batched): requires flash path", v.label);
        return out;
    }
    out.token_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_batch), "step.token_ids");
    out.pos_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_batch), "step.pos_ids");
    // Each lane has its own row index for its new key and value, so the lanes need not share a
    // position.
    out.kv_idx = named(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n_batch), "step.kv_idx");
    // The self window spans max_n_kv rows whether or not they are filled, so whoever writes this
    // mask must hide the rows a lane has not reached. With a window of 64 and 8 lanes it is 64 by
    // 1 by 1 by 8.
    out.self_mask = named(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, n_batch), "step.self_mask");
    out.cross_mask = named(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, t_enc_max, 1, 1, n_batch), "step.cross_mask");
    for (ggml_tensor * t : {out.token_ids, out.pos_ids, out.kv_idx, out.self_mask, out.cross_mask}) ggml_set_input(t);
    ggml_cgraph * g = graph::new_graph(ctx, 16384, nullptr);
    if (g == nullptr) return out;
    rope_decoder::LayerArgs a;
    a.graph = g;
    a.pos = out.pos_ids;
    a.kv_idx = out.kv_idx;
    a.n_kv = max_n_kv;
    a.self_mask = out.self_mask;
    a.cross_mask = out.cross_mask;
    // The lookup gives [width, n_batch]; the reshape puts a token dimension of 1 in between, so
    // that the lanes are not taken for a sequence of tokens.
    ggml_tensor * x = ggml_reshape_3d(ctx, ggml_get_rows(ctx, v.token_embd, out.token_ids), v.width, 1, n_batch);
    out.argmax = step_argmax(ctx, v, kv, x, a, n_batch, true);
    ggml_build_forward_expand(g, out.argmax);
    out.graph = g;
    return out;
}

// Binds the tensors outside the layers first and goes on to the layers only if those hold. The
// layers are bound from `ctx` rather than through the binder, so they have a result of their own
// to check.
harkwell_status bind_decoder(core::Binder & bind, ggml_context * ctx, const char * family, const DecoderHParams & hp,
                             ggml_tensor *& token_embd, ggml_tensor *& final_norm_w, ggml_tensor ** head,
                             std::vector<rope_decoder::LayerView> & layers) {
    const std::vector<ggml_type> & kF32 = core::f32_types();
    const auto & M = core::matrix_types();
    const int64_t d = hp.d_model, V = hp.vocab_size;
    token_embd = bind.req("dec.token_embd.weight", M, {d, V});
    final_norm_w = bind.req("dec.final_norm.weight", kF32, {d});
    // A null `head` means the caller wants no separate output matrix, and then the tensor is not
    // required to be in the model.
    if (head != nullptr) *head = bind.req("dec.lm_head.weight", M, {d, V});
    if (!bind.ok()) return HARKWELL_ERR_GGUF_LOAD;
    if (!rope_decoder::bind_layers(ctx, family, hp.n_layers, d, hp.ffn_dim, layers)) return HARKWELL_ERR_GGUF_LOAD;
    return HARKWELL_OK;
}

}  // namespace harkwell::rope_stack
