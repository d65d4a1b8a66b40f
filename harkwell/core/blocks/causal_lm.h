#pragma once
// The decoder-only transformer every audio-LLM family shares: a K/V cache, one pre-norm RMS-norm layer
// (grouped-query attention, NEOX rotary positions, optional per-head q/k norms, SwiGLU feed-forward) in five
// graph shapes, gate/up packing, and the small sizing rules. Builders only add nodes to the caller's graph.
#include <cstdint>
#include <memory>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "core/step/step_layer.h"
#include "core/step/step_pool.h"
#include "harkwell.h"

struct harkwell_session;

namespace harkwell::causal_lm {

// Keys and values of every layer and sequence. Row of position p, sequence s, layer l starts at element
// ((l * n_seq + s) * n_ctx + p) * J with J = n_kv_heads * head_dim, heads one after another within a row.
// K is stored after its norm and RoPE; V as projected.
struct KvCache {
    ggml_tensor * k = nullptr;
    ggml_tensor * v = nullptr;
    ggml_context * ctx = nullptr;        // the two tensor headers only
    ggml_backend_buffer_t buf = nullptr; // their data, on the decoder's backend
    int32_t n_ctx = 0;
    int32_t head = 0;                    // reserved counters, zeroed on init and free
    int32_t used = 0;
    int32_t n_seq = 0;
    // One per layer: what a decode step's nodes keep between their threads; and the step head's.
    std::unique_ptr<step_layer::State[]> step_states;
    std::unique_ptr<step_linear::State> head_state;
    int32_t n_layers = 0;
    // A single sequence's one-token layer as one node; false keeps the five-node form (for comparisons).
    bool one_node_layers = true;
    // Workers of its own for a single sequence's steps (use_step_pool), or none: the graph's.
    std::unique_ptr<step_pool::Pool> pool;

    KvCache() = default;
    KvCache(const KvCache &) = delete;
    KvCache & operator=(const KvCache &) = delete;
    ~KvCache() { free(); }
    // Idempotent; n_ctx and n_seq keep their values.
    void free();
};

// One decoder layer's weights, borrowed from the family.
struct BlockView {
    ggml_tensor * attn_norm = nullptr;       // [hidden]
    ggml_tensor * ffn_norm = nullptr;        // [hidden]
    ggml_tensor * wq = nullptr;              // [hidden, n_heads * head_dim]
    ggml_tensor * wk = nullptr;              // [hidden, n_kv_heads * head_dim]
    ggml_tensor * wv = nullptr;
    ggml_tensor * wo = nullptr;              // [n_heads * head_dim, hidden]
    ggml_tensor * q_norm = nullptr;          // [head_dim] or none
    ggml_tensor * k_norm = nullptr;          // [head_dim] or none
    ggml_tensor * ffn_gate_up = nullptr;     // [hidden, 2 * intermediate], gate rows first
    ggml_tensor * ffn_down = nullptr;        // [intermediate, hidden]
    ggml_tensor * ffn_norm_scale = nullptr;  // [hidden] or none
    // Optional biases (Whisper-style decoders and encoders written as this layer); none for Qwen-style.
    ggml_tensor * bq = nullptr;              // [n_heads * head_dim] or none
    ggml_tensor * bk = nullptr;              // [n_kv_heads * head_dim] or none
    ggml_tensor * bv = nullptr;              // [n_kv_heads * head_dim] or none
    ggml_tensor * bo = nullptr;              // [hidden] or none
    ggml_tensor * b_down = nullptr;          // [hidden] or none
};

struct BlockParams {
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;  // divides n_heads
    int32_t head_dim = 0;
    int32_t n_ctx_orig = 0;  // the decoder's maximum positions, for RoPE
    float rms_eps = 1e-6f;
    float rope_theta = 10000.0f;
    float attn_scale = 0.0f;      // softmax scale; 0 = 1 / sqrt(head_dim)
    float residual_scale = 1.0f;  // multiplies the attention and feed-forward branches before each residual add
};

// One layer call: the layer, the rows it reads and writes, and its graph inputs, which the caller creates and
// fills (positions I32, kv_idx I64, masks F16 additive [keys, queries]). A builder ignores the fields its form
// has no use for.
struct LayerInputs {
    int il = 0;                        // layer index in the cache
    int T = 1;                         // new tokens per sequence
    int n_kv = 0;                      // cache rows attended (step forms)
    int first_row = 0;                 // block_step_window only: the first cache row attended
    int B = 1;                         // sequences (batched forms)
    ggml_tensor * mask = nullptr;
    ggml_tensor * positions = nullptr;
    ggml_tensor * kv_idx = nullptr;    // cache rows written (step and batched forms)
    bool use_flash = true;
    // block_prefill only.
    bool last_only = false;  // keep only the last token after the attention residual (final layer)
    int32_t seq = 0;         // cache sequence written and read
    int32_t n_seq = 1;       // the cache's sequence count (layer stride)
};

struct GateUpEntry {
    ggml_tensor * gate = nullptr;  // [hidden, intermediate]
    ggml_tensor * up = nullptr;    // same shape and type
    ggml_tensor ** out = nullptr;  // receives the packed [hidden, 2 * intermediate]
};

struct PackedGateUpHandles {
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;

    PackedGateUpHandles() = default;
    PackedGateUpHandles(const PackedGateUpHandles &) = delete;
    PackedGateUpHandles & operator=(const PackedGateUpHandles &) = delete;
    ~PackedGateUpHandles() { free(); }
    void free();  // idempotent
};

// type: GGML_TYPE_F32 or GGML_TYPE_F16. The buffer starts zeroed.
bool kv_init(KvCache & cache, ggml_backend_t backend, int n_ctx, int n_kv_heads, int head_dim, int n_layers, int type);
// n_batch <= 1 is kv_init.
bool kv_init_batched(KvCache & cache, ggml_backend_t backend, int n_ctx, int n_kv_heads, int head_dim, int n_layers,
                     int n_batch, int type);

// 1024, 2048 or 4096 for need <= 4096, else need rounded up to 4096; never above max (0 when max <= 0).
int pick_kv_cache_context(int need, int max);
// HARKWELL_PREFILL_CHUNK in 1..32768, else 2048 (with a warning when set but out of range).
int prefill_chunk_size();
// T_chunk rows of max_n_kv F16 values; row i opens columns 0..n_past+i. Bad geometry: logged, untouched.
void fill_prefill_chunk_mask(ggml_fp16_t * out, int max_n_kv, int T_chunk, int n_past);

// x [hidden, T], mask [T, T], positions [T]. Writes rows 0..T-1 of in.seq and attends to them.
ggml_tensor * block_prefill(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const BlockView & view,
                            const BlockParams & params, const KvCache & cache, const LayerInputs & in);
// x [hidden, T], mask [n_kv, T], kv_idx [T]: T new tokens (one decode step, or a prefill chunk after earlier rows)
// written at rows kv_idx. Attends to rows 0..n_kv-1.
ggml_tensor * block_step(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const BlockView & view,
                         const BlockParams & params, const KvCache & cache, const LayerInputs & in);
// A single sequence's decode steps built after this hand their one-node layers and head to `threads` workers
// that stay between steps (step_pool), so that the step's graph can be computed on one thread
// (audio_llm::StepGraph::one_thread); threads <= 1 drops the workers. Steps built before that went to workers go
// to the new ones (with none, to the graph's one thread). Kept through free().
void use_step_pool(KvCache & cache, int threads);

// A single sequence's step head, x [hidden, 1] the last layer's output: logits [V] = w (x / rms(x) * norm), the
// final norm and the vocabulary product in one node (step_linear) with the values of ggml's rms_norm, mul and
// mul_mat; null when it does not fit, and the caller builds those nodes.
ggml_tensor * step_head(ggml_context * ctx, ggml_tensor * x, ggml_tensor * norm, float rms_eps, ggml_tensor * w,
                        const KvCache & cache);
// x [hidden, B], mask [n_kv, 1, 1, B], positions [B], kv_idx [1, B]. Flash only: null otherwise.
ggml_tensor * block_step_batched(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const BlockView & view,
                                 const BlockParams & params, const KvCache & cache, const LayerInputs & in);
// x [hidden, T, B], mask [T, T] shared, positions [T] shared, kv_idx [T, B]. Flash only: null otherwise.
ggml_tensor * block_prefill_batched(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const BlockView & view,
                                    const BlockParams & params, const KvCache & cache, const LayerInputs & in);

// Window form: like block_step, but the new rows attend to cache rows in.first_row .. in.first_row + n_kv - 1
// (mask [n_kv, T] indexes that window). For rings and sliding windows; first_row + n_kv <= n_ctx.
ggml_tensor * block_step_window(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const BlockView & view,
                                const BlockParams & params, const KvCache & cache, const LayerInputs & in);
// Cache-free form: x [hidden, T] attends to itself (mask [T, T] or null = every token sees every token).
// Non-causal decoders and encoders built from this layer. Reads T, mask, positions and use_flash.
ggml_tensor * block_noncausal(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const BlockView & view,
                              const BlockParams & params, const LayerInputs & in);

// ---- cache access for families that build their own layers ----

enum class CacheSide { K, V };

// Rows first_row .. first_row + n_rows - 1 of sequence seq in layer il, as n_kv_heads heads of head_dim.
struct CacheRows {
    int il = 0;
    int seq = 0;
    int first_row = 0;
    int n_rows = 0;
    int head_dim = 0;
    int n_kv_heads = 0;
};

// [head_dim, n_rows, n_kv_heads] view of those rows (no copy). Null (logged) when the rows or the geometry fall
// outside the cache.
ggml_tensor * cache_view(ggml_context * ctx, const KvCache & cache, CacheSide side, const CacheRows & rows);
// Writes cur [n_kv_heads * head_dim, T, n_seq] into layer il at rows kv_idx (I64 [T, n_seq]); returns the
// node to expand before anything reads those rows. Null (logged) on a geometry mismatch.
ggml_tensor * cache_write(ggml_context * ctx, const KvCache & cache, CacheSide side, int il, ggml_tensor * cur,
                          ggml_tensor * kv_idx);

// Packs each entry's gate and up into one matrix on the backend (one product per layer instead of two), held
// by `handles`; handles that already hold a pack are refused.
bool pack_gate_up(ggml_backend_t backend, int hidden, int intermediate, const std::vector<GateUpEntry> & entries,
                  PackedGateUpHandles & handles, const char * name);

// One decoder layer as a family binds it: the view without its packed matrix, and the gate and up to pack.
struct LayerToPack {
    BlockView view;
    ggml_tensor * gate = nullptr;
    ggml_tensor * up = nullptr;
};

// One gated decoder layer as the Qwen-style families bind it (q_norm / k_norm may be absent).
struct GatedBlock {
    ggml_tensor * attn_norm = nullptr;  // [H]
    ggml_tensor * ffn_norm = nullptr;   // [H]
    ggml_tensor * wq = nullptr;         // [H, n_heads * head_dim]
    ggml_tensor * wk = nullptr;         // [H, n_kv_heads * head_dim]
    ggml_tensor * wv = nullptr;
    ggml_tensor * wo = nullptr;         // [n_heads * head_dim, H]
    ggml_tensor * q_norm = nullptr;     // [head_dim]
    ggml_tensor * k_norm = nullptr;
    ggml_tensor * ffn_gate = nullptr;   // [H, I]
    ggml_tensor * ffn_up = nullptr;     // [H, I], the type of ffn_gate
    ggml_tensor * ffn_down = nullptr;   // [I, H]
};

// The decoder views of a family's layers: each layer's gate and up packed into `handles` (pack_gate_up) and
// set as its view's ffn_gate_up. False (logged) when the packing fails; `views` is then empty.
bool pack_decoder_views(ggml_backend_t backend, int hidden, int intermediate, std::vector<LayerToPack> layers,
                        PackedGateUpHandles & handles, std::vector<BlockView> & views, const char * name);
// The same for layers bound as GatedBlock.
bool pack_decoder_views(ggml_backend_t backend, int hidden, int intermediate, const std::vector<GatedBlock> & blocks,
                        PackedGateUpHandles & handles, std::vector<BlockView> & views, const char * name);

// ---- batched greedy step loop ----

// Tensors of the family's batched step graph (built with block_step_batched).
struct StepBatchedIO {
    ggml_tensor * tokens = nullptr;     // I32 [B]
    ggml_tensor * positions = nullptr;  // I32 [B]
    ggml_tensor * kv_idx = nullptr;     // I64 [B]
    ggml_tensor * mask = nullptr;       // F16 [max_n_kv, 1, 1, B]
    ggml_tensor * argmax = nullptr;     // I32 [B], output
    ggml_cgraph * graph = nullptr;      // allocated on the scheduler
};

struct StepBatchedState {
    std::vector<uint8_t> active;      // non-zero: takes part
    std::vector<int32_t> tokens;      // first token fed (the prefill's arg-max)
    std::vector<int32_t> positions;   // its position (the prompt length)
};

struct StepLoopStats {
    int32_t steps = 0;
    int64_t elapsed_us = 0;
};

// Feeds one token per utterance per step until each hits eos_id, the context end (max_n_kv) or
// max_new_tokens tokens in out_tokens (which the caller seeds with the first token).
// 0 ok, 13 aborted, 4 compute failed. stats and truncated (1 = stopped without eos) only on success.
harkwell_status run_batched_step_loop(harkwell_session * session, ggml_backend_sched_t sched, const StepBatchedIO & io,
                                      int n_batch, int max_n_kv, int eos_id, int max_new_tokens,
                                      const StepBatchedState & state, std::vector<std::vector<int32_t>> & out_tokens,
                                      StepLoopStats * stats, std::vector<uint8_t> * truncated);

}  // namespace harkwell::causal_lm
