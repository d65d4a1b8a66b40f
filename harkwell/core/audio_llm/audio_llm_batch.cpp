// The lock-step batch of the audio-LLM families: context checks, the batched cache, one batched prefill, the
// shared step loop and one result per utterance.
#include "core/audio_llm/audio_llm_batch.h"

#include <algorithm>
#include <cstdarg>

#include "core/audio_llm/audio_llm_run.h"
#include "core/backend.h"
#include "core/batch.h"
#include "core/family_setup.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/session_scratch.h"
#include "core/tokenizer.h"
#include "ggml-backend.h"

namespace harkwell::audio_llm {

namespace {

// A family's message text (empty: nothing); arguments the text does not use are ignored.
void say(const std::string * text, ...) {
    // The text comes in by pointer because va_start may not be given a reference as its last named
    // parameter. An empty text returns before the argument list is opened.
    if (text->empty()) return;
    std::va_list args;
    va_start(args, text);
    log_vmsg(HARKWELL_LOG_ERROR, text->c_str(), args);
    va_end(args);
}

// The batched cache for n utterances of n_ctx positions: the kept one, cleared, when its shape matches.
harkwell_status ensure_cache(const LockstepFamily & f, Session & s, int32_t n, int32_t n_ctx) {
    // A kept cache still holds the previous batch's rows, so it is zeroed before reuse. Both the
    // utterance count and the positions must match exactly; a larger cache is not reused for a
    // smaller batch.
    if (s.kv_batched.k != nullptr && s.kv_batched_n == n && s.kv_batched_ctx == n_ctx) {
        ggml_backend_buffer_clear(s.kv_batched.buf, 0);
        return HARKWELL_OK;
    }
    s.kv_batched.free();
    // The recorded shape is reset before the allocation and set again only once it succeeds, so a
    // failure leaves no shape that a later batch could match.
    s.kv_batched_n = s.kv_batched_ctx = 0;
    if (!causal_lm::kv_init_batched(s.kv_batched, f.plan->primary, n_ctx, f.n_kv_heads, f.head_dim, f.n_layers, n,
                                    family_setup::kv_element(s.kv_type))) {
        say(&f.texts.kv_alloc, n_ctx, n);
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    s.kv_batched_n = n;
    s.kv_batched_ctx = n_ctx;
    return HARKWELL_OK;
}

// A fresh compute context and the graph allocated on the scheduler.
harkwell_status prepare(const LockstepFamily & f, harkwell_session & s, size_t mib, const std::string & ctx_text) {
    // The shift turns MiB into bytes: 32 becomes 33554432.
    if (scratch::renew_compute_ctx(s, mib << 20)) return HARKWELL_OK;
    say(&ctx_text);
    return f.ctx_failed;
}

harkwell_status allocate(const LockstepFamily & f, harkwell_session & s, ggml_cgraph * graph,
                         const std::string & text) {
    if (scratch::alloc_graph(s, graph)) return HARKWELL_OK;
    say(&text);
    return f.alloc_failed;
}

// Prefills every active prompt; first[b] is the arg-max after utterance b's last prompt row.
harkwell_status prefill(const LockstepFamily & f, harkwell_session & s, const causal_lm::KvCache & kv,
                        const std::vector<BatchItem> & items, int T, int A, std::vector<int32_t> & first) {
    const int32_t n = static_cast<int32_t>(items.size());
    if (harkwell_status st = prepare(f, s, f.prefill_ctx_mib, f.texts.prefill_ctx); st != HARKWELL_OK) return st;
    // The builder needs an audio bound of at least 1, so a batch without audio rows still passes
    // 1.
    const PrefillBatchedGraph g = f.prefill(s.compute_ctx, kv, T, std::max(A, 1), n);
    if (g.graph == nullptr || g.argmax == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    // The scheduler must exist before the graph is allocated on it. The step graph later goes onto
    // the same one, without a second call here.
    if (!scratch::ensure_sched(s, *f.plan, f.sched_nodes)) return HARKWELL_ERR_GGUF_LOAD;
    if (harkwell_status st = allocate(f, s, g.graph, f.texts.prefill_alloc); st != HARKWELL_OK) return st;

    const int64_t H = f.hidden;
    const size_t rows = static_cast<size_t>(T) * static_cast<size_t>(n);
    // The defaults describe a plain text row: token 0, nothing added, embedding kept whole.
    // Padding and inactive utterances stay that way, so only active prompts need filling in.
    std::vector<int32_t> ids(rows, 0);
    std::vector<float> added(rows * static_cast<size_t>(H), 0.0f);
    std::vector<float> keep(rows, 1.0f);
    std::vector<int64_t> kv_idx(rows);
    std::vector<int32_t> last(static_cast<size_t>(n), 0);
    std::vector<int32_t> positions(static_cast<size_t>(T));
    for (int t = 0; t < T; ++t) positions[static_cast<size_t>(t)] = t;
    for (int32_t b = 0; b < n; ++b) {
        const size_t base = static_cast<size_t>(b) * static_cast<size_t>(T);
        // Cache rows are set before the active check because the graph writes T rows for every
        // utterance, and an inactive one needs valid indices too.
        for (int t = 0; t < T; ++t) kv_idx[base + static_cast<size_t>(t)] = t;
        const BatchItem & x = items[static_cast<size_t>(b)];
        if (!x.active) continue;
        const int L = static_cast<int>(x.ids.size());
        // The copy fits because T is the longest active prompt; the rows from L to T - 1 keep
        // token 0.
        std::copy(x.ids.begin(), x.ids.end(), ids.begin() + static_cast<int64_t>(base));
        // Only whole audio rows count: 2500 floats at a width of 1024 give 2. The loop stops at
        // the smaller of this and the number of placements, so it does not read past the audio.
        const size_t have = H > 0 ? x.audio.size() / static_cast<size_t>(H) : 0;
        for (size_t a = 0; a < x.audio_rows.size() && a < have; ++a) {
            const int32_t p = x.audio_rows[a];
            // A row outside this prompt is skipped, since with the base added it could land in
            // padding or in a neighbouring utterance.
            if (p < 0 || p >= L) continue;
            const size_t row = base + static_cast<size_t>(p);
            // Keep 0 wipes the placeholder's embedding and the added row takes its place. With T =
            // 5, placement 2 of utterance 1 becomes flat row 7.
            keep[row] = 0.0f;
            std::copy_n(x.audio.begin() + static_cast<int64_t>(a) * H, H,
                        added.begin() + static_cast<int64_t>(row) * H);
        }
        // The index counts within the utterance, without the base. For L = 3 and T = 5 it is 2,
        // and the causal mask hides padding rows 3 and 4 from that row, so padding does not change
        // the first token.
        last[static_cast<size_t>(b)] = L - 1;
    }
    std::vector<ggml_fp16_t> mask;
    fill_causal_mask(mask, T);
    ggml_backend_tensor_set(g.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.added, added.data(), 0, added.size() * sizeof(float));
    ggml_backend_tensor_set(g.keep, keep.data(), 0, keep.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(g.kv_idx, kv_idx.data(), 0, kv_idx.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.last_rows, last.data(), 0, last.size() * sizeof(int32_t));
    if (scratch::compute(s, g.graph) != GGML_STATUS_SUCCESS) return HARKWELL_ERR_GGUF_LOAD;
    first.assign(static_cast<size_t>(n), 0);
    ggml_backend_tensor_get(g.argmax, first.data(), 0, first.size() * sizeof(int32_t));
    return HARKWELL_OK;
}

}  // namespace

// Only two texts are filled in; the other four stay empty and log nothing. The order of the
// conversions must match the arguments run_lockstep and ensure_cache pass, and the family name
// becomes part of the format, so it must hold no percent sign.
LockstepTexts LockstepTexts::worded_for(const std::string & family) {
    LockstepTexts t;
    t.too_long = family +
                 " run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room for output within "
                 "the %d-token context (need %d). Shorten the audio (see harkwell_capabilities.max_audio_ms) or split it.";
    t.kv_alloc = family +
                 " run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of memory. Lower "
                 "harkwell_session_params.n_ctx or the batch size.";
    return t;
}

// place_audio(4, 3) gives rows 4, 5, 6; a zero or negative n empties the list.
void BatchItem::place_audio(int first, int n) {
    audio_rows.resize(static_cast<size_t>(std::max(n, 0)));
    for (int a = 0; a < n; ++a) audio_rows[static_cast<size_t>(a)] = first + a;
}

// The plan is kept as a pointer, so it must outlive this object. The width read from the embedding
// table is also the stride with which prefill copies audio rows.
void LockstepFamily::use_decoder(const BackendPlan & backends, const DecoderView & view, int32_t eos) {
    plan = &backends;
    hidden = static_cast<int32_t>(view.token_embd->ne[0]);
    n_kv_heads = view.params.n_kv_heads;
    head_dim = view.params.head_dim;
    n_layers = static_cast<int32_t>(view.layers.size());
    eos_id = eos;
}

void LockstepFamily::keep_free(int32_t positions, int32_t max_new_tokens) {
    context = positions;
    reserve = max_new_tokens;
    // With 256 new tokens, a longest prompt of 900 needs 1156 positions, which rounds up to 2048,
    // or to 1500 if that is the context. The cap still leaves room, because run_lockstep has
    // already refused any prompt that does not fit together with the reserve.
    cache_plan = [positions, max_new_tokens](int T_max, int) {
        return CachePlan{std::min(cache_positions(static_cast<int64_t>(T_max) + max_new_tokens), positions),
                         max_new_tokens};
    };
}

void LockstepFamily::plain_text(const Tokenizer & tok, const int32_t * counts, int32_t sample_rate, bool keep_special) {
    // The end time is computed in 64 bits, as samples times 1000 soon exceeds 32: 40000 samples at
    // 16000 Hz give 2500 ms.
    finish = [&tok, counts, sample_rate, keep_special](int32_t b, const std::vector<int32_t> & tokens) {
        const int n = static_cast<int>(tokens.size());
        std::string raw = tok.decode(tokens.data(), n);
        harkwell_session::ResultSet r =
            text_result(keep_special ? raw : tok.decode_text(tokens.data(), n), static_cast<int64_t>(counts[b]) * 1000 / sample_rate);
        // This replaces the raw text that text_result set from the displayed text, so special
        // tokens survive here even when they are dropped from the transcript.
        r.raw_text = std::move(raw);
        return r;
    };
}

harkwell_status prepare_items(harkwell_session & s, const float * const * pcm, const int32_t * counts, int32_t n,
                              const std::function<bool(int32_t)> & front,
                              const std::function<void(int32_t, BatchItem &)> & prepare,
                              std::vector<BatchItem> & items, int64_t & frontend_us) {
    // One byte per utterance rather than vector<bool>, whose packed bits could not be written from
    // several threads at once.
    std::vector<uint8_t> rows(static_cast<size_t>(n), 0);
    const int64_t t0 = ggml_time_us();
    parallel_for_all(n, harkwell::batch_threads(s), [&](int i) {
        // A front end that fails only leaves its flag at 0. The item then stays inactive with its
        // default status, and the other utterances go on.
        if (pcm[i] != nullptr && counts[i] > 0 && front(i)) rows[static_cast<size_t>(i)] = 1;
        return true;
    });
    // This is the elapsed time of the whole parallel pass, not the sum over utterances.
    frontend_us = ggml_time_us() - t0;
    items.assign(static_cast<size_t>(n), BatchItem{});
    for (int32_t i = 0; i < n; ++i) {
        if (s.abort_now()) return HARKWELL_ERR_ABORTED;
        if (rows[static_cast<size_t>(i)] != 0) prepare(i, items[static_cast<size_t>(i)]);
    }
    return HARKWELL_OK;
}

bool lockstep_wanted(bool flash, int32_t n) { return flash && n > 1 && !debug::enabled(); }

harkwell_session::ResultSet text_result(std::string text, int64_t t1_ms) {
    harkwell_session::ResultSet r;
    // The text is copied twice before the segment takes it by move, so these lines must stay ahead
    // of that move.
    r.full_text = text;
    r.raw_text = text;
    r.returned_timestamps = HARKWELL_TIMESTAMPS_NONE;
    r.has_result = true;
    r.status = HARKWELL_OK;
    SegmentEntry seg;
    seg.text = std::move(text);
    seg.t0_ms = 0;
    seg.t1_ms = t1_ms;
    r.segments.push_back(std::move(seg));
    return r;
}

// Results are appended in item order, and only after the step loop has succeeded; a batch that
// fails earlier appends none and returns the status instead.
harkwell_status run_lockstep(const LockstepFamily & f, Session & s, std::vector<BatchItem> & items,
                             int64_t frontend_us, int64_t encode_us) {
    const int32_t n = static_cast<int32_t>(items.size());
    LockstepStats stats;
    stats.n = n;
    stats.frontend_us = frontend_us;
    stats.encode_us = encode_us;
    for (int32_t b = 0; b < n; ++b) {
        BatchItem & x = items[static_cast<size_t>(b)];
        if (!x.active) continue;
        const int T = static_cast<int>(x.ids.size());
        // With a context of 2048 and a reserve of 256, a prompt of 1792 rows passes and one of
        // 1793 is refused. A refusal affects only its own utterance.
        if (static_cast<int64_t>(f.context) < static_cast<int64_t>(T) + f.reserve) {
            say(&f.texts.too_long, b, x.n_audio(), T - x.n_audio(), f.context, T + f.reserve);
            x.active = false;
            x.status = HARKWELL_ERR_INPUT_TOO_LONG;
            continue;
        }
        x.status = HARKWELL_OK;
        // Maxima are taken after the check, so a refused prompt does not enlarge the cache or the
        // padding of the others.
        stats.T_max = std::max(stats.T_max, T);
        stats.A_max = std::max(stats.A_max, x.n_audio());
        ++stats.n_active;
    }
    // Leaving here also keeps the division by the active count below from dividing by zero.
    if (stats.n_active == 0) {
        for (const BatchItem & x : items) s.batch_results.push_back(empty_result(x.status));
        return HARKWELL_OK;
    }

    const CachePlan plan = f.cache_plan(stats.T_max, stats.A_max);
    stats.n_ctx = plan.n_ctx;
    // The cache has a sequence for each item, inactive ones included, so b indexes the items, the
    // cache and the graph outputs alike.
    if (harkwell_status st = ensure_cache(f, s, n, plan.n_ctx); st != HARKWELL_OK) return st;
    const int64_t t_prefill = ggml_time_us();
    std::vector<int32_t> first;
    if (harkwell_status st = prefill(f, s, s.kv_batched, items, stats.T_max, stats.A_max, first); st != HARKWELL_OK)
        return st;
    stats.prefill_us = ggml_time_us() - t_prefill;

    causal_lm::StepBatchedState state;
    std::vector<std::vector<int32_t>> generated(static_cast<size_t>(n));
    for (int32_t b = 0; b < n; ++b) {
        const BatchItem & x = items[static_cast<size_t>(b)];
        state.active.push_back(x.active ? 1 : 0);
        state.tokens.push_back(first[static_cast<size_t>(b)]);
        // Decoding continues from each prompt's own length, not from the padded T_max.
        state.positions.push_back(static_cast<int32_t>(x.ids.size()));
        // The prefill's arg-max is already the first output token, so it enters the list before
        // any step runs.
        if (x.active) generated[static_cast<size_t>(b)].push_back(first[static_cast<size_t>(b)]);
    }
    // The first tokens are in host memory and the prompt rows in the session's cache, so the
    // prefill graph's context is no longer needed.
    if (harkwell_status st = prepare(f, s, f.step_ctx_mib, f.texts.step_ctx); st != HARKWELL_OK) return st;
    const StepBatchedGraph g = f.step(s.compute_ctx, s.kv_batched, plan.n_ctx, n);
    if (g.graph == nullptr || g.argmax == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    if (harkwell_status st = allocate(f, s, g.graph, f.texts.step_alloc); st != HARKWELL_OK) return st;
    configure_sched_n_threads(s.sched, s.n_threads);
    causal_lm::StepLoopStats loop;
    std::vector<uint8_t> truncated;
    if (harkwell_status st = causal_lm::run_batched_step_loop(&s, s.sched, g.io(), n, plan.n_ctx, f.eos_id,
                                                              plan.max_new_tokens, state, generated, &loop, &truncated);
        st != HARKWELL_OK)
        return st;
    stats.steps = loop.steps;
    stats.step_us = loop.elapsed_us;

    const int64_t share = stats.n_active;
    for (int32_t b = 0; b < n; ++b) {
        const BatchItem & x = items[static_cast<size_t>(b)];
        if (!x.active) {
            s.batch_results.push_back(empty_result(x.status));
            continue;
        }
        std::vector<int32_t> & tokens = generated[static_cast<size_t>(b)];
        // Measured before the end token is removed, so the statistic includes it.
        stats.longest = std::max(stats.longest, static_cast<int32_t>(tokens.size()));
        if (!tokens.empty() && tokens.back() == f.eos_id) tokens.pop_back();
        harkwell_session::ResultSet r = f.finish(b, tokens);
        if (static_cast<size_t>(b) < truncated.size() && truncated[static_cast<size_t>(b)] != 0) {
            // This overrides the status finish set, but the partial text stays in the result.
            r.status = HARKWELL_ERR_OUTPUT_TRUNCATED;
            s.truncated = true;
        }
        r.frontend_us = frontend_us / share;
        r.encode_us = encode_us / share;
        // Utterances decode together, so each gets an equal share in whole microseconds: 100 over
        // 3 gives 33 each.
        r.decode_us = ((f.decode_counts_prefill ? stats.prefill_us : 0) + stats.step_us) / share;
        s.batch_results.push_back(std::move(r));
    }
    if (f.report) f.report(stats);
    return HARKWELL_OK;
}

}  // namespace harkwell::audio_llm
