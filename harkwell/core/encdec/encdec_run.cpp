// The single and batched runs of the prompted encoder-decoder families.
#include "core/encdec/encdec_run.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "core/batch.h"
#include "core/encdec/encdec_loop.h"
#include "core/env.h"
#include "core/blocks/fastconformer.h"
#include "core/graph_util.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/blocks/mask_values.h"
#include "core/session_scratch.h"
#include "ggml-backend.h"

namespace harkwell::encdec {

namespace {

// Runs audio through mel features, encoder and decoder, for one utterance or a batch. Encoder
// output is copied to host memory, because each stage rebuilds the session's one compute context
// and so frees the graph before it. What carries over between decoder graphs is the K/V cache: a
// cross pass fills it from the encoder output, the prompt adds the first self rows and each step
// adds one more. run_batch either calls run_single per utterance or run_batch_lockstep, which
// encodes one by one and then decodes all lanes together.
constexpr size_t kEncoderCtx = 8u << 20;
// 4 MiB, used in turn by the cross pass, the prompt pass and each single-token graph of
// run_single.
constexpr size_t kDecoderCtx = 4u << 20;
constexpr size_t kStepCtx = 8u << 20;
constexpr size_t kBatchCrossCtx = 8u << 20;
constexpr size_t kBatchStepCtx = 16u << 20;

// The run's messages of every family, one table: each is "<tag> run: " or "<tag> run_batch: " and a printf
// format of the arguments its site passes.
enum class Say {
    // The enumerators index kRunTexts, so a new one goes at the same place in both lists, with
    // Count kept last.
    NoFrontend,
    EncoderCtx,
    EncoderAlloc,
    EncoderCompute,     // (%d result)
    KvAlloc,            // (%d n_ctx, %d T_enc, %d width, %d layers)
    CrossCtx,
    CrossAlloc,
    PromptCtx,
    PromptAlloc,
    KvFull,             // path A at the cache end (%d n_past)
    StepBound,          // path B at its bound (%d n_kv, %d n_past)
    StepCtx,
    Truncated,          // (%d tokens, %d n_ctx)
    BatchEncoderCtx,
    BatchEncoderAlloc,
    BatchKvAlloc,       // (%d n_ctx, %d T_enc, %d width, %d layers, %d batch)
    BatchCrossCtx,
    BatchCrossAlloc,
    Count
};

// `batch` selects the prefix, "run" or "run_batch"; `text` is the printf format that follows it.
struct RunText {
    bool batch;
    const char * text;
};

// In the order of Say. The conversions in each text must match the arguments its call site passes,
// because the compiler's format checks are switched off for the helpers below.
constexpr RunText kRunTexts[] = {
    {false, "model has no MelFrontend"},
    {false, "encoder compute context allocation failed — out of memory."},
    {false, "encoder graph allocation failed — out of memory."},
    {false, "encoder compute failed (%d)"},
    {false, "KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers) — out of memory. Lower "
            "harkwell_session_params.n_ctx or shorten the audio."},
    {false, "cross-KV compute context allocation failed — out of memory."},
    {false, "cross-KV graph allocation failed — out of memory."},
    {false, "decoder-prompt compute context allocation failed — out of memory."},
    {false, "decoder-prompt graph allocation failed — out of memory."},
    {false, "KV cache full at n_past=%d"},
    {false, "hit max_n_kv=%d at n_past=%d"},
    {false, "step compute context allocation failed — out of memory."},
    {false, "output truncated at %d tokens — decode reached the generation budget / decoder context (%d) before "
            "end-of-stream; the transcript may be incomplete."},
    {true, "encoder compute context allocation failed — out of memory."},
    {true, "encoder graph allocation failed — out of memory."},
    {true, "batched KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers x %d batch) — out of "
           "memory."},
    {true, "cross-KV compute context allocation failed — out of memory."},
    {true, "cross-KV graph allocation failed — out of memory."},
};
// Catches a missing or surplus entry, but not two entries that have changed places.
static_assert(std::size(kRunTexts) == static_cast<size_t>(Say::Count));

// The tag-prefixed texts: "<tag> run: " + rest, or a message of the table.
class Texts {
public:
    // The tag must not be null, and as it becomes part of a printf format it must not contain a
    // percent sign.
    explicit Texts(const char * tag) : tag_(tag) {}
    std::string run(const char * rest) const { return tag_ + " run: " + rest; }
    std::string batch(const char * rest) const { return tag_ + " run_batch: " + rest; }
    std::string operator()(Say say) const {
        const RunText & t = kRunTexts[static_cast<size_t>(say)];
        return t.batch ? batch(t.text) : run(t.text);
    }

private:
    std::string tag_;
};

// The family's texts are formats chosen at run time; a text without arguments goes through "%s".
void error(const char * text) {
    if (text != nullptr) log_msg(HARKWELL_LOG_ERROR, "%s", text);
}
void error(const std::string & text) { error(text.c_str()); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
// Asking for at least one argument keeps plain texts on the overload above, where a percent sign
// is printed as it stands.
template <class A0, class... A>
void error(const char * format, A0 a0, A... a) {
    if (format != nullptr) log_msg(HARKWELL_LOG_ERROR, format, a0, a...);
}

template <class A0, class... A>
void error(const std::string & format, A0 a0, A... a) {
    log_msg(HARKWELL_LOG_ERROR, format.c_str(), a0, a...);
}

// The text is used as a format even when no arguments follow, unlike the plain form of error.
template <class... A>
void warn(const std::string & format, A... a) {
    log_msg(HARKWELL_LOG_WARN, format.c_str(), a...);
}
#pragma GCC diagnostic pop

// Taps with a null tensor are skipped, so a builder may list one it did not create.
void dump(const std::vector<Tap> & taps) {
    for (const Tap & t : taps)
        if (t.tensor != nullptr) debug::dump_tensor(t.name.c_str(), t.tensor, t.stage.c_str());
}

// Replaces the session's compute context. All tensors and graphs built in the old one die with it,
// including the encoder output, hence the reset of enc_out. Anything still needed must be read
// back before this call. On failure compute_ctx is left null.
bool new_compute_ctx(RunSession & s, size_t bytes) {
    if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
    s.enc_out = nullptr;
    s.compute_ctx = graph::new_context(bytes);
    return s.compute_ctx != nullptr;
}

// Creates the scheduler on first use and keeps it in the session, so later runs and stages share
// the same one.
bool ensure_sched(RunSession & s, const RunFamily & f) {
    if (s.sched != nullptr) return true;
    s.sched = scratch::new_sched(s, f.plan->backends, 16384);
    return s.sched != nullptr;
}

// Decides between the two decode paths: true means a fresh small graph per token, false one fixed
// step graph. An Unknown backend counts as CPU.
bool cpu_like(const RunFamily & f) {
    const BackendKind k = f.plan->primary_kind;
    return k == BackendKind::Cpu || k == BackendKind::Accel || k == BackendKind::Unknown;
}

// The reset drops the scheduler's hold on the previous graph, so results of that graph must be
// read before this. Inputs can be set only after it succeeds, when the tensors have memory.
bool alloc(RunSession & s, ggml_cgraph * g) {
    ggml_backend_sched_reset(s.sched);
    return ggml_backend_sched_alloc_graph(s.sched, g);
}

// Leaves the raw ggml status in r so that the caller can print it.
bool compute(RunSession & s, ggml_cgraph * g, int & r) {
    r = static_cast<int>(ggml_backend_sched_graph_compute(s.sched, g));
    return r == GGML_STATUS_SUCCESS;
}

// Host argmax of the last row; ties keep the lowest id.
int32_t last_row_argmax(ggml_tensor * logits) {
    // Needs tightly packed F32 logits with one row per position. With V = 1000 and n = 4 the read
    // starts at float 3000, which is byte 12000.
    const int64_t V = logits->ne[0], n = logits->ne[1];
    std::vector<float> row(static_cast<size_t>(V));
    ggml_backend_tensor_get(logits, row.data(), static_cast<size_t>((n - 1) * V) * sizeof(float),
                            row.size() * sizeof(float));
    int32_t best = 0;
    for (int64_t i = 1; i < V; ++i)
        if (row[static_cast<size_t>(i)] > row[static_cast<size_t>(best)]) best = static_cast<int32_t>(i);
    return best;
}

// Reads one I32 from the start of the tensor, so a graph used with it must put the wanted id
// first.
int32_t read_argmax(ggml_tensor * t) {
    int32_t v = 0;
    ggml_backend_tensor_get(t, &v, 0, sizeof v);
    return v;
}

// Stores the ids and turns them into text. run_single calls it on success and also when decoding
// stops early, so the part decoded so far is kept.
void finish(const RunFamily & f, RunSession & s, const std::vector<int32_t> & ids, const harkwell_run_params * p,
            int64_t t_dec0) {
    s.decode_us = ggml_time_us() - t_dec0;
    s.ids = ids;
    // With no tokens the timing and the empty id list are stored, but no segment is added and
    // has_result is not set.
    if (ids.empty()) return;
    std::string raw, full;
    f.texts_of(ids, p, raw, full);
    s.raw_text = raw;
    s.full_text = full;
    SegmentEntry seg;
    seg.text = full;
    // Appends rather than replaces, so the session's earlier segments must have been cleared
    // before decoding.
    s.segments.push_back(seg);
    s.returned_timestamps = 0;
    s.has_result = true;
}

// The result of an utterance that has nothing but a status to report.
harkwell_session::ResultSet failed(harkwell_status status) {
    harkwell_session::ResultSet r;
    r.status = status;
    return r;
}

// Falls back to 1024 positions when the family gives none.
int decoder_positions(const RunFamily & f) { return f.max_positions > 0 ? f.max_positions : 1024; }

}  // namespace

// Maps 2 to F16 and 1 to F32. Any other value gives GGML_TYPE_COUNT, which is the end marker of
// the enum and not a storage type. The cache allocations below differ: there everything but 1
// means F16.
ggml_type graph_type(int32_t kv_type) {
    return kv_type == 2 ? GGML_TYPE_F16 : kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_COUNT;
}

// Builds, runs and reads back the encoder for one utterance. On success `out` holds width *
// out_frames floats with one frame after another; on failure out_frames is not written. The
// `batch` flag changes which messages are logged, not the computation.
harkwell_status encode_to_host(const RunFamily & f, RunSession & s, const std::vector<float> & mel, int n_frames,
                               std::vector<float> & out, int & out_frames, int64_t & encode_us, bool batch) {
    const Texts tx(f.tag);
    // Silences some of the failures in a batch; the out-of-memory messages are logged either way.
    const bool quiet = batch && f.quiet_batch_encoder;
    if (n_frames <= 0) return HARKWELL_ERR_INVALID_ARGUMENT;
    if (!new_compute_ctx(s, kEncoderCtx)) {
        error(tx(batch ? Say::BatchEncoderCtx : Say::EncoderCtx));
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    const EncoderIO e = f.encoder(s.compute_ctx, n_frames, graph_type(s.kv_type), s.flash_encoder);
    if (e.mel_in == nullptr || e.output == nullptr || e.graph == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    if (!ensure_sched(s, f)) {
        if (!quiet) error(tx.run("ggml_backend_sched_new failed"));
        return HARKWELL_ERR_GGUF_LOAD;
    }
    if (!alloc(s, e.graph)) {
        error(tx(batch ? Say::BatchEncoderAlloc : Say::EncoderAlloc));
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    // The byte count comes from the tensor, so mel must hold at least as much data as mel_in.
    ggml_backend_tensor_set(e.mel_in, mel.data(), 0, ggml_nbytes(e.mel_in));
    dump({{"enc.mel.in", "encoder.mel", e.mel_in}});
    if (e.pos_emb_in != nullptr) {
        // P is the number of relative positions and the second value is the index of the middle
        // one: P = 199 gives 99, with 99 rows on either side.
        const int64_t P = e.pos_emb_in->ne[1];
        s.pos_emb = fastconformer::rel_pos_table(f.enc_d_model, {P, (P + 1) / 2 - 1});
        ggml_backend_tensor_set(e.pos_emb_in, s.pos_emb.data(), 0, ggml_nbytes(e.pos_emb_in));
        dump({{"enc.pos_emb", "encoder.pos_emb", e.pos_emb_in}});
    }
    // The count stays with the scheduler, so the decoder passes of run_single use it without
    // setting it again.
    configure_sched_n_threads(s.sched, s.n_threads);
    const int64_t t0 = ggml_time_us();
    int r = 0;
    if (!compute(s, e.graph, r)) {
        if (!quiet) error(tx(Say::EncoderCompute), r);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    // Added, not assigned: a batch sums all its utterances in one counter, and run_single sets its
    // own to zero first.
    encode_us += ggml_time_us() - t0;
    dump(e.taps);
    // Points into the compute context, so it is valid until new_compute_ctx runs again.
    s.enc_out = e.output;
    const int64_t w = e.output->ne[0], T = e.output->ne[1];
    if (w < 1 || T < 1) {
        if (!quiet)
            error(tx.run("encoder output has degenerate shape [%d, %d]"), static_cast<int>(w), static_cast<int>(T));
        return HARKWELL_ERR_GGUF_LOAD;
    }
    // The host copy is what the cross pass reads; by then the encoder graph has been freed.
    out.resize(static_cast<size_t>(w * T));
    ggml_backend_tensor_get(e.output, out.data(), 0, out.size() * sizeof(float));
    out_frames = static_cast<int>(T);
    return HARKWELL_OK;
}

// Transcribes one utterance: features, encoder, cross pass, prompt pass, then one token at a time.
// Failures before the first token return at once, while later ones go through finish and keep the
// partial text.
harkwell_status run_single(const RunFamily & f, RunSession & s, const float * pcm, int32_t n_samples,
                           const harkwell_run_params * params) {
    const Texts tx(f.tag);
    s.ids.clear();
    if (s.abort_now()) return HARKWELL_ERR_ABORTED;
    debug::init();
    if (f.mel == nullptr) {
        error(tx(Say::NoFrontend));
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }
    int n_mels = 0, n_frames = 0;
    const int64_t t0 = ggml_time_us();
    if (const int st = f.mel->compute(pcm, n_samples, s.mel, n_mels, n_frames, 0); st != 0) {
        error(tx.run("MelFrontend::compute failed (%s)"), harkwell_status_string(static_cast<harkwell_status>(st)));
        return static_cast<harkwell_status>(st);
    }
    s.frontend_us = ggml_time_us() - t0;
    if (f.pos_emb_max_len > 0) {
        const int te = f.predict_t_enc(n_frames, f.subsampling_factor);
        // The unsigned comparison rejects a negative length too: -1 becomes 4294967295, which is
        // above any limit.
        if (static_cast<unsigned>(te) > static_cast<unsigned>(f.pos_emb_max_len)) {
            error(tx.run("input too long — %d encoder frames exceed the %d the model supports (~%.0f s max). See "
                         "harkwell_capabilities.max_audio_ms."),
                  te, f.pos_emb_max_len, static_cast<double>(f.max_audio_ms) / 1000.0);
            return HARKWELL_ERR_INPUT_TOO_LONG;
        }
    }
    int t_enc = 0;
    s.encode_us = 0;
    if (harkwell_status st = encode_to_host(f, s, s.mel, n_frames, s.enc_out_host, t_enc, s.encode_us, false);
        st != HARKWELL_OK)
        return st;
    std::vector<int32_t> prompt;
    if (harkwell_status st = f.prompt(params, prompt, true); st != HARKWELL_OK) return st;
    const int n = static_cast<int>(prompt.size());

    KvCache & kv = s.kv;
    // The cache is kept for the next run when it has one lane and the same number of encoder
    // frames, since its cross rows are sized by t_enc.
    if (kv.buffer != nullptr && (kv.n_enc != t_enc || kv.n_batch != 1)) kv.free();
    if (kv.buffer != nullptr) {
        // The old rows stay in memory; the prompt pass starts again at row 0. cross_ready goes
        // back to false because the cross rows belong to the previous audio.
        kv.n_past = kv.n_used = 0;
        kv.cross_ready = false;
    } else {
        const int M = decoder_positions(f);
        // With 1024 positions, a session n_ctx of 300 gives 300, while 2000 or 0 gives 1024.
        const int n_ctx = s.n_ctx > 0 ? std::min(s.n_ctx, M) : M;
        CacheShape shape;
        shape.n_ctx = n_ctx;
        shape.n_enc = t_enc;
        shape.width = f.width;
        shape.n_layers = f.n_layers;
        shape.type = s.kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16;
        if (!kv_init(kv, f.plan->primary, shape, f.tag)) {
            error(tx(Say::KvAlloc), n_ctx, t_enc, f.width, f.n_layers);
            return HARKWELL_ERR_OUT_OF_MEMORY;
        }
    }
    // A prompt longer than the context would write past the cache.
    if (n > kv.n_ctx) {
        error(tx.run("prompt of %d tokens does not fit the decoder context (%d)"), n, kv.n_ctx);
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }
    const int64_t t_dec0 = ggml_time_us();
    int r = 0;

    // Cross K/V of this input.
    if (!new_compute_ctx(s, kDecoderCtx)) {
        error(tx(Say::CrossCtx));
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    const StackGraph cg = f.cross_kv(s.compute_ctx, kv, t_enc, 1);
    if (cg.graph == nullptr) {
        error(tx.run("build_cross_kv_graph failed"));
        return HARKWELL_ERR_GGUF_LOAD;
    }
    if (!alloc(s, cg.graph)) {
        error(tx(Say::CrossAlloc));
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    // The encoder output must fill encoder_out exactly as the tensor's size demands: width times
    // t_enc floats.
    ggml_backend_tensor_set(cg.encoder_out, s.enc_out_host.data(), 0, ggml_nbytes(cg.encoder_out));
    if (!compute(s, cg.graph, r)) {
        error(tx.run("cross_kv compute failed (%d)"), r);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    // Set once the compute has succeeded, so a failed pass does not leave the cache marked as
    // filled.
    kv.cross_ready = true;

    // Prompt prefill.
    if (!new_compute_ctx(s, kDecoderCtx)) {
        error(tx(Say::PromptCtx));
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    const bool dumps = debug::enabled();
    // The whole prompt goes in as n tokens starting at row 0.
    const DecoderIO pd = f.decoder(s.compute_ctx, kv, n, 0, t_enc, !dumps, s.flash_decoder);
    const StackGraph & pg = pd.g;
    if (pg.logits == nullptr || pg.graph == nullptr) {
        error(tx.run("build_decoder_graph_kv (prompt) failed"));
        return HARKWELL_ERR_GGUF_LOAD;
    }
    if (!alloc(s, pg.graph)) {
        error(tx(Say::PromptAlloc));
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    std::vector<int32_t> pos(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(pg.token_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
    if (pg.causal_mask != nullptr) {
        std::vector<float> mask(static_cast<size_t>(n) * n, 0.0f);
        // Row i may see columns 0 to i. For n = 4, row 1 hides columns 2 and 3 and the last row
        // hides nothing.
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j) mask[static_cast<size_t>(i) * n + j] = mask::kHidden;
        ggml_backend_tensor_set(pg.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
    }
    if (!compute(s, pg.graph, r)) {
        error(tx.run("decoder prompt compute failed (%d)"), r);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    dump(pd.taps);
    // Rows 0 to n - 1 are now filled, so the next token goes to row n.
    kv.n_past = kv.n_used = n;
    // finish adds a segment to the list, so the previous result has to go first. A failure before
    // this point returns without reaching the clear.
    s.clear_result();

    const int eos = f.eos_id;
    // Limited by the free rows as well as by max_tokens: n_ctx = 448 and n = 4 leave 444 even if
    // max_tokens is 1000.
    const int budget = std::min(kv.n_ctx - n, f.max_tokens);
    std::vector<int32_t> ids;
    // The first token comes from the prompt pass itself. With dumps on it is picked on the host
    // from the last row of logits. It must be read now, before either path below replaces the
    // compute context.
    int32_t last = pg.argmax != nullptr && !dumps ? read_argmax(pg.argmax) : last_row_argmax(pg.logits);
    // No budget test comes before this, so even a budget of 0 keeps one token unless it is the end
    // token.
    if (last != eos) ids.push_back(last);
    harkwell_status status = HARKWELL_OK;
    // Early exit that still stores the tokens so far. It bypasses the truncation warning below, as
    // the status already tells why the text ends.
    const auto stop = [&](harkwell_status st) {
        finish(f, s, ids, params, t_dec0);
        return st;
    };

    if (cpu_like(f) && !s.force_step_graph) {
        // One small graph per token; the largest one is reserved first so later allocations do not grow.
        if (new_compute_ctx(s, kDecoderCtx)) {
            const DecoderIO big = f.decoder(s.compute_ctx, kv, 1, kv.n_ctx - 1, t_enc, true, s.flash_decoder);
            if (big.g.graph != nullptr) ggml_backend_sched_reserve(s.sched, big.g.graph);
        }
        // Iteration i starts with i + 1 ids, the first one from the prompt. A budget of 10
        // therefore means at most nine steps.
        for (int i = 0; last != eos && kv.n_ctx - n >= 2 && static_cast<int>(ids.size()) < budget; ++i) {
            if (s.abort_requested()) {
                s.aborted = true;
                return stop(HARKWELL_ERR_ABORTED);
            }
            const int n_past = n + i;
            if (n_past >= kv.n_ctx) {
                if (f.warn_at_bound) warn(tx(Say::KvFull), n_past);
                break;
            }
            // A step that cannot run is a failure of the run, not a cut transcript: 4 with the text so far.
            if (!new_compute_ctx(s, kDecoderCtx)) {
                error(tx.run("decoder step compute context allocation failed — out of memory."));
                status = HARKWELL_ERR_GGUF_LOAD;
                break;
            }
            // The cache is the one thing shared between steps: this graph handles a single token
            // at row n_past, and its context is freed at the next iteration.
            const DecoderIO dg = f.decoder(s.compute_ctx, kv, 1, n_past, t_enc, true, s.flash_decoder);
            if (dg.g.graph == nullptr || dg.g.argmax == nullptr || !alloc(s, dg.g.graph)) {
                error(tx.run("decoder step graph failed at n_past=%d"), n_past);
                status = HARKWELL_ERR_GGUF_LOAD;
                break;
            }
            // The input is the token chosen last, which has no row in the cache yet; the argmax
            // read below is the one after it.
            ggml_backend_tensor_set(dg.g.token_ids, &last, 0, sizeof last);
            ggml_backend_tensor_set(dg.g.pos_ids, &n_past, 0, sizeof n_past);
            if (!compute(s, dg.g.graph, r)) {
                error(tx.run("decoder step compute failed (%d, n_past=%d)"), r, n_past);
                status = HARKWELL_ERR_GGUF_LOAD;
                break;
            }
            // Advanced after a successful compute, so a failed step does not count its row as
            // filled.
            kv.n_past = kv.n_used = n_past + 1;
            last = read_argmax(dg.g.argmax);
            if (last == eos) break;
            ids.push_back(last);
        }
    } else {
        // Smallest doubling of 1024 that holds the prompt and the budget: 1500 rows give 2048.
        int L = 1024;
        while (L < n + budget) L *= 2;
        // The cap still leaves room for every step, because n + budget is at most n_ctx. With n =
        // 4, budget = 444 and n_ctx = 448, L is 1024 and n_kv becomes 448.
        const int n_kv = std::min(L, kv.n_ctx);
        if (!new_compute_ctx(s, kStepCtx)) {
            error(tx(Say::StepCtx));
            return stop(HARKWELL_ERR_OUT_OF_MEMORY);
        }
        // Built and allocated once, then run for every token. Its width is fixed, so the mask
        // decides which rows count.
        const StackGraph sg = f.step(s.compute_ctx, kv, n_kv, t_enc, s.flash_decoder);
        if (sg.graph == nullptr || sg.argmax == nullptr) {
            error(tx.run("build_step_graph failed"));
            return stop(HARKWELL_ERR_GGUF_LOAD);
        }
        if (!alloc(s, sg.graph)) {
            error(tx.run("step graph allocation failed — out of memory."));
            return stop(HARKWELL_ERR_OUT_OF_MEMORY);
        }
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), mask::hidden_f16());
        // The prompt rows are visible from the start; the rest stay hidden until a step writes
        // them.
        for (int i = 0; i < n && i < n_kv; ++i) mask[static_cast<size_t>(i)] = mask::open_f16();
        for (int n_past = n; last != eos && kv.n_ctx - n >= 2 && static_cast<int>(ids.size()) < budget; ++n_past) {
            if (s.abort_requested()) {
                s.aborted = true;
                return stop(HARKWELL_ERR_ABORTED);
            }
            if (n_past >= std::max(n_kv, n)) {
                if (f.warn_at_bound) warn(tx(Say::StepBound), n_kv, n_past);
                break;
            }
            // The row index tensor is I64 while the position is I32, hence a second variable of
            // the wider type.
            const int64_t row = n_past;
            // Opened before the compute because a token also attends to itself. Rows opened by
            // earlier steps stay open in this host copy.
            mask[static_cast<size_t>(n_past)] = mask::open_f16();
            ggml_backend_tensor_set(sg.token_ids, &last, 0, sizeof last);
            ggml_backend_tensor_set(sg.pos_ids, &n_past, 0, sizeof n_past);
            ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
            // The full mask is sent each time, as the allocator may have reused the tensor's
            // memory during the previous compute.
            ggml_backend_tensor_set(sg.self_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            if (!compute(s, sg.graph, r)) {
                error(tx.run("step compute failed (%d, n_past=%d)"), r, n_past);
                status = HARKWELL_ERR_GGUF_LOAD;
                break;
            }
            kv.n_past = kv.n_used = n_past + 1;
            last = read_argmax(sg.argmax);
            if (last == eos) break;
            ids.push_back(last);
        }
    }
    // Reaching here without the end token and without an error means that the budget or the
    // context ran out. The text is kept and reported as truncated.
    if (status == HARKWELL_OK && last != eos) {
        s.truncated = true;
        warn(tx(Say::Truncated), static_cast<int>(ids.size()), kv.n_ctx);
    }
    finish(f, s, ids, params, t_dec0);
    if (status != HARKWELL_OK) return status;
    return s.truncated ? HARKWELL_ERR_OUTPUT_TRUNCATED : HARKWELL_OK;
}

// Returns OK once all utterances have been handled; individual failures are found in
// batch_results, which gets one entry per utterance in input order.
harkwell_status run_batch(const RunFamily & f, RunSession & s, const float * const * pcm, const int32_t * n_samples,
                          int32_t n, const harkwell_run_params * params) {
    // Lock-step needs more than one utterance, a backend that is not CPU-like and flash attention
    // in the decoder. Debug dumps also force the one-by-one path.
    if (n != 1 && !cpu_like(f) && s.flash_decoder && !debug::enabled())
        return run_batch_lockstep(f, s, pcm, n_samples, n, params);
    for (int32_t i = 0; i < n; ++i) {
        if (s.abort_now()) return HARKWELL_ERR_ABORTED;
        // The status of an utterance with null or empty audio. It fails alone and the loop goes
        // on.
        harkwell_status st = HARKWELL_ERR_INVALID_ARGUMENT;
        if (pcm[i] != nullptr && n_samples[i] > 0) st = run_single(f, s, pcm[i], n_samples[i], params);
        // A text cut by the budget stays with its utterance, as on the lock-step path.
        if (st == HARKWELL_OK || st == HARKWELL_ERR_OUTPUT_TRUNCATED)
            s.batch_results.push_back(s.capture_result(st));
        else
            s.batch_results.push_back(failed(st));
    }
    return HARKWELL_OK;
}

// Decodes the batch in one cache with a lane per utterance. An utterance that fails in the
// features or the encoder keeps its lane but is marked inactive. A failure in the shared decoder
// stages ends the whole call before any result is added.
harkwell_status run_batch_lockstep(const RunFamily & f, RunSession & s, const float * const * pcm,
                                   const int32_t * n_samples, int32_t n, const harkwell_run_params * params) {
    const Texts tx(f.tag);
    debug::init();
    std::vector<int32_t> prompt;
    // One prompt serves all lanes, which is what allows them to advance in lock-step.
    if (harkwell_status st = f.prompt(params, prompt, false); st != HARKWELL_OK) return st;
    const int n_prompt = static_cast<int>(prompt.size());
    const size_t N = static_cast<size_t>(n);

    // Features in parallel, one thread inside each job.
    std::vector<std::vector<float>> mels(N);
    std::vector<int> frames(N, 0);
    // Bytes rather than vector<bool>, whose packed bits could not be written from several threads
    // at once.
    std::vector<uint8_t> ok(N, 0);
    // The default stands for an utterance dropped without a more specific status.
    std::vector<harkwell_status> status(N, HARKWELL_ERR_INVALID_ARGUMENT);
    const int64_t t_mel0 = ggml_time_us();
    // Each job writes only the entries at its own index, so no lock is needed. It returns true
    // even when its features fail, leaving ok at 0 for that utterance.
    parallel_for_all(n, s.n_threads > 0 ? s.n_threads : default_n_threads(8), [&](int i) {
        const size_t k = static_cast<size_t>(i);
        int n_mels = 0, fr = 0;
        if (pcm[i] != nullptr && n_samples[i] > 0 && f.mel->compute(pcm[i], n_samples[i], mels[k], n_mels, fr, 1) == 0 &&
            fr > 0) {
            frames[k] = fr;
            ok[k] = 1;
        }
        return true;
    });
    const int64_t mel_us = ggml_time_us() - t_mel0;

    std::vector<std::vector<float>> encs(N);
    std::vector<int> t_enc(N, 0);
    int T_max = 0;
    int64_t enc_us = 0;
    // Encoding is serial because all utterances share the session's compute context and scheduler.
    for (size_t i = 0; i < N; ++i) {
        if (s.abort_now()) return HARKWELL_ERR_ABORTED;
        if (!ok[i]) continue;
        // The length is predicted from the mel frames, so audio that is too long is turned away
        // before an encoder graph is built for it.
        const int te = f.predict_t_enc(frames[i], f.subsampling_factor);
        if (f.pos_emb_max_len > 0 && te > f.pos_emb_max_len) {
            error(tx.batch("utterance %d too long — %d encoder frames exceed the %d the model supports (~%.0f s max). "
                           "See harkwell_capabilities.max_audio_ms."),
                  static_cast<int>(i), te, f.pos_emb_max_len, static_cast<double>(f.max_audio_ms) / 1000.0);
            status[i] = HARKWELL_ERR_INPUT_TOO_LONG;
            ok[i] = 0;
            continue;
        }
        int got = 0;
        if (encode_to_host(f, s, mels[i], frames[i], encs[i], got, enc_us, true) != HARKWELL_OK) {
            ok[i] = 0;
            continue;
        }
        t_enc[i] = got;
        // The cache and the cross mask are sized by the longest real encoder output, not by the
        // prediction.
        T_max = std::max(T_max, got);
    }
    // No utterance got through the encoder, so there is nothing to decode and each slot receives
    // its failure.
    if (T_max <= 0) {
        for (size_t i = 0; i < N; ++i) s.batch_results.push_back(failed(status[i]));
        return HARKWELL_OK;
    }

    int G = 1024;
    while (G < n_prompt + f.max_tokens) G *= 2;
    const int M = decoder_positions(f);
    const int n_ctx = s.n_ctx > 0 ? std::min(s.n_ctx, M) : M;
    // Example: a prompt of 4 and 1500 tokens give G = 2048, which a context of 1024 cuts to 1024.
    const int kv_cap = std::min(G, n_ctx);
    // The lock-step loop writes prompt rows without a bound: a prompt past the cache would write outside it.
    if (n_prompt > kv_cap) {
        error(tx.batch("prompt of %d tokens does not fit the decoder context (%d)"), n_prompt, kv_cap);
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }
    const int64_t E = f.width;
    KvCache & kv = s.kv;
    // Reuse needs an exact match of lanes, encoder frames and context, because all three shape the
    // buffer.
    if (kv.buffer != nullptr && kv.n_batch == n && kv.n_enc == T_max && kv.n_ctx == kv_cap) {
        ggml_backend_buffer_clear(kv.buffer, 0);
        kv.n_past = kv.n_used = 0;
        kv.cross_ready = false;
    } else {
        kv.free();
        CacheShape shape;
        shape.n_ctx = kv_cap;
        shape.n_enc = T_max;
        shape.width = f.width;
        shape.n_layers = f.n_layers;
        shape.n_batch = n > 1 ? n : 1;
        shape.type = s.kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16;
        if (!kv_init(kv, f.plan->primary, shape, f.tag)) {
            error(tx(Say::BatchKvAlloc), kv_cap, T_max, f.width, f.n_layers, n);
            return HARKWELL_ERR_OUT_OF_MEMORY;
        }
    }
    const int64_t t_dec0 = ggml_time_us();
    if (!new_compute_ctx(s, kBatchCrossCtx)) {
        error(tx(Say::BatchCrossCtx));
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    const StackGraph cg = f.cross_kv(s.compute_ctx, kv, T_max, n);
    if (cg.graph == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    if (!alloc(s, cg.graph)) {
        error(tx(Say::BatchCrossAlloc));
        return HARKWELL_ERR_OUT_OF_MEMORY;
    }
    // Utterance i starts at i * T_max * E, which relies on the encoder's width being f.width. With
    // T_max = 100 and E = 512, utterance 2 starts at float 102400. Shorter and dropped ones are
    // padded with zeros.
    std::vector<float> packed(N * static_cast<size_t>(T_max) * static_cast<size_t>(E), 0.0f);
    for (size_t i = 0; i < N; ++i)
        if (ok[i])
            std::copy(encs[i].begin(), encs[i].end(), packed.begin() + static_cast<ptrdiff_t>(i * T_max * E));
    ggml_backend_tensor_set(cg.encoder_out, packed.data(), 0, packed.size() * sizeof(float));
    if (ggml_backend_sched_graph_compute(s.sched, cg.graph) != GGML_STATUS_SUCCESS) return HARKWELL_ERR_GGUF_LOAD;
    kv.cross_ready = true;

    // A finite hidden value: a lane that dropped out still averages finite rows.
    std::vector<uint8_t> cross_mask(N * static_cast<size_t>(T_max) * sizeof(ggml_fp16_t));
    {
        std::vector<ggml_fp16_t> v(N * static_cast<size_t>(T_max), mask::hidden_f16());
        for (size_t i = 0; i < N; ++i) {
            // A lane with 60 of 100 frames opens rows 0 to 59, so its padding is not attended to.
            // A dropped lane opens row 0 alone, so that its attention has one row to weigh.
            const int visible = std::min(T_max, ok[i] ? t_enc[i] : 1);
            for (int k = 0; k < visible; ++k)
                v[i * static_cast<size_t>(T_max) + static_cast<size_t>(k)] = mask::open_f16();
        }
        // Kept as raw bytes because that is how the step loop takes an extra input.
        std::memcpy(cross_mask.data(), v.data(), cross_mask.size());
    }
    // The first graph is kept narrow and the loop doubles it when needed. For a small cache it
    // starts at the largest power of two that fits: kv_cap = 50 gives 32.
    int step0 = 64;
    if (kv_cap < 64) {
        step0 = 1;
        while (step0 * 2 <= kv_cap) step0 *= 2;
    }
    const EncDecBuildStep build = [&](int n_kv, EncDecStepIO & io) -> bool {
        // Frees the previous step graph. The cache has its own buffer, so the rows written so far
        // are still there for the wider graph.
        if (!new_compute_ctx(s, kBatchStepCtx)) return false;
        const StackGraph g = f.step_batched(s.compute_ctx, kv, n_kv, T_max, n, s.flash_decoder);
        if (g.graph == nullptr || g.argmax == nullptr) return false;
        if (!alloc(s, g.graph)) return false;
        io.tokens = g.token_ids;
        io.positions = g.pos_ids;
        io.kv_idx = g.kv_idx;
        io.mask = g.self_mask;
        io.argmax = g.argmax;
        io.graph = g.graph;
        // The entry takes its own copy of the mask; it is added on every build because the loop
        // empties the list first.
        io.extra.push_back({g.cross_mask, cross_mask});
        return true;
    };
    std::vector<std::vector<int32_t>> tokens(N);
    std::vector<uint8_t> truncated(N, 0);
    configure_sched_n_threads(s.sched, s.n_threads);
    // Passing `ok` as the active lanes keeps dropped utterances from producing tokens, and kv_cap
    // as the position limit ends decoding before it passes the last cache row.
    if (harkwell_status st = run_batched_encdec_step_loop(&s, s.sched, build, prompt, n_prompt, step0, f.max_tokens,
                                                          kv_cap, f.eos_id, n, ok, tokens, nullptr, &truncated);
        st != HARKWELL_OK)
        return st;
    const int64_t dec_us = ggml_time_us() - t_dec0;
    // Lanes that were really decoded; the batch's times are divided among them.
    int64_t c = std::count(ok.begin(), ok.end(), uint8_t{1});
    c = std::max<int64_t>(c, 1);
    for (size_t i = 0; i < N; ++i) {
        if (!ok[i]) {
            s.batch_results.push_back(failed(status[i]));
            continue;
        }
        harkwell_session::ResultSet r;
        // An utterance whose token list is empty still gets a segment and has_result here, unlike
        // in finish.
        f.texts_of(tokens[i], params, r.raw_text, r.full_text);
        SegmentEntry seg;
        seg.text = r.full_text;
        r.segments.push_back(seg);
        r.has_result = true;
        r.status = HARKWELL_OK;
        // Truncation is marked on the utterance and on the session, while the call itself still
        // returns OK.
        if (i < truncated.size() && truncated[i]) {
            r.status = HARKWELL_ERR_OUTPUT_TRUNCATED;
            s.truncated = true;
        }
        // Each decoded utterance reports an equal share and not its own time: 900 ms of decoding
        // over 3 lanes is shown as 300 ms each.
        r.frontend_us = mel_us / c;
        r.encode_us = enc_us / c;
        r.decode_us = dec_us / c;
        s.batch_results.push_back(std::move(r));
    }
    if (env::flag("HARKWELL_PERF_DEBUG"))
        log_msg(HARKWELL_LOG_DEBUG,
                (tx.batch("n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  "
                          "decode=%.1fms (batched)"))
                    .c_str(),
                n, T_max, kv_cap, n_prompt, mel_us / 1000.0, enc_us / 1000.0, n, dec_us / 1000.0);
    return HARKWELL_OK;
}

}  // namespace harkwell::encdec
