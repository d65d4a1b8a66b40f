// Self- and cross-attention K/V cache of an attention decoder and the graph pieces over it.
#include "core/encdec/encdec_cache.h"

#include "core/backend.h"
#include "core/graph_util.h"
#include "core/log.h"

namespace harkwell::encdec {

using graph::contiguous;
using graph::linear;

namespace {

// An empty cache has n_batch 0 and still counts as one lane, which keeps the offsets and view
// shapes below from becoming zero.
int64_t lanes_of(const KvCache & c) { return c.n_batch > 1 ? c.n_batch : 1; }

size_t elem(const ggml_tensor * t) { return ggml_element_size(t); }

// Element offset of layer `layer`, lane 0, row 0 in a region of `rows` rows per lane.
size_t layer_offset(const KvCache & c, int layer, int64_t rows) {
    // Regions are laid out as layer, then lane, then row, then width. With one lane, 448 rows and
    // width 512, layer 2 starts at element 2 * 448 * 512 = 458752. Callers multiply by the element
    // size to get bytes.
    return static_cast<size_t>(layer) * lanes_of(c) * rows * c.width;
}

// ggml_set_rows accepts only F32 source rows, whatever type the cache has, and the reshape in
// write_self_kv needs them contiguous.
ggml_tensor * as_f32_rows(ggml_context * ctx, ggml_tensor * x) {
    return contiguous(ctx, x->type == GGML_TYPE_F32 ? x : ggml_cast(ctx, x, GGML_TYPE_F32));
}

}  // namespace

// The four tensors live in ctx and their data in buffer, so their pointers are cleared together
// with both. Resetting every field leaves the cache as if new, ready for another kv_init.
void KvCache::free() {
    safe_buffer_free(buffer);
    if (ctx != nullptr) {
        ggml_free(ctx);
    }
    k_self = v_self = k_cross = v_cross = nullptr;
    ctx = nullptr;
    buffer = nullptr;
    n_ctx = n_enc = n_enc_padded = n_batch = n_layers = 0;
    width = 0;
    n_past = n_used = 0;
    cross_ready = false;
    step_states.reset();
}

// Any earlier contents are released before the shape is checked, so a call that fails leaves an
// empty cache and not the previous one. On success the cache has no past rows and cross_ready is
// still false.
bool kv_init(KvCache & cache, ggml_backend_t backend, const CacheShape & shape, const char * label) {
    const bool batched = shape.n_batch > 1;
    const char * what = batched ? "kv_cache(batched)" : "kv_cache";
    cache.free();
    if (shape.type != GGML_TYPE_F32 && shape.type != GGML_TYPE_F16) {
        log_msg(HARKWELL_LOG_ERROR, "%s %s: unsupported kv_type=%d (only F16/F32)", label, what,
                static_cast<int>(shape.type));
        return false;
    }
    if (backend == nullptr || shape.n_ctx <= 0 || shape.n_enc <= 0 || shape.width <= 0 || shape.n_layers <= 0) {
        log_msg(HARKWELL_LOG_ERROR, "%s %s: invalid shape (n_ctx=%d n_enc=%d width=%lld n_layers=%d)", label, what,
                shape.n_ctx, shape.n_enc, static_cast<long long>(shape.width), shape.n_layers);
        return false;
    }
    const int64_t lanes = batched ? shape.n_batch : 1;
    // Rounds the encoder rows up to a multiple of enc_round, for a single lane only: 1500 rows
    // with a round of 256 become 1536. A batched cache keeps n_enc as it is.
    const int64_t round = !batched && shape.enc_round > 1 ? shape.enc_round : 1;
    const int64_t padded = (shape.n_enc + round - 1) / round * round;

    // Sized for the four tensor headers only; the data goes into the backend buffer allocated
    // below.
    cache.ctx = graph::new_context(4 * ggml_tensor_overhead() + 256);
    if (cache.ctx == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "%s %s: ggml_init failed", label, what);
        return false;
    }
    // Each tensor is one flat run over all layers and lanes; the views made later give it rows and
    // heads.
    const int64_t self_n = shape.width * shape.n_layers * lanes * shape.n_ctx;
    const int64_t cross_n = shape.width * shape.n_layers * lanes * padded;
    cache.k_self = ggml_new_tensor_1d(cache.ctx, shape.type, self_n);
    cache.v_self = ggml_new_tensor_1d(cache.ctx, shape.type, self_n);
    cache.k_cross = ggml_new_tensor_1d(cache.ctx, shape.type, cross_n);
    cache.v_cross = ggml_new_tensor_1d(cache.ctx, shape.type, cross_n);
    ggml_set_name(cache.k_self, batched ? "kv_self_k_b" : "kv_self_k");
    ggml_set_name(cache.v_self, batched ? "kv_self_v_b" : "kv_self_v");
    ggml_set_name(cache.k_cross, batched ? "kv_cross_k_b" : "kv_cross_k");
    ggml_set_name(cache.v_cross, batched ? "kv_cross_v_b" : "kv_cross_v");
    cache.buffer = ggml_backend_alloc_ctx_tensors(cache.ctx, backend);
    // The context already exists at this point, so free() has to release it before returning.
    if (cache.buffer == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "%s %s: buffer alloc failed", label, what);
        cache.free();
        return false;
    }
    // Cross rows past an utterance's frames are read under a mask; zeros keep them finite.
    ggml_backend_buffer_clear(cache.buffer, 0);
    // The geometry is recorded only after the allocation has succeeded, so nonzero sizes imply a
    // buffer behind them.
    cache.n_ctx = shape.n_ctx;
    cache.n_enc = shape.n_enc;
    cache.n_enc_padded = static_cast<int32_t>(padded);
    cache.n_batch = static_cast<int32_t>(lanes);
    cache.n_layers = shape.n_layers;
    cache.width = shape.width;
    cache.step_states = std::make_unique<step_attention::State[]>(2 * static_cast<size_t>(shape.n_layers));
    return true;
}

bool build_cross_kv_fill(ggml_context * ctx, ggml_cgraph * graph, const KvCache & cache, ggml_tensor * enc,
                         std::span<const CrossKvWeights> layers, const char * label) {
    const int64_t T = enc->ne[1], lanes = lanes_of(cache);
    // T may be smaller than the padded row count but not larger, as the copy would then run into
    // the next lane or layer.
    if (cache.k_cross == nullptr || static_cast<int64_t>(layers.size()) != cache.n_layers || T > cache.n_enc_padded ||
        enc->ne[2] != lanes) {
        log_msg(HARKWELL_LOG_ERROR, "%s cross_kv: encoder rows [%lld, %lld] or %zu layers do not fit the cache", label,
                static_cast<long long>(T), static_cast<long long>(enc->ne[2]), layers.size());
        return false;
    }
    const int64_t D = cache.width, rows = cache.n_enc_padded;
    for (size_t l = 0; l < layers.size(); ++l) {
        const CrossKvWeights & w = layers[l];
        ggml_tensor * k = linear(ctx, w.k_w, enc, w.k_b);  // [D, T, lanes]
        ggml_tensor * v = linear(ctx, w.v_w, enc, w.v_b);
        for (auto [src, dst] : {std::pair{k, cache.k_cross}, std::pair{v, cache.v_cross}}) {
            // The lane stride spans all padded rows, not just T, so that it matches how cross_view
            // reads them. Rows from T on are not written and keep what they held, zeros after
            // kv_init, so readers have to mask them.
            ggml_tensor * view = ggml_view_3d(ctx, dst, D, T, lanes, D * elem(dst), rows * D * elem(dst),
                                              layer_offset(cache, static_cast<int>(l), rows) * elem(dst));
            // Nothing consumes the copy's result, so it must be put into the graph explicitly or
            // it would never run. The copy also converts to the cache's type, for example F32 to
            // F16.
            ggml_build_forward_expand(graph, ggml_cpy(ctx, src, view));
        }
    }
    return true;
}

// Writes the n new rows of every lane in one of two ways: at row numbers read from kv_idx when the
// graph runs, so one graph can serve different positions, or at n_past, which is fixed when the
// graph is built. self_view reads the cache tensor and not the result of this write, so no graph
// edge orders the two: call this before the attention over the same layer is added to the graph.
void write_self_kv(ggml_context * ctx, ggml_cgraph * graph, const KvCache & cache, int layer, ggml_tensor * k,
                   ggml_tensor * v, const SelfRows & at) {
    ggml_tensor * kv_idx = at.kv_idx;
    const int32_t n_past = at.n_past;
    const int64_t D = cache.width, lanes = lanes_of(cache), n = k->ne[1];
    for (auto [src, dst] : {std::pair{k, cache.k_self}, std::pair{v, cache.v_self}}) {
        const size_t es = elem(dst);
        const size_t base = layer_offset(cache, layer, cache.n_ctx) * es;
        ggml_tensor * rows = ggml_reshape_3d(ctx, as_f32_rows(ctx, src), D, n, lanes);
        if (kv_idx != nullptr) {
            // The view covers all n_ctx rows because the row numbers are not known while building.
            ggml_tensor * all = ggml_view_3d(ctx, dst, D, cache.n_ctx, lanes, D * es, cache.n_ctx * D * es, base);
            ggml_build_forward_expand(graph, ggml_set_rows(ctx, all, rows, kv_idx));
        } else {
            // n_past + n must not exceed n_ctx; nothing here checks it, and further rows would
            // fall into the next lane or layer.
            ggml_tensor * part = ggml_view_3d(ctx, dst, D, n, lanes, D * es, cache.n_ctx * D * es,
                                              base + static_cast<size_t>(n_past) * D * es);
            ggml_build_forward_expand(graph, ggml_cpy(ctx, rows, part));
        }
    }
}

// Reads the stored rows as [hd, n_kv, H, lanes] without a copy, by stride alone: the next row is D
// elements on, the next head only hd. With D 512 and 8 heads, head 3 of row r starts at 512 r +
// 192. n_heads must divide D and n_kv must not exceed n_ctx. The view is not contiguous.
ggml_tensor * self_view(ggml_context * ctx, const KvCache & cache, bool values, int layer, int64_t n_kv,
                        int64_t n_heads) {
    ggml_tensor * t = values ? cache.v_self : cache.k_self;
    const size_t es = elem(t);
    const int64_t D = cache.width, hd = D / n_heads;
    return ggml_view_4d(ctx, t, hd, n_kv, n_heads, lanes_of(cache), D * es, hd * es, cache.n_ctx * D * es,
                        layer_offset(cache, layer, cache.n_ctx) * es);
}

// Spans all padded rows, including those past the utterance. A zero key scores 0 and not -inf, so
// it would still take a share of the soft max unless the mask hides it.
ggml_tensor * cross_view(ggml_context * ctx, const KvCache & cache, bool values, int layer, int64_t n_heads) {
    ggml_tensor * t = values ? cache.v_cross : cache.k_cross;
    const size_t es = elem(t);
    const int64_t D = cache.width, hd = D / n_heads, rows = cache.n_enc_padded;
    return ggml_view_4d(ctx, t, hd, rows, n_heads, lanes_of(cache), D * es, hd * es, rows * D * es,
                        layer_offset(cache, layer, rows) * es);
}

// The head count comes from q, so q must have been split into the heads that the cached width is
// to be cut into. n_kv has to include the rows just written for the current step to see itself.
ggml_tensor * attend_self(ggml_context * ctx, ggml_tensor * q, const KvCache & cache, int layer, int64_t n_kv,
                          ggml_tensor * mask, const transformer::AttnOpts & opts) {
    const int64_t H = q->ne[2];
    return transformer::attend(ctx, q, self_view(ctx, cache, false, layer, n_kv, H),
                               self_view(ctx, cache, true, layer, n_kv, H), mask, opts);
}

// Only the query is projected from h; keys and values come from the rows build_cross_kv_fill
// stored, so a decoding step does not repeat the encoder projections. The query matrix must
// produce the cache's width D, since the heads are split from it.
ggml_tensor * cross_attn_cached(ggml_context * ctx, ggml_tensor * h, const KvCache & cache, const CrossAttnView & view,
                                const CrossAttnCall & call) {
    const int layer = call.layer;
    const int64_t n_heads = call.n_heads;
    ggml_tensor * mask = call.mask;
    const transformer::AttnOpts & opts = call.opts;
    const int64_t D = cache.width;
    ggml_tensor * q = transformer::split_heads(ctx, linear(ctx, view.q_w, h, view.q_b), D / n_heads, n_heads);
    ggml_tensor * a = transformer::attend(ctx, q, cross_view(ctx, cache, false, layer, n_heads),
                                          cross_view(ctx, cache, true, layer, n_heads), mask, opts);  // [D, Tq, lanes]
    return linear(ctx, view.out_w, a, view.out_b);
}

}  // namespace harkwell::encdec
