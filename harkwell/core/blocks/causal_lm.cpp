// Causal-LM decoder layer, K/V cache and gate/up packing.
#include "core/blocks/causal_lm.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/backend.h"
#include "core/env.h"
#include "core/graph_util.h"
#include "core/log.h"
#include "core/step/step_layer.h"
#include "core/blocks/transformer.h"

namespace harkwell::causal_lm {

using graph::linear;

// Drops the tensors' memory, their context and the step states, so graphs built on this cache must
// not run afterwards. The pointers end null, which makes a second call do nothing more. The worker
// pool is kept, and a cache that is initialised again goes on using it.
void KvCache::free() {
    if (buf != nullptr) {
        safe_buffer_free(buf);
    }
    if (ctx != nullptr) {
        ggml_free(ctx);
    }
    k = v = nullptr;
    ctx = nullptr;
    buf = nullptr;
    head = used = 0;
    step_states.reset();
    head_state.reset();
    n_layers = 0;
}

// The packed tensors live in this context and buffer, so each ffn_gate_up pointer that
// pack_gate_up() handed out dangles after this call.
void PackedGateUpHandles::free() {
    if (buf != nullptr) {
        safe_buffer_free(buf);
    }
    if (ctx != nullptr) {
        ggml_free(ctx);
    }
    ctx = nullptr;
    buf = nullptr;
}

namespace {

// Makes one flat K tensor and one flat V tensor that hold all layers and sequences; slab_offset()
// finds the parts. An unsupported type is refused before the old contents are freed, so the cache
// is then unchanged. A failure after that leaves it empty.
bool init_cache(KvCache & cache, ggml_backend_t backend, int n_ctx, int n_kv_heads, int head_dim, int n_layers,
                int n_seq, int type, const char * label, const char * k_name, const char * v_name) {
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_msg(HARKWELL_LOG_ERROR, "causal_lm %s: unsupported kv_type=%d", label, type);
        return false;
    }
    cache.free();
    // Room for the two tensor headers only; the data goes into the backend buffer allocated below.
    cache.ctx = graph::new_context(2 * ggml_tensor_overhead() + 256);
    if (cache.ctx == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "causal_lm %s: ggml_init failed", label);
        return false;
    }
    // Widened before the first multiply: 32768 rows of 8 heads of 128 over 64 layers are 2^31
    // elements, one more than an int holds.
    const int64_t n = static_cast<int64_t>(n_ctx) * n_kv_heads * head_dim * n_layers * n_seq;
    cache.k = ggml_new_tensor_1d(cache.ctx, static_cast<ggml_type>(type), n);
    cache.v = ggml_new_tensor_1d(cache.ctx, static_cast<ggml_type>(type), n);
    ggml_set_name(cache.k, k_name);
    ggml_set_name(cache.v, v_name);
    // A null backend takes the same path as a failed allocation: log, free, return false.
    cache.buf = backend != nullptr ? ggml_backend_alloc_ctx_tensors(cache.ctx, backend) : nullptr;
    if (cache.buf == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "causal_lm %s: buffer alloc failed", label);
        cache.free();
        return false;
    }
    // Rows that no graph has written yet read as zeros instead of leftover memory.
    ggml_backend_buffer_clear(cache.buf, 0);
    cache.n_ctx = n_ctx;
    cache.head = cache.used = 0;
    cache.n_seq = n_seq;
    cache.n_layers = n_layers;
    // One state per layer, which the one-token step nodes of that layer use. They belong to the
    // cache because they must outlive the building of the graph.
    cache.step_states = std::make_unique<step_layer::State[]>(static_cast<size_t>(n_layers));
    cache.head_state = std::make_unique<step_linear::State>();
    return true;
}

}  // namespace

bool kv_init(KvCache & cache, ggml_backend_t backend, int n_ctx, int n_kv_heads, int head_dim, int n_layers, int type) {
    return init_cache(cache, backend, n_ctx, n_kv_heads, head_dim, n_layers, 1, type, "kv_init", "kv_self_k",
                      "kv_self_v");
}

bool kv_init_batched(KvCache & cache, ggml_backend_t backend, int n_ctx, int n_kv_heads, int head_dim, int n_layers,
                     int n_batch, int type) {
    // A batch of one is an ordinary cache, with the unbatched tensor names and n_seq = 1.
    if (n_batch <= 1) {
        return kv_init(cache, backend, n_ctx, n_kv_heads, head_dim, n_layers, type);
    }
    return init_cache(cache, backend, n_ctx, n_kv_heads, head_dim, n_layers, n_batch, type, "kv_init_batched",
                      "kv_self_k_batched", "kv_self_v_batched");
}

// Rounds the wanted rows up so that nearby lengths share a size: powers of two from 1024 up to
// 4096, then multiples of 4096. 1500 gives 2048, 4096 stays, and 5000 gives 8192. The cap comes
// last, so the result is smaller than need when max is; a max of zero or less gives 0.
int pick_kv_cache_context(int need, int max) {
    if (max <= 0) {
        return 0;
    }
    int64_t c = 1024;
    if (need <= 4096) {
        while (c < need) {
            c *= 2;
        }
    } else {
        // Computed in 64 bits, so adding 4095 to a need close to the int limit does not overflow.
        c = (static_cast<int64_t>(need) + 4095) / 4096 * 4096;
    }
    return static_cast<int>(c < max ? c : max);
}

// Reads the environment on each call. An unset variable gives the default silently, an unusable
// one gives it with a warning.
int prefill_chunk_size() {
    constexpr int kDefault = 2048;
    constexpr int kMax = 32768;
    const char * text = env::str("HARKWELL_PREFILL_CHUNK");
    if (text == nullptr) {
        return kDefault;
    }
    // strtol reports overflow through errno but does not clear it on success, so a value left by
    // an earlier call would look like a failure.
    errno = 0;
    char * end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end != text && errno == 0 && value >= 1 && value <= kMax) {
        return static_cast<int>(value);
    }
    log_msg(HARKWELL_LOG_WARN, "HARKWELL_PREFILL_CHUNK=%s out of range (1..%d) — using %d", text, kMax, kDefault);
    return kDefault;
}

// Writes T_chunk rows of max_n_kv entries, one row per new token. With n_past = 4 and T_chunk = 2,
// the first row opens keys 0..4 and the second 0..5; the rest are -inf. Bad geometry is only
// logged and leaves the buffer as it was, so the caller gets no other sign of it.
void fill_prefill_chunk_mask(ggml_fp16_t * out, int max_n_kv, int T_chunk, int n_past) {
    if (out == nullptr || T_chunk < 1 || max_n_kv < 1 || n_past < 0 || n_past + T_chunk > max_n_kv) {
        log_msg(HARKWELL_LOG_ERROR, "causal_lm prefill mask: bad geometry (max_n_kv=%d T_chunk=%d n_past=%d)", max_n_kv,
                T_chunk, n_past);
        return;
    }
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    const ggml_fp16_t hidden = ggml_fp32_to_fp16(-INFINITY);
    for (int i = 0; i < T_chunk; ++i) {
        ggml_fp16_t * row = out + static_cast<size_t>(i) * max_n_kv;
        for (int j = 0; j < max_n_kv; ++j) {
            row[j] = j <= n_past + i ? open : hidden;
        }
    }
}

namespace {

// The shapes of one layer call: how many query tokens per sequence and how many sequences.
enum class Shape { Prefill, Step, PrefillBatched, StepBatched, Dense };

// Filled by the block_* functions and read by all the helpers below, which is how one
// decoder_layer() serves each kind of call. Those functions use positional brace lists, so a field
// added or moved here changes what their values mean.
struct LayerCall {
    Shape shape;
    int il;
    int T;          // query tokens per sequence
    int B;          // sequences
    int n_keys;     // cache rows attended
    int seq;        // Prefill only
    int n_seq;      // layer stride in sequences
    bool use_flash;
    bool last_only;
    ggml_tensor * mask;
    ggml_tensor * positions;
    ggml_tensor * kv_idx;  // null for Prefill (contiguous copy at row 0) and Dense (no cache)
    int first_row = 0;     // first cache row attended
};

// K's type stands for both tensors, since init_cache() creates them with the same one.
size_t row_bytes(const KvCache & cache, int64_t n) { return ggml_row_size(cache.k->type, n); }

// Byte offset of row 0 of sequence seq in layer il.
size_t slab_offset(const KvCache & cache, size_t row, int il, int n_seq, int seq) {
    // Sequences of a layer lie next to each other, and layers follow one another. With n_seq = 4,
    // layer 2 and sequence 1 are slab 2 * 4 + 1 = 9, each slab being n_ctx rows. A wrong n_seq
    // would land in another layer's rows.
    return static_cast<size_t>(cache.n_ctx) * row * (static_cast<size_t>(il) * n_seq + seq);
}

// Writes new rows [J, T, B] of one of the two caches; returns the node to expand before the attention.
ggml_tensor * write_rows(ggml_context * ctx, ggml_tensor * all, const KvCache & cache, ggml_tensor * cur,
                         const LayerCall & c, int64_t J) {
    const size_t row = row_bytes(cache, J);
    // A prefill fills rows 0..T-1 of its sequence in order, so a flat copy does and no row index
    // is needed.
    if (c.shape == Shape::Prefill) {
        ggml_tensor * dst = ggml_view_1d(ctx, all, static_cast<int64_t>(c.T) * J, slab_offset(cache, row, c.il, c.n_seq, c.seq));
        return ggml_cpy(ctx, cur, dst);
    }
    // The view spans all n_ctx rows of each of the B sequences, and kv_idx [T, B] says which row
    // each token goes to. Rows it does not name keep their contents.
    ggml_tensor * dst = ggml_view_3d(ctx, all, J, cache.n_ctx, c.B, row, cache.n_ctx * row, slab_offset(cache, row, c.il, c.n_seq, 0));
    return ggml_set_rows(ctx, dst, ggml_reshape_3d(ctx, cur, J, c.T, c.B), c.kv_idx);
}

// [head_dim, n_keys, n_kv_heads, B] view of layer il from row c.first_row (sequence c.seq for a single prefill).
ggml_tensor * layer_view(ggml_context * ctx, ggml_tensor * all, const KvCache & cache, const LayerCall & c,
                         int64_t hd, int64_t n_kv_heads) {
    const size_t row = row_bytes(cache, hd * n_kv_heads);
    const int seq = c.shape == Shape::Prefill ? c.seq : 0;
    const size_t off = slab_offset(cache, row, c.il, c.n_seq, seq) + static_cast<size_t>(c.first_row) * row;
    // The strides do the permuting: a step along keys is a whole row, a step along heads only
    // head_dim elements. With F16, head_dim 64 and 4 heads those are 512 and 128 bytes. The view
    // is therefore not contiguous.
    return ggml_view_4d(ctx, all, hd, c.n_keys, n_kv_heads, c.B, row, row_bytes(cache, hd), cache.n_ctx * row, off);
}

ggml_tensor * rms_scaled(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

ggml_tensor * rope(ggml_context * ctx, ggml_tensor * t, ggml_tensor * positions, const BlockParams & p) {
    // An extension factor of 0 switches YaRN off, so the two betas at the end (32 and 1) have no
    // effect and this is a plain rotation with base rope_theta.
    return ggml_rope_ext(ctx, t, positions, nullptr, p.head_dim, GGML_ROPE_TYPE_NEOX, p.n_ctx_orig, p.rope_theta, 1.0f,
                         0.0f, 1.0f, 32.0f, 1.0f);
}

// x + scale * branch; the multiply is skipped for the usual scale of 1.
ggml_tensor * residual(ggml_context * ctx, ggml_tensor * x, ggml_tensor * branch, float scale) {
    return ggml_add(ctx, x, scale == 1.0f ? branch : ggml_scale(ctx, branch, scale));
}

// A prefill of one token does not count: a single-sequence one brings no kv_idx for a fused node
// to write by.
bool one_token(const LayerCall & c) { return (c.shape == Shape::Step || c.shape == Shape::StepBatched) && c.T == 1; }

// A layer call with what each of its parts reads: the weights, the settings, the cache, the call and the
// softmax scale.
struct LayerRun {
    // These are references, so a LayerRun must not outlive the decoder_layer() call that makes it.
    const BlockView & w;
    const BlockParams & p;
    const KvCache & cache;
    const LayerCall & c;
    float scale;
};

// Refreshes the layer's state with this call's numbers. The caller must have checked il against
// n_layers, because the array is indexed unchecked. The layer has one such state for all graphs
// built on the cache, so they should agree on these numbers.
step_attention::State & step_state(const LayerRun & r) {
    step_attention::State & state = r.cache.step_states[static_cast<size_t>(r.c.il)].attention;
    state.scale = r.scale;
    state.rms_eps = r.p.rms_eps;
    state.rope_base = r.p.rope_theta;
    return state;
}

// A one-token step over the cache from row 0 as one node: the per-head norms, rotations, cache writes and the
// attention (six nodes, six worker barriers, otherwise). Null when the step does not fit it.
ggml_tensor * fused_step(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, const LayerRun & r) {
    const BlockView & w = r.w;
    const BlockParams & p = r.p;
    const KvCache & cache = r.cache;
    const LayerCall & c = r.c;
    // The il test comes before step_state() indexes the state array. Null here sends the caller on
    // to attention().
    if (!c.use_flash || !one_token(c) || c.first_row != 0 || c.il >= cache.n_layers) return nullptr;
    step_attention::NewToken t;
    t.q = q;
    t.k = k;
    t.v = v;
    t.q_norm = w.q_norm;
    t.k_norm = w.k_norm;
    t.positions = c.positions;
    t.kv_idx = c.kv_idx;
    // Views over the rows the step attends, including the one the node itself writes. If the check
    // below fails they are left unused in the context and cost only their headers.
    ggml_tensor * kview = layer_view(ctx, cache.k, cache, c, p.head_dim, p.n_kv_heads);
    ggml_tensor * vview = layer_view(ctx, cache.v, cache, c, p.head_dim, p.n_kv_heads);
    if (!step_attention::fits_new(t, kview, vview, c.mask)) return nullptr;
    return step_attention::attend_new(ctx, t, kview, vview, c.mask, step_state(r));
}

// The attention of every other call: norms and rotations as nodes, cache rows written before they are read.
ggml_tensor * attention(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                        const LayerRun & r) {
    const BlockView & w = r.w;
    const BlockParams & p = r.p;
    const KvCache & cache = r.cache;
    const LayerCall & c = r.c;
    const float scale = r.scale;
    const int64_t hd = p.head_dim, nh = p.n_heads, nkv = p.n_kv_heads, T = c.T, B = c.B;
    // q is still [head_dim, heads, ...] here, so the norm runs over each head by itself.
    if (w.q_norm != nullptr) {
        q = rms_scaled(ctx, q, w.q_norm, p.rms_eps);
    }
    if (w.k_norm != nullptr) {
        k = rms_scaled(ctx, k, w.k_norm, p.rms_eps);
    }
    // Batched steps hold one token per sequence: rope sees them as B tokens with their own positions.
    const bool step_batched = c.shape == Shape::StepBatched;
    // ggml's rope wants one position per entry of the third dimension. The reshape puts the B
    // sequences there, where each gets its own position, instead of the single token.
    if (step_batched) {
        q = ggml_reshape_3d(ctx, q, hd, nh, B);
        k = ggml_reshape_3d(ctx, k, hd, nkv, B);
    }
    q = ggml_format_name(rope(ctx, q, c.positions, p), "dec%d.q_rope", c.il);
    k = ggml_format_name(rope(ctx, k, c.positions, p), "dec%d.k_rope", c.il);

    ggml_tensor * kview = nullptr;
    ggml_tensor * vview = nullptr;
    if (c.shape == Shape::Dense) {
        // No cache: the keys are this call's own tokens, [hd, T, nkv].
        kview = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, k, hd, nkv, T, 1), 0, 2, 1, 3));
        // Swaps the head and token axes, then copies, because the permuted view is not contiguous.
        // The cached path gets the same axis order from the strides of layer_view().
        vview = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, v, hd, nkv, T, 1), 0, 2, 1, 3));
    } else {
        // Store first: the attention below reads the rows this graph writes.
        const int64_t J = nkv * hd;
        // The views below hang on the cache tensors and not on these write nodes, so ggml sees no
        // dependency between them. Only expanding the writes into gf first makes them run ahead of
        // the attention; without that it would read stale rows.
        ggml_build_forward_expand(gf, write_rows(ctx, cache.k, cache, k, c, J));
        ggml_build_forward_expand(gf, write_rows(ctx, cache.v, cache, v, c, J));
        kview = layer_view(ctx, cache.k, cache, c, hd, nkv);
        vview = layer_view(ctx, cache.v, cache, c, hd, nkv);
    }
    // [hd, T, nh, B]; one token per sequence is already in that order, and a copy would be one more node
    // (one more barrier of the workers) per layer of a decode step.
    ggml_tensor * qh = T == 1 ? ggml_reshape_4d(ctx, q, hd, 1, nh, B)
                              : ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, q, hd, nh, T, B), 0, 2, 1, 3));
    // The one-token kernel gets the first try, then ggml's flash attention. The explicit path is
    // for callers that turned flash off.
    if (c.use_flash && one_token(c) && c.il < cache.n_layers && step_attention::fits(qh, kview, vview, c.mask)) {
        return step_attention::attend(ctx, qh, kview, vview, c.mask, step_state(r));
    }
    if (c.use_flash) {
        return ggml_flash_attn_ext(ctx, qh, kview, vview, c.mask, scale, 0.0f, 0.0f);  // [hd, nh, T, B]
    }
    transformer::AttnOpts explicit_path;
    explicit_path.scale = scale;
    // The result's shape differs from the flash path's, but the elements lie in the same order, so
    // the callers' reshape takes either.
    return transformer::attend(ctx, qh, kview, vview, c.mask, explicit_path);  // [hd * nh, T, B]
}

// A single sequence's one-token step as one node (step_layer), or in five (step_linear) when the attention does
// not fit that node or the cache asks for them: null when its weights or shapes fit neither.
ggml_tensor * step_layer(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const LayerRun & r) {
    namespace sl = step_linear;
    const BlockView & w = r.w;
    const BlockParams & p = r.p;
    const KvCache & cache = r.cache;
    const LayerCall & c = r.c;
    // These tests guard the state lookup below, and they turn away calls with no cache, with
    // several tokens or with several sequences.
    if (c.shape != Shape::Step || c.T != 1 || c.B != 1 || c.il >= cache.n_layers) return nullptr;
    step_layer::State & layer_state = cache.step_states[static_cast<size_t>(c.il)];
    layer_state.node = nullptr;  // until this graph's one-node layer sets it: a later layer chains only to that
    layer_state.pool = cache.pool.get();
    // Four states, one for each product node: 0 for q, k and v together, 1 for the attention
    // output, 2 for gate and up, 3 for down. Two nodes of a layer must not share one.
    step_linear::State * states = layer_state.products;
    const int64_t hd = p.head_dim, nq = p.n_heads * hd, nkv = p.n_kv_heads * hd;
    // One node normalises x once and multiplies it by all three matrices; the result holds q, then
    // k, then v.
    sl::Spec qkv;
    qkv.x = x;
    qkv.norm = w.attn_norm;
    qkv.rms_eps = p.rms_eps;
    qkv.w[0] = w.wq, qkv.w[1] = w.wk, qkv.w[2] = w.wv;
    qkv.b[0] = w.bq, qkv.b[1] = w.bk, qkv.b[2] = w.bv;
    sl::Spec out;  // inputs and residuals of the later nodes are set as they are built
    out.w[0] = w.wo;
    out.b[0] = w.bo;
    out.after = sl::After::Residual;
    out.residual = x;
    out.residual_scale = p.residual_scale;
    sl::Spec gated;
    gated.norm = w.ffn_norm;
    gated.norm_scale = w.ffn_norm_scale;
    gated.rms_eps = p.rms_eps;
    gated.w[0] = w.ffn_gate_up;
    gated.after = sl::After::SwiGlu;
    sl::Spec down;
    down.w[0] = w.ffn_down;
    down.b[0] = w.b_down;
    down.after = sl::After::Residual;
    down.residual_scale = p.residual_scale;
    // Widths are compared as well, because the code below cuts the joined result by nq and nkv.
    // The gate/up matrix must give twice what the down matrix takes: 8192 rows for an intermediate
    // size of 4096. By now the layer's node is already null, so a refusal here also stops the next
    // layer from chaining to an old one.
    if (c.last_only || w.wk == nullptr || w.wv == nullptr || !sl::fits(qkv) || !sl::fits(out) || !sl::fits(gated) || !sl::fits(down) ||
        w.wq->ne[1] != nq || w.wk->ne[1] != nkv || w.wv->ne[1] != nkv || w.wo->ne[0] != nq ||
        w.ffn_down->ne[0] * 2 != w.ffn_gate_up->ne[1])
        return nullptr;

    // The cache has to ask for one-node layers, and the window must start at row 0. Otherwise, or
    // when fits() refuses, the code falls through to the separate nodes.
    if (cache.one_node_layers && c.use_flash && c.first_row == 0) {
        step_layer::Layer l;
        l.qkv = qkv;
        l.out = out;
        // The layer gets x through chain() or apply() instead, and the input and residual of the
        // later products are values inside the node, not graph tensors.
        l.out.residual = nullptr;
        l.gated = gated;
        l.down = down;
        l.q_norm = w.q_norm;
        l.k_norm = w.k_norm;
        l.k = layer_view(ctx, cache.k, cache, c, hd, p.n_kv_heads);
        l.v = layer_view(ctx, cache.v, cache, c, hd, p.n_kv_heads);
        l.mask = c.mask;
        l.positions = c.positions;
        l.kv_idx = c.kv_idx;
        l.n_heads = p.n_heads;
        l.n_kv_heads = p.n_kv_heads;
        l.head_dim = p.head_dim;
        l.scale = r.scale;
        l.rope_base = p.rope_theta;
        if (step_layer::fits(l)) {
            // The step's layers one after another in one node, when this one follows the last straight on.
            ggml_tensor * y = c.il > 0 ? step_layer::chain(ctx, x, l, layer_state, cache.step_states[c.il - 1]) : nullptr;
            if (y == nullptr) {
                // Layer 0 starts a node of its own, as does a layer whose predecessor left nothing
                // to chain to.
                y = step_layer::apply(ctx, x, l, layer_state);  // [hidden]
                // What comes back is a view, so the layer's name goes on the node behind it and
                // the output name on the view.
                ggml_format_name(y->view_src, "dec%d.layer", c.il);
            }
            return ggml_format_name(y, "dec%d.out", c.il);
        }
    }
    ggml_tensor * all = ggml_format_name(sl::apply(ctx, qkv, states[0]), "dec%d.qkv", c.il);
    // Cuts one part out of the joined vector; offsets are in floats because the product's result
    // is F32. With 32 query heads, 8 key heads and head_dim 64, q starts at 0, k at 2048 and v at
    // 2560.
    const auto part = [&](int64_t n, int64_t from, int64_t heads) {
        return ggml_reshape_4d(ctx, ggml_view_1d(ctx, all, n, from * sizeof(float)), hd, heads, 1, 1);
    };
    ggml_tensor * q = part(nq, 0, p.n_heads);
    ggml_tensor * k = part(nkv, nq, p.n_kv_heads);
    ggml_tensor * v = part(nkv, nq + nkv, p.n_kv_heads);
    ggml_tensor * att = fused_step(ctx, q, k, v, r);
    if (att == nullptr) att = attention(ctx, gf, q, k, v, r);
    // The attention comes in one of several shapes and may be a view. A reshape needs contiguous
    // data, and the next product wants a flat vector of nq.
    out.x = ggml_reshape_1d(ctx, graph::contiguous(ctx, att), nq);
    ggml_tensor * h = ggml_format_name(sl::apply(ctx, out, states[1]), "dec%d.attn_residual", c.il);
    gated.x = h;
    down.x = ggml_format_name(sl::apply(ctx, gated, states[2]), "dec%d.ffn_gated", c.il);
    // The second residual starts from the attention's output h, not from the layer's input x.
    down.residual = h;
    return ggml_format_name(sl::apply(ctx, down, states[3]), "dec%d.out", c.il);  // [hidden, 1]
}

// The body shared by all the block_* functions. It tries the most fused form first: the whole
// layer, then the attention with its cache writes, then separate nodes. Each attempt returns null
// when it does not apply, so adding a case to one needs no change in the others.
ggml_tensor * decoder_layer(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const BlockView & w,
                            const BlockParams & p, const KvCache & cache, const LayerCall & c) {
    // Zero means unset and gives the usual 1 / sqrt(head_dim), which is 0.125 for a head_dim of
    // 64.
    const float scale = p.attn_scale != 0.0f ? p.attn_scale : 1.0f / std::sqrt(static_cast<float>(p.head_dim));
    const LayerRun r{w, p, cache, c, scale};
    if (ggml_tensor * y = step_layer(ctx, gf, x, r)) return y;
    const int64_t hidden = x->ne[0], hd = p.head_dim, nh = p.n_heads, nkv = p.n_kv_heads;
    const int64_t T = c.T, B = c.B;

    ggml_tensor * a = rms_scaled(ctx, x, w.attn_norm, p.rms_eps);  // [hidden, T, B]
    ggml_tensor * q = ggml_reshape_4d(ctx, linear(ctx, w.wq, a, w.bq), hd, nh, T, B);
    ggml_tensor * k = ggml_reshape_4d(ctx, linear(ctx, w.wk, a, w.bk), hd, nkv, T, B);
    ggml_tensor * v = ggml_reshape_4d(ctx, linear(ctx, w.wv, a, w.bv), hd, nkv, T, B);
    ggml_tensor * att = fused_step(ctx, q, k, v, r);
    if (att == nullptr) {
        att = attention(ctx, gf, q, k, v, r);
    }
    // Joins the heads. It accepts both [head_dim, heads, T, B] and [heads * head_dim, T, B],
    // whichever path produced them.
    att = ggml_reshape_3d(ctx, att, nh * hd, T, B);
    ggml_tensor * h = ggml_format_name(residual(ctx, x, linear(ctx, w.wo, att, w.bo), p.residual_scale),
                                       "dec%d.attn_residual", c.il);
    if (c.last_only) {
        // Cut only after the attention, since all T tokens have to reach the cache. The
        // feed-forward part then runs for the last token alone: with T = 10 the view starts at row
        // 9. The view covers one sequence, and of the callers below only block_prefill() can ask
        // for it.
        h = ggml_cont(ctx, ggml_view_2d(ctx, h, hidden, 1, h->nb[1], (T - 1) * h->nb[1]));
    }

    ggml_tensor * f = rms_scaled(ctx, h, w.ffn_norm, p.rms_eps);
    if (w.ffn_norm_scale != nullptr) {
        f = ggml_mul(ctx, f, w.ffn_norm_scale);
    }
    // ggml_swiglu splits its input in halves, applies SiLU to the first and multiplies by the
    // second. So the packed matrix must hold the gate rows before the up rows, as pack_gate_up()
    // lays them out.
    ggml_tensor * g = ggml_swiglu(ctx, linear(ctx, w.ffn_gate_up, f));  // [intermediate, ...]
    return ggml_format_name(residual(ctx, h, linear(ctx, w.ffn_down, g, w.b_down), p.residual_scale), "dec%d.out",
                            c.il);
}

ggml_tensor * flat2(ggml_context * ctx, ggml_tensor * t, int64_t ne0, int64_t ne1) {
    // Returns the tensor itself when the shape already fits, which avoids another node and keeps
    // its name.
    return ggml_is_contiguous(t) && t->ne[0] == ne0 && t->ne[1] == ne1 && t->ne[2] == 1 ? t
                                                                                         : ggml_reshape_2d(ctx, t, ne0, ne1);
}

}  // namespace

// Runs T tokens of sequence in.seq from an empty start: they are written to rows 0..T-1 and attend
// exactly those rows. The layer stride is in.n_seq, which must match the cache's own. With
// last_only the result has one column instead of T.
ggml_tensor * block_prefill(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const BlockView & view,
                            const BlockParams & params, const KvCache & cache, const LayerInputs & in) {
    const LayerCall c{Shape::Prefill, in.il, in.T, 1, in.T, in.seq, in.n_seq, in.use_flash, in.last_only,
                      in.mask, in.positions, nullptr};
    ggml_tensor * y = decoder_layer(ctx, gf, x, view, params, cache, c);
    return flat2(ctx, y, y->ne[0], y->ne[1]);
}

// Output norm and head product of a one-token step as a single node. Returns null when x is not a
// single contiguous column, when the cache was not initialised, or when the weights do not fit;
// the caller then has to build the head another way. The cache has one head state, so it serves
// one head.
ggml_tensor * step_head(ggml_context * ctx, ggml_tensor * x, ggml_tensor * norm, float rms_eps, ggml_tensor * w,
                        const KvCache & cache) {
    if (cache.head_state == nullptr || x->ne[1] != 1 || ggml_nelements(x) != x->ne[0] || !ggml_is_contiguous(x))
        return nullptr;
    step_linear::Spec s;
    s.x = ggml_reshape_1d(ctx, x, x->ne[0]);
    s.norm = norm;
    s.rms_eps = rms_eps;
    s.w[0] = w;
    if (!step_linear::fits(s)) return nullptr;
    cache.head_state->pool = cache.pool.get();
    return step_linear::apply(ctx, s, *cache.head_state);  // [V]
}

void use_step_pool(KvCache & cache, int threads) {
    // One thread or fewer means no pool. A pool that already has the right size is kept, so
    // repeated calls do not restart its workers.
    if (threads <= 1) {
        cache.pool.reset();
    } else if (cache.pool == nullptr || cache.pool->threads() != threads) {
        // The old pool is destroyed here while the states still point to it until the loop below,
        // so no step may be computing on this cache during the call.
        cache.pool = std::make_unique<step_pool::Pool>(threads);
    }
    // Graphs built before keep their nodes: those go to the new workers (or, with none, run on the graph's one).
    for (int32_t il = 0; cache.step_states != nullptr && il < cache.n_layers; ++il)
        if (cache.step_states[static_cast<size_t>(il)].pool != nullptr) cache.step_states[static_cast<size_t>(il)].pool = cache.pool.get();
    if (cache.head_state != nullptr && cache.head_state->pool != nullptr) cache.head_state->pool = cache.pool.get();
}

ggml_tensor * block_step(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const BlockView & view,
                         const BlockParams & params, const KvCache & cache, const LayerInputs & in) {
    // A copy with the first row forced to 0, so whatever first_row the caller left in its inputs
    // is ignored.
    LayerInputs from_start = in;
    from_start.first_row = 0;
    return block_step_window(ctx, gf, x, view, params, cache, from_start);
}

// A step that attends rows first_row .. first_row + n_kv - 1 of a single-sequence cache. kv_idx
// names rows of the whole cache, not of the window, so a new token is seen only if its row falls
// inside.
ggml_tensor * block_step_window(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const BlockView & view,
                                const BlockParams & params, const KvCache & cache, const LayerInputs & in) {
    const int T = in.T, n_kv = in.n_kv, first_row = in.first_row;
    // The last row may touch the end: with n_ctx = 1024, row 1000 with 24 rows passes and with 25
    // gives null. The views below are not checked again against n_ctx.
    if (first_row < 0 || n_kv < 1 || first_row + n_kv > cache.n_ctx) {
        log_msg(HARKWELL_LOG_ERROR, "causal_lm block_step_window: rows %d..%d outside the cache (n_ctx=%d)", first_row,
                first_row + n_kv - 1, cache.n_ctx);
        return nullptr;
    }
    // The layer stride is one sequence, so with a cache made for several the offsets would point
    // at other slabs.
    LayerCall c{Shape::Step, in.il, T, 1, n_kv, 0, 1, in.use_flash, false, in.mask, in.positions,
                ggml_reshape_2d(ctx, in.kv_idx, T, 1)};
    c.first_row = first_row;
    ggml_tensor * y = decoder_layer(ctx, gf, x, view, params, cache, c);
    return flat2(ctx, y, y->ne[0], T);
}

ggml_tensor * block_noncausal(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const BlockView & view,
                              const BlockParams & params, const LayerInputs & in) {
    // An empty cache to bind the reference to. A Dense call neither reads nor writes cache rows,
    // so all calls can share it.
    static const KvCache kNoCache;
    // No cache and no layer index: the nodes are named as layer 0.
    const LayerCall c{Shape::Dense, 0, in.T, 1, in.T, 0, 1, in.use_flash, false, in.mask, in.positions, nullptr};
    ggml_tensor * y = decoder_layer(ctx, gf, x, view, params, kNoCache, c);
    return flat2(ctx, y, y->ne[0], in.T);
}

// Adds one token to each of B sequences. x comes in as [hidden, B] and becomes [hidden, 1, B], so
// the sequences take the batch axis and each attends its own slab. All of them see the same n_kv
// rows, and any difference in length has to come from the mask.
ggml_tensor * block_step_batched(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const BlockView & view,
                                 const BlockParams & params, const KvCache & cache, const LayerInputs & in) {
    if (!in.use_flash) {
        log_msg(HARKWELL_LOG_ERROR, "causal_lm block_step_batched: non-flash path unsupported");
        return nullptr;
    }
    const int B = in.B;
    const LayerCall c{Shape::StepBatched, in.il, 1, B, in.n_kv, 0, cache.n_seq, true, false, in.mask, in.positions,
                      ggml_reshape_2d(ctx, in.kv_idx, 1, B)};
    ggml_tensor * y = decoder_layer(ctx, gf, ggml_reshape_3d(ctx, x, x->ne[0], 1, B), view, params, cache, c);
    return ggml_reshape_2d(ctx, y, y->ne[0], B);
}

// Runs T tokens for each of B sequences against rows 0..T-1 of their slabs. The rotation sees T as
// its position axis, so one list of T positions serves all sequences. The result stays [hidden, T,
// B], unlike the flattened results of the other calls.
ggml_tensor * block_prefill_batched(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const BlockView & view,
                                    const BlockParams & params, const KvCache & cache, const LayerInputs & in) {
    if (!in.use_flash) {
        log_msg(HARKWELL_LOG_ERROR, "causal_lm block_prefill_batched: non-flash unsupported");
        return nullptr;
    }
    const LayerCall c{Shape::PrefillBatched, in.il, in.T, in.B, in.T, 0, cache.n_seq, true, false, in.mask,
                      in.positions, ggml_reshape_2d(ctx, in.kv_idx, in.T, in.B)};
    return decoder_layer(ctx, gf, x, view, params, cache, c);
}

namespace {

ggml_tensor * side_tensor(const KvCache & cache, CacheSide side) { return side == CacheSide::K ? cache.k : cache.v; }

}  // namespace

// A view [head_dim, n_rows, n_kv_heads] of one layer and sequence, for graphs that build their own
// attention. Nothing is copied, so later writes to those rows show through it. Bad geometry is
// logged and returns null.
ggml_tensor * cache_view(ggml_context * ctx, const KvCache & cache, CacheSide side, const CacheRows & rows) {
    const int il = rows.il, seq = rows.seq, first_row = rows.first_row, n_rows = rows.n_rows;
    const int head_dim = rows.head_dim, n_kv_heads = rows.n_kv_heads;
    ggml_tensor * all = side_tensor(cache, side);
    const int64_t J = static_cast<int64_t>(head_dim) * n_kv_heads;
    // The layer count comes from the tensor's size and the caller's head sizes, so the bounds
    // check follows the real allocation. An empty cache or a zero size gives 0 layers instead of a
    // division by zero, and then no il passes.
    const int64_t layers = all == nullptr || J <= 0 || cache.n_ctx <= 0 || cache.n_seq <= 0
                               ? 0
                               : ggml_nelements(all) / (J * cache.n_ctx * cache.n_seq);
    if (all == nullptr || head_dim < 1 || n_kv_heads < 1 || il < 0 || il >= layers || seq < 0 || seq >= cache.n_seq ||
        first_row < 0 || n_rows < 1 || first_row + n_rows > cache.n_ctx) {
        log_msg(HARKWELL_LOG_ERROR, "causal_lm cache_view: bad geometry (layer=%d seq=%d rows=%d+%d n_ctx=%d)", il, seq,
                first_row, n_rows, cache.n_ctx);
        return nullptr;
    }
    const size_t row = ggml_row_size(all->type, J);
    const size_t off = slab_offset(cache, row, il, cache.n_seq, seq) + static_cast<size_t>(first_row) * row;
    return ggml_view_3d(ctx, all, head_dim, n_rows, n_kv_heads, row, ggml_row_size(all->type, head_dim), off);
}

// Writes cur [J, tokens, sequences] to the rows named by kv_idx [tokens, sequences], for all of
// the cache's sequences at once. The caller must expand the returned node into the graph ahead of
// anything that reads those rows through cache_view(), because such a view does not depend on the
// write.
ggml_tensor * cache_write(ggml_context * ctx, const KvCache & cache, CacheSide side, int il, ggml_tensor * cur,
                          ggml_tensor * kv_idx) {
    ggml_tensor * all = side_tensor(cache, side);
    // A null cur gives J = 0 and so no layers, which lets the check below report it.
    const int64_t J = cur != nullptr ? cur->ne[0] : 0;
    const int64_t layers = all == nullptr || J <= 0 || cache.n_ctx <= 0 || cache.n_seq <= 0
                               ? 0
                               : ggml_nelements(all) / (J * cache.n_ctx * cache.n_seq);
    if (all == nullptr || cur == nullptr || kv_idx == nullptr || il < 0 || il >= layers ||
        cur->ne[2] != cache.n_seq || kv_idx->ne[0] != cur->ne[1] || kv_idx->ne[1] != cur->ne[2]) {
        log_msg(HARKWELL_LOG_ERROR, "causal_lm cache_write: bad geometry (layer=%d)", il);
        return nullptr;
    }
    const size_t row = ggml_row_size(all->type, J);
    ggml_tensor * dst = ggml_view_3d(ctx, all, J, cache.n_ctx, cache.n_seq, row, cache.n_ctx * row,
                                     slab_offset(cache, row, il, cache.n_seq, 0));
    return ggml_set_rows(ctx, dst, cur, kv_idx);
}

// Joins each layer's gate and up matrices into one tensor, so a single product yields both halves
// for ggml_swiglu. The sources are only read. A failure part way leaves the context, and perhaps
// the buffer, in handles and some out pointers already set, so the caller has to free handles and
// drop those pointers.
bool pack_gate_up(ggml_backend_t backend, int hidden, int intermediate, const std::vector<GateUpEntry> & entries,
                  PackedGateUpHandles & handles, const char * name) {
    if (hidden <= 0 || intermediate <= 0 || backend == nullptr || entries.empty()) {
        log_msg(HARKWELL_LOG_ERROR, "%s: pack_gate_up invalid args (hidden=%d intermediate=%d n=%zu)", name, hidden,
                intermediate, entries.size());
        return false;
    }
    // Handles that already hold a pack would lose it (and its buffer) to this one.
    if (handles.ctx != nullptr || handles.buf != nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "%s: pack_gate_up handles already hold a pack", name);
        return false;
    }
    handles.ctx = graph::new_context(entries.size() * ggml_tensor_overhead() + 1024);
    if (handles.ctx == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "%s: pack_gate_up ggml_init failed", name);
        return false;
    }
    std::vector<ggml_tensor *> packed(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const GateUpEntry & e = entries[i];
        if (e.gate == nullptr || e.up == nullptr || e.out == nullptr) {
            log_msg(HARKWELL_LOG_ERROR, "%s: pack_gate_up entry %zu has null member", name, i);
            return false;
        }
        // The joined tensor has a single type and the bytes are copied unconverted, so both halves
        // must share it.
        if (e.gate->type != e.up->type) {
            log_msg(HARKWELL_LOG_ERROR, "%s: pack_gate_up entry %zu gate/up type mismatch (%d vs %d)", name, i,
                    static_cast<int>(e.gate->type), static_cast<int>(e.up->type));
            return false;
        }
        // Rows 0 .. intermediate-1 will hold the gate and the rest the up matrix.
        packed[i] = ggml_new_tensor_2d(handles.ctx, e.gate->type, hidden, 2 * static_cast<int64_t>(intermediate));
        if (packed[i] == nullptr) {
            log_msg(HARKWELL_LOG_ERROR, "%s: pack_gate_up new_tensor_2d failed at %zu", name, i);
            return false;
        }
        *e.out = packed[i];
    }
    // Comes after the loop because one buffer is sized for all the tensors the context holds at
    // this moment.
    handles.buf = ggml_backend_alloc_ctx_tensors(handles.ctx, backend);
    if (handles.buf == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "%s: pack_gate_up backend buffer alloc failed", name);
        return false;
    }
    ggml_backend_buffer_set_usage(handles.buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // Copying through host memory lets the sources lie on a different backend from the pack. The
    // vector is reused and grows to the largest single matrix.
    std::vector<uint8_t> staging;
    for (size_t i = 0; i < entries.size(); ++i) {
        const size_t ng = ggml_nbytes(entries[i].gate), nu = ggml_nbytes(entries[i].up), np = ggml_nbytes(packed[i]);
        // The sources' dimensions are not compared with hidden and intermediate, so this catches a
        // mismatch before bytes are written past a tensor. For F32 with 8 by 32, 1024 + 1024 must
        // equal 2048.
        if (ng + nu != np) {
            log_msg(HARKWELL_LOG_ERROR, "%s: pack_gate_up size mismatch (%zu vs %zu + %zu)", name, np, ng, nu);
            return false;
        }
        if (staging.size() < (ng > nu ? ng : nu)) {
            staging.resize(ng > nu ? ng : nu);
        }
        ggml_backend_tensor_get(entries[i].gate, staging.data(), 0, ng);
        ggml_backend_tensor_set(packed[i], staging.data(), 0, ng);
        ggml_backend_tensor_get(entries[i].up, staging.data(), 0, nu);
        // The up matrix starts right where the gate's bytes end.
        ggml_backend_tensor_set(packed[i], staging.data(), ng, nu);
    }
    return true;
}

// Copies each layer's view and points its ffn_gate_up at the packed matrix. On failure handles and
// views both end empty, so no view is left pointing into a freed pack. No layers at all counts as
// a failure, because pack_gate_up() refuses an empty list.
bool pack_decoder_views(ggml_backend_t backend, int hidden, int intermediate, std::vector<LayerToPack> layers,
                        PackedGateUpHandles & handles, std::vector<BlockView> & views, const char * name) {
    views.clear();
    views.reserve(layers.size());
    for (const LayerToPack & l : layers) views.push_back(l.view);
    std::vector<GateUpEntry> entries;
    entries.reserve(layers.size());
    // Takes addresses inside views, so the vector must already have its final size here and must
    // not grow before the pack is done.
    for (size_t i = 0; i < layers.size(); ++i) entries.push_back({layers[i].gate, layers[i].up, &views[i].ffn_gate_up});
    if (pack_gate_up(backend, hidden, intermediate, entries, handles, name)) return true;
    handles.free();
    views.clear();
    return false;
}

// The same for layers given as separate gate and up weights. Fields of the view not named below,
// such as the biases, keep their defaults.
bool pack_decoder_views(ggml_backend_t backend, int hidden, int intermediate, const std::vector<GatedBlock> & blocks,
                        PackedGateUpHandles & handles, std::vector<BlockView> & views, const char * name) {
    std::vector<LayerToPack> layers;
    layers.reserve(blocks.size());
    for (const GatedBlock & d : blocks)
        layers.push_back({{.attn_norm = d.attn_norm, .ffn_norm = d.ffn_norm, .wq = d.wq, .wk = d.wk, .wv = d.wv,
                           .wo = d.wo, .q_norm = d.q_norm, .k_norm = d.k_norm, .ffn_down = d.ffn_down},
                          d.ffn_gate, d.ffn_up});
    return pack_decoder_views(backend, hidden, intermediate, std::move(layers), handles, views, name);
}

}  // namespace harkwell::causal_lm
