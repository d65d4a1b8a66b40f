#pragma once
// The decoder stack every audio-LLM family shares: token embedding, the splice of audio rows into the
// prompt (one utterance, or a batch with keep factors), the causal-LM layers, the final RMS norm, a tied
// or separate output head and the arg-max, assembled into the four graphs a family runs: prompt prefill,
// one-token step, and their batched forms. Builders only add nodes to the caller's no-alloc context;
// tensors are [hidden, tokens, batch]. The family checks its own arguments (with its own messages) before
// calling a builder, and may rename the tensors of a record.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <vector>

#include "core/blocks/causal_lm.h"
#include "core/graph_util.h"
#include "ggml.h"
#include "harkwell.h"

namespace harkwell::audio_llm {

// The decoder's weights, borrowed from the family.
struct DecoderView {
    ggml_tensor * token_embd = nullptr;          // [hidden, vocab], any type
    ggml_tensor * output_norm = nullptr;         // [hidden]
    ggml_tensor * output = nullptr;              // [hidden, vocab] or none: the head is token_embd (tied)
    std::span<const causal_lm::BlockView> layers;
    causal_lm::BlockParams params;
    bool raise_head_precision = false;           // F32 accumulation for an F16 separate head
    float input_scale = 1.0f;                    // the rows entering the first layer are scaled by it
    float logits_divisor = 1.0f;                 // the head's logits are divided by it
};

// ---- pieces ----

using graph::input;
using graph::last_row;
using graph::marked;
using graph::new_graph;
// The decoder's first, middle and last block outputs marked for the dump as "dec.block.<l>.out": one layer
// can hold several roles, so each node is named once, by its highest role. Nulls are skipped.
void mark_blocks(ggml_tensor * first, ggml_tensor * mid, ggml_tensor * last, int n_layers);

// [hidden, n] rows of token_embd for ids I32 [n].
ggml_tensor * embed(ggml_context * ctx, const DecoderView & view, ggml_tensor * ids);
// emb [hidden, T] with rows prefix_len .. prefix_len + N - 1 replaced by audio [hidden, N] (N = 0: emb).
ggml_tensor * splice_audio(ggml_context * ctx, ggml_tensor * emb, ggml_tensor * audio, int prefix_len, int suffix_len);
// Batched splice: emb * keep + added, with keep [1, n] (1 text, 0 audio) and added [hidden, n].
ggml_tensor * splice_audio_batched(ggml_context * ctx, ggml_tensor * emb, ggml_tensor * keep, ggml_tensor * added);
// rms_norm(x) * output_norm.
ggml_tensor * final_norm(ggml_context * ctx, const DecoderView & view, ggml_tensor * x);
// The head product of normed rows [hidden, n] -> logits [vocab, n] (divided by the view's logits_divisor).
ggml_tensor * head_logits(ggml_context * ctx, const DecoderView & view, ggml_tensor * normed);

// The block outputs and the head of a prompt's rows through prompt_layers.
struct PromptOut {
    ggml_tensor * first_block = nullptr;  // layer 0
    ggml_tensor * mid_block = nullptr;    // layer n / 2 (n > 1)
    ggml_tensor * last_block = nullptr;   // layer n - 1 (n > 1)
    ggml_tensor * normed = nullptr;       // "dec.out_before_head": [hidden, T], or [hidden, 1] with last_only
    ggml_tensor * logits = nullptr;       // F32 [vocab] of the last row, "dec.logits_raw", output
};
// The prompt's rows x [hidden, T] through every layer into rows 0..T-1 of the single cache, with the mask
// [T, T], positions and use_flash of `rows`, then the final norm and the head of the last row (rows.last_only:
// the last layer's feed-forward, the norm and the head see the last row only). Each block output is named
// "dec.block.<layer>.out". The logits, then `keep` and the record's tensors, are built into gf. Empty when a
// layer is refused.
PromptOut prompt_layers(ggml_context * ctx, ggml_cgraph * gf, const DecoderView & view, const causal_lm::KvCache & cache,
                        ggml_tensor * x, const causal_lm::LayerInputs & rows,
                        std::initializer_list<ggml_tensor *> keep);
// A chunk of C prompt rows x [hidden, C] through every layer into the cache rows rows.kv_idx, attending to the
// first rows.n_kv cache rows under rows.mask [n_kv, C] (with rows.positions and rows.use_flash). With
// want_logits the graph ends in the last row's logits [vocab] ("dec.logits_raw", kept for the dump, output),
// else in the last layer's rows. That end, or null when a layer is refused.
ggml_tensor * chunk_layers(ggml_context * ctx, ggml_cgraph * gf, const DecoderView & view,
                           const causal_lm::KvCache & cache, ggml_tensor * x, const causal_lm::LayerInputs & rows,
                           bool want_logits);

// ---- graphs ----

struct PrefillGraph {
    ggml_tensor * input_ids = nullptr;   // I32 [T]              "dec.input_ids"
    ggml_tensor * audio_in = nullptr;    // F32 [hidden, N]      "dec.audio_in" (N > 0 only)
    ggml_tensor * positions = nullptr;   // I32 [T]              "dec.positions"
    ggml_tensor * mask = nullptr;        // F16 [T, T]           "dec.attn_mask"
    ggml_tensor * logits = nullptr;      // F32 [vocab] of the last prompt row, "dec.logits_raw", output
    ggml_tensor * token_emb = nullptr;   // "dec.token_emb"
    ggml_tensor * with_audio = nullptr;  // "dec.inputs_embeds.with_audio"
    ggml_tensor * first_block = nullptr; // "dec.block.0.out"
    ggml_tensor * mid_block = nullptr;   // "dec.block.<n/2>.out" (null with one layer)
    ggml_tensor * last_block = nullptr;  // "dec.block.<n-1>.out" (null with one layer)
    ggml_tensor * normed = nullptr;      // "dec.out_before_head"
    ggml_cgraph * graph = nullptr;
    int T = 0, N = 0, prefix_len = 0, suffix_len = 0;
};

struct PrefillSpec {
    int T = 0;
    int N = 0;
    int prefix_len = 0;
    int suffix_len = 0;
    bool use_flash = true;
    bool last_only = true;  // feed-forward, norm and head on the last row only
    int max_nodes = 16384;
};

// Writes rows 0..T-1 of the single cache. The record has no graph when ggml cannot make one.
PrefillGraph build_prefill(ggml_context * ctx, const DecoderView & view, const causal_lm::KvCache & cache,
                           const PrefillSpec & spec);

struct StepGraph {
    ggml_tensor * input_id = nullptr;  // I32 [1]          "step.input_id"
    ggml_tensor * position = nullptr;  // I32 [1]          "step.position"
    ggml_tensor * kv_idx = nullptr;    // I64 [1]          "step.kv_idx"
    ggml_tensor * mask = nullptr;      // F16 [max_n_kv, 1] "step.mask"
    ggml_tensor * logits = nullptr;    // F32 [vocab]      "step.logits", output
    ggml_tensor * argmax = nullptr;    // I32 [1]          "step.argmax", output
    ggml_cgraph * graph = nullptr;
    int max_n_kv = 0;
    // The cache's workers (causal_lm::use_step_pool) do all of the graph's work that needs threads: it is computed on
    // one, and the scheduler's backends get `threads` back afterwards.
    bool one_thread = false;
    int threads = 0;
};

StepGraph build_step(ggml_context * ctx, const DecoderView & view, const causal_lm::KvCache & cache, int max_n_kv,
                     bool use_flash, int max_nodes = 8192);

struct PrefillBatchedGraph {
    ggml_tensor * ids = nullptr;        // I32 [T, B]
    ggml_tensor * added = nullptr;      // F32 [hidden, T * B] audio rows, zero elsewhere
    ggml_tensor * keep = nullptr;       // F32 [1, T * B] 1 text, 0 audio
    ggml_tensor * positions = nullptr;  // I32 [T]
    ggml_tensor * mask = nullptr;       // F16 [T, T]
    ggml_tensor * kv_idx = nullptr;     // I64 [T, B]
    ggml_tensor * last_rows = nullptr;  // I32 [1, B] index of each utterance's last prompt row
    ggml_tensor * logits = nullptr;     // F32 [vocab, B]
    ggml_tensor * argmax = nullptr;     // I32 [B], output
    ggml_cgraph * graph = nullptr;
    int T = 0, B = 0;
};

// Flash only (the batched layers need it): the record is empty without it or when a layer is refused.
PrefillBatchedGraph build_prefill_batched(ggml_context * ctx, const DecoderView & view,
                                          const causal_lm::KvCache & cache, int T, int B, bool use_flash,
                                          int max_nodes = 16384);

struct StepBatchedGraph {
    ggml_tensor * tokens = nullptr;     // I32 [B]
    ggml_tensor * positions = nullptr;  // I32 [B]
    ggml_tensor * kv_idx = nullptr;     // I64 [1, B]
    ggml_tensor * mask = nullptr;       // F16 [max_n_kv, 1, 1, B]
    ggml_tensor * logits = nullptr;     // F32 [vocab, B]
    ggml_tensor * argmax = nullptr;     // I32 [B], output
    ggml_cgraph * graph = nullptr;
    int max_n_kv = 0, B = 0;

    causal_lm::StepBatchedIO io() const { return {tokens, positions, kv_idx, mask, argmax, graph}; }
};

StepBatchedGraph build_step_batched(ggml_context * ctx, const DecoderView & view, const causal_lm::KvCache & cache,
                                    int max_n_kv, int B, bool use_flash, int max_nodes = 8192);

// The batched graphs' tensors named "prefill.input_ids", "prefill.audio_dense", ... and "step.input_ids", ...
void name_tensors(const PrefillBatchedGraph & g);
void name_tensors(const StepBatchedGraph & g);

// ---- a family's checked graphs ----

// The argument checks a family runs before a builder, logged as "<family> decoder: ...", "<family> step: ...",
// "<family> prefill(batched): invalid arg" and "<family> step(batched): invalid arg". A refused call, or a graph
// ggml cannot make, gives an empty record.
struct GraphChecks {
    const char * family = "";
    const char * audio_name = "T_audio";  // the audio row count in messages
    int min_audio = 0;                    // fewest audio rows a prompt holds
    bool log_batched_failure = false;     // "<family> prefill(batched): ggml_new_graph_custom failed" (and step)
    // A prompt whose parts do not add up: family, prefix, audio_name, audio rows, suffix, prompt length.
    const char * bad_sum = "%s decoder: prefix_len(%d) + %s(%d) + suffix_len(%d) != T_prompt(%d)";
};

PrefillGraph checked_prefill(ggml_context * ctx, const GraphChecks & c, const DecoderView & view,
                             const causal_lm::KvCache & cache, const PrefillSpec & spec);
StepGraph checked_step(ggml_context * ctx, const GraphChecks & c, const DecoderView & view,
                       const causal_lm::KvCache & cache, int max_n_kv, bool use_flash);
struct PrefillBatchedSpec {
    int T = 0;              // prompt rows of each utterance
    int audio_bound = 0;    // the most audio rows of an utterance, >= 1
    int B = 0;              // utterances: the cache's sequences
    bool use_flash = true;  // required
};
PrefillBatchedGraph checked_prefill_batched(ggml_context * ctx, const GraphChecks & c, const DecoderView & view,
                                            const causal_lm::KvCache & cache, const PrefillBatchedSpec & spec);
StepBatchedGraph checked_step_batched(ggml_context * ctx, const GraphChecks & c, const DecoderView & view,
                                      const causal_lm::KvCache & cache, int max_n_kv, int B, bool use_flash);

// ---- host side ----

// Row r of T rows of T: 0 in columns 0..r, -inf after.
void fill_causal_mask(std::vector<ggml_fp16_t> & out, int T);
// A prompt of T rows into a prefill graph's inputs: T ids, n_audio floats of audio rows (none when audio_in is
// null or n_audio is 0), positions 0 .. T-1 and the causal mask.
void upload_prompt(ggml_tensor * ids_in, ggml_tensor * audio_in, ggml_tensor * positions_in, ggml_tensor * mask_in,
                   const int32_t * ids, int T, const float * audio, size_t n_audio);
// Index of the largest value; the lowest index wins a tie. -1 for n < 1.
int32_t argmax(const float * values, int n);

// The greedy loop of one utterance after its prefill. The list starts as [first]; unless first is eos,
// each step appends step(last token, position, j) until eos is appended, or the list reaches max_tokens or j
// reaches budget (both: truncated), or it reaches a smaller HARKWELL_MAX_NEW_TOKENS (benchmarks: not truncated).
// A failing step ends the loop with its status.
using StepFn = std::function<harkwell_status(int32_t token, int32_t position, int j, int32_t & next)>;
struct GreedyResult {
    std::vector<int32_t> ids;  // eos kept when it ended the loop
    bool truncated = false;
    int steps = 0;
};
harkwell_status greedy_decode(int32_t first, int32_t start_position, int32_t eos_id, int max_tokens, int budget,
                              const StepFn & step, GreedyResult & out);

// Per-step times (microseconds) of a StepRunner: uploads, compute, arg-max read-back.
struct StepClock {
    std::vector<int64_t> input_set, compute, argmax_get;
};

// A StepFn over a built and allocated StepGraph: uploads the token, position, cache row and one mask row
// (the first call opens columns 0..position, later ones one column more), computes, reads the arg-max; with
// a clock, records each call's times.
class StepRunner {
public:
    StepRunner(ggml_backend_sched_t sched, const StepGraph & graph, StepClock * clock = nullptr);
    // 0, 1 for a position outside the graph's span, 4 when the compute fails (see compute_status). A graph on one
    // thread (StepGraph::one_thread) is computed so, the scheduler's backends given their threads back after.
    harkwell_status operator()(int32_t token, int32_t position, int32_t & next);
    int compute_status() const { return compute_status_; }

private:
    int compute_status_ = 0;
    ggml_backend_sched_t sched_;
    const StepGraph & graph_;
    StepClock * clock_;
    std::vector<ggml_fp16_t> mask_;
    bool first_ = true;
};

}  // namespace harkwell::audio_llm
