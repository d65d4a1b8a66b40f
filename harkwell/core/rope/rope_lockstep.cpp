// The lock-step batched decode of the Moonshine families.
#include "core/rope/rope_lockstep.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/batch.h"
#include "core/encdec/encdec_loop.h"
#include "core/graph_util.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/session_scratch.h"
#include "ggml-backend.h"

namespace harkwell::rope_stack {

namespace {

// Turns encoder output into token ids greedily, for one utterance through the host decoder or for
// a whole batch with one lane per item. In the host decoder the first call seeds the last token
// and the position, and the rest call continues from them, so they must run in that order. The
// batched decode sizes its cache, fills the cross rows, runs the step loop and then appends
// results. Both routes share the session's compute context and scheduler: building a graph frees
// the previous context, so tensor pointers of an earlier graph must not be used afterwards. State
// carried between graphs lives in the K/V cache.
bool fresh_compute_ctx(harkwell_session & s, size_t bytes) {
    if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
    s.compute_ctx = graph::new_context(bytes);
    return s.compute_ctx != nullptr;
}

// The stages of a token graph made at n_past 0.
void dump_tokens(const TokensGraph & g, const DecoderView & v) {
    debug::dump_if(g.dump_token_emb, "dec.token_emb", "decoder.embedding");
    debug::dump_if(g.dump_embed_sum, "dec.embed_sum", "decoder.embed_sum");
    const int n_layers = static_cast<int>(v.layers->size());
    // The block list holds an entry for each layer, so the index i is the layer number and the
    // family's filter can be applied again here.
    debug::dump_blocks(g.dump_blocks, "dec", "decoder", [&](size_t i) {
        return v.dumped_block == nullptr || v.dumped_block(static_cast<int>(i), n_layers);
    });
    debug::dump_if(g.dump_out_before_head, "dec.out_before_head", "decoder.output_before_head");
    debug::dump_if(g.dump_logits_raw, "dec.logits_raw", "decoder.logits_raw");
    debug::dump_if(g.dump_logits, "dec.logits", "decoder.logits");
}

// The first highest entry of the last row of out [V, rows].
int32_t argmax_last_row(const ggml_tensor * out) {
    const int64_t V = out->ne[0], rows = out->ne[1];
    std::vector<float> row(static_cast<size_t>(V));
    // Only the last row is copied to the host: row r starts at r * nb[1], so with 3 rows the read
    // begins at 2 * nb[1].
    ggml_backend_tensor_get(out, row.data(), static_cast<size_t>(rows - 1) * out->nb[1], row.size() * sizeof(float));
    return static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin());
}

}  // namespace

// Builds, allocates and computes a fresh graph for one token, then reads the winner back. The
// position fed to the graph is `past` itself, which is also the cache row the token takes. A
// failure returns before `last`, n_past or the cache counts change.
harkwell_status HostDecoder::step(int32_t past, int32_t token, bool full, const char * dump_name) {
    if (!fresh_compute_ctx(s_, 4194304)) {
        log_msg(HARKWELL_LOG_ERROR, "%s: compute context allocation failed (step) — out of memory.", d_.prefix);
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    const TokensGraph g =
        build_tokens(s_.compute_ctx, d_.view, kv_, {.n_past = past, .t_enc = d_.t_enc, .argmax = !full, .flash = d_.flash});
    if (g.output == nullptr || g.graph == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    // The scheduler still holds the allocation of the previous graph, so it is reset before this
    // one is placed. Inputs can be written only after the allocation, when the tensors have
    // memory.
    ggml_backend_sched_reset(s_.sched);
    if (!ggml_backend_sched_alloc_graph(s_.sched, g.graph)) {
        log_msg(HARKWELL_LOG_ERROR, "%s: step graph allocation failed — out of memory.", d_.prefix);
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof token);
    ggml_backend_tensor_set(g.pos_ids, &past, 0, sizeof past);
    if (harkwell_status st = scratch::compute_or_log(s_.sched, g.graph,
                                                     "%s: decoder compute failed (n_past=%d)", d_.prefix, past);
        st != HARKWELL_OK)
        return st;
    if (past == 0) {
        if (d_.dump_first) dump_tokens(g, d_.view);
    } else if (d_.dump_gen && dump_name != nullptr) {
        debug::dump_tensor(dump_name, g.output, "decoder.logits_raw.gen");
    }
    if (g.argmax != nullptr) {
        ggml_backend_tensor_get(g.argmax, &last, 0, sizeof last);
    } else {
        // A full graph has no argmax node, so the row is searched on the host. The logarithm of
        // the softmax keeps the order of the logits, so the winner is the same up to rounding.
        last = argmax_last_row(g.output);
    }
    n_past = past + 1;
    // Row `past` is now filled, so the next token goes to past + 1. The cache counts move together
    // with the decoder's own.
    kv_.n_past = kv_.n_used = n_past;
    return HARKWELL_OK;
}

harkwell_status HostDecoder::first(int32_t start_token, int32_t eos) {
    if (harkwell_status st = step(0, start_token, d_.full_first, nullptr); st != HARKWELL_OK) return st;
    if (last != eos) tokens.push_back(last);
    return HARKWELL_OK;
}

// Continues from the `last` and n_past that first() left; if that token was already `eos`, the
// loop does not run. With limit 3, first() leaves n_past at 1 and the steps at positions 1 and 2
// follow, giving at most 3 tokens, the last of which is never fed back.
harkwell_status HostDecoder::rest(int32_t eos, int32_t limit) {
    while (last != eos && n_past < limit) {
        if (s_.abort_now()) return HARKWELL_ERR_ABORTED;
        if (harkwell_status st = step(n_past, last, false, n_past == 20 ? "dec.logits_raw.gen20" : nullptr);
            st != HARKWELL_OK)
            return st;
        // Leaving before the push keeps the end token out of `tokens`.
        if (last == eos) break;
        tokens.push_back(last);
    }
    return HARKWELL_OK;
}

bool ensure_single_kv(encdec::KvCache & kv, ggml_backend_t backend, int n_positions, int t_enc, int d_model,
                      int n_layers, ggml_type type, const char * label) {
    const int n_ctx = n_positions > 0 ? n_positions : 512;
    if (kv.buffer != nullptr && kv.n_enc_padded == t_enc && kv.n_batch <= 1 && kv.n_ctx == n_ctx &&
        kv.k_self->type == type) {
        // Only the counts are rewound and the old cells stay in the buffer. Clearing cross_ready
        // marks the cross rows as belonging to the previous utterance, so they have to be filled
        // again before decoding.
        kv.n_past = kv.n_used = 0;
        kv.cross_ready = false;
        return true;
    }
    return encdec::kv_init(
        kv, backend, {.n_ctx = n_ctx, .n_enc = t_enc, .width = d_model, .n_layers = n_layers, .type = type}, label);
}

harkwell_status run_batch(harkwell_session & s, BackendKind kind, const float * const * pcm, const int32_t * n_samples,
                          int32_t n, const harkwell_run_params * params, RunOne run, RunLockstep lockstep) {
    const bool cpu_like = kind == BackendKind::Cpu || kind == BackendKind::Accel || kind == BackendKind::Unknown;
    // The run parameters reach only the serial path; `lockstep` gets just the audio and its
    // lengths.
    if (!(cpu_like || n == 1 || debug::enabled())) return lockstep(&s, pcm, n_samples, n);
    return run_serially(s, pcm, n_samples, n, run, params, SerialKeep::TranscriptUntilAbort);
}

std::string strip_one_space(std::string text) {
    // Just the first space goes, so two leading spaces leave one; an empty text is returned as it
    // is.
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    return text;
}

harkwell_status decode_lockstep(harkwell_session & s, encdec::KvCache & kv, const LockstepFamily & f,
                                const std::vector<EncodedItem> & items, int64_t encode_total_us, LockstepStats & stats) {
    const size_t N = items.size();
    const int n = static_cast<int>(N);
    const int64_t d = f.view.width;
    int32_t t_max = 0;
    size_t n_valid = 0;
    std::vector<uint8_t> valid(N, 0);
    for (size_t i = 0; i < N; ++i) {
        if (!items[i].valid) continue;
        valid[i] = 1;
        // The longest valid utterance sets the cross width of every lane.
        t_max = std::max(t_max, items[i].t_enc);
        ++n_valid;
    }
    stats.t_max = t_max;
    // With nothing to decode the call still succeeds, and each item gets its own refused result.
    // This return also keeps the later division by the valid count away from zero.
    if (n_valid == 0) {
        for (size_t i = 0; i < N; ++i) s.batch_results.push_back(empty_result(HARKWELL_ERR_INVALID_ARGUMENT));
        return HARKWELL_OK;
    }
    const int32_t lanes = n > 1 ? n : 1;
    if (kv.buffer != nullptr && kv.n_batch == lanes && kv.n_enc_padded == t_max && kv.n_ctx == f.n_ctx &&
        kv.k_self->type == f.kv_type) {
        // A cache of the same shape is kept, but its whole buffer is zeroed so that no rows of the
        // previous batch remain in any lane.
        ggml_backend_buffer_clear(kv.buffer, 0);
        kv.n_past = kv.n_used = 0;
        kv.cross_ready = false;
    } else if (!encdec::kv_init(kv, f.backend,
                                {.n_ctx = f.n_ctx, .n_enc = t_max, .width = d,
                                 .n_layers = static_cast<int32_t>(f.view.layers->size()), .n_batch = n,
                                 .type = f.kv_type},
                                f.tag)) {
        log_msg(HARKWELL_LOG_ERROR, "%s run_batch: batched KV cache allocation failed — out of memory.", f.tag);
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }

    // The clock starts after the cache is ready, so the decode time covers the cross fill and the
    // step loop but not the cache allocation.
    const int64_t t_dec = ggml_time_us();
    if (!fresh_compute_ctx(s, 8388608)) {
        log_msg(HARKWELL_LOG_ERROR, "%s run_batch: compute context allocation failed (cross_kv) — out of memory.",
                f.tag);
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    const TokensGraph cb = build_cross_kv(s.compute_ctx, f.view, kv, {.t_enc = t_max, .n_batch = n, .nodes = 8192});
    if (cb.graph == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, cb.graph)) {
        log_msg(HARKWELL_LOG_ERROR, "%s run_batch: cross_kv graph allocation failed — out of memory.", f.tag);
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    // Lanes lie one after another, each padded with zeros to t_max frames. With t_max 50 and d 4,
    // item 2 starts at float 2 * 50 * 4 = 400. Invalid items keep a lane of zeros, so lane numbers
    // stay equal to item numbers.
    std::vector<float> host(N * static_cast<size_t>(t_max) * static_cast<size_t>(d), 0.0f);
    for (size_t i = 0; i < N; ++i)
        if (valid[i] != 0) std::copy(items[i].rows.begin(), items[i].rows.end(), host.begin() + i * t_max * d);
    ggml_backend_tensor_set(cb.encoder_out, host.data(), 0, host.size() * sizeof(float));
    if (ggml_backend_sched_graph_compute(s.sched, cb.graph) != GGML_STATUS_SUCCESS) return HARKWELL_ERR_GGUF_LOAD;
    // Set only once the fill has been computed, so a failed fill leaves the cache marked as not
    // ready.
    kv.cross_ready = true;

    // Frames past an utterance's own length are hidden; an invalid one keeps its first frame open so that its
    // row never has every key hidden.
    const ggml_fp16_t hidden = ggml_fp32_to_fp16(-65504.0f), open = ggml_fp32_to_fp16(0.0f);
    // One row of t_max entries per lane. With t_max 5, an utterance of 3 frames has entries 0 to 2
    // open and 3 and 4 hidden.
    std::vector<ggml_fp16_t> cross_mask(N * static_cast<size_t>(t_max), hidden);
    for (size_t i = 0; i < N; ++i)
        std::fill_n(cross_mask.begin() + i * t_max, valid[i] != 0 ? std::min(t_max, items[i].t_enc) : 1, open);

    // Makes a step graph for a self window of n_kv rows and hands its tensors to the loop through
    // `io`. Each call frees the context of the graph before it, the cross fill included; the
    // filled cross rows survive because they live in the cache buffer.
    EncDecBuildStep build = [&](int n_kv, EncDecStepIO & io) -> bool {
        if (!fresh_compute_ctx(s, 16777216)) {
            log_msg(HARKWELL_LOG_ERROR, "%s run_batch: compute context allocation failed (step) — out of memory.",
                    f.tag);
            return false;
        }
        const StepBatchedGraph sb = build_step_batched(s.compute_ctx, f.view, kv, {.max_n_kv = n_kv, .t_enc_max = t_max, .n_batch = n});
        if (sb.graph == nullptr || sb.argmax == nullptr) return false;
        ggml_backend_sched_reset(s.sched);
        if (!ggml_backend_sched_alloc_graph(s.sched, sb.graph)) {
            log_msg(HARKWELL_LOG_ERROR, "%s run_batch: step graph allocation failed — out of memory.", f.tag);
            return false;
        }
        io.tokens = sb.token_ids;
        io.positions = sb.pos_ids;
        io.kv_idx = sb.kv_idx;
        io.mask = sb.self_mask;
        io.argmax = sb.argmax;
        io.graph = sb.graph;
        EncDecStepInput in;
        in.tensor = sb.cross_mask;
        // The byte count must equal the size of the graph's cross mask, t_max * n half floats: 3
        // lanes of 5 frames take 30 bytes.
        in.bytes.resize(cross_mask.size() * sizeof(ggml_fp16_t));
        std::memcpy(in.bytes.data(), cross_mask.data(), in.bytes.size());
        io.extra.push_back(std::move(in));
        return true;
    };
    std::vector<std::vector<int32_t>> tokens(N);
    std::vector<uint8_t> truncated(N, 0);
    const std::vector<int32_t> prompt{f.start_token};
    int n_steps = 0;
    const harkwell_status st = run_batched_encdec_step_loop(&s, s.sched, build, prompt, 1, f.window, f.cap, f.n_ctx,
                                                            f.eos, n, valid, tokens, &n_steps, &truncated);
    // An aborted or failed loop leaves here before any result is appended, so the batch then has
    // no partial results.
    if (st != HARKWELL_OK) return st;

    int n_truncated = 0;
    for (size_t i = 0; i < N; ++i) n_truncated += valid[i] != 0 && truncated[i] != 0 ? 1 : 0;
    if (n_truncated > 0) {
        // One truncated lane is enough to mark the session, while each result below carries its
        // own status.
        s.truncated = true;
        log_msg(HARKWELL_LOG_WARN,
                "%s run_batch: %d of %d utterances truncated — decode reached the position cap (%d) before "
                "end-of-stream; those transcripts may be incomplete. This model is intended for short utterances. See "
                "harkwell_capabilities.max_audio_ms.",
                f.tag, n_truncated, n, f.cap);
    }
    stats.decode_us = ggml_time_us() - t_dec;
    const auto m_valid = static_cast<int64_t>(n_valid);
    // Results are appended in item order, refused ones included, so that a result's index matches
    // its utterance.
    for (size_t i = 0; i < N; ++i) {
        if (valid[i] == 0) {
            s.batch_results.push_back(empty_result(HARKWELL_ERR_INVALID_ARGUMENT));
            continue;
        }
        harkwell_session::ResultSet r;
        // raw_text keeps the leading space the tokenizer may give; full_text and the single
        // segment drop it.
        r.raw_text = f.tok->decode(tokens[i].data(), static_cast<int>(tokens[i].size()));
        r.full_text = strip_one_space(r.raw_text);
        SegmentEntry seg;
        seg.text = r.full_text;
        r.segments.push_back(std::move(seg));
        r.returned_timestamps = HARKWELL_TIMESTAMPS_NONE;
        r.has_result = true;
        r.status = truncated[i] != 0 ? HARKWELL_ERR_OUTPUT_TRUNCATED : HARKWELL_OK;
        // The batch time is split evenly over the valid items, whatever their length: 900 us over
        // 3 valid items gives 300 each, and the division drops any remainder.
        r.encode_us = encode_total_us / m_valid;
        r.decode_us = stats.decode_us / m_valid;
        s.batch_results.push_back(std::move(r));
    }
    return HARKWELL_OK;
}

}  // namespace harkwell::rope_stack
