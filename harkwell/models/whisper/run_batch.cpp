// Whisper's batched run: utterances of one window are encoded one after the other and decoded together, one
// token per utterance per step, through one batched step graph over a shared cache. Anything the batched
// path cannot reproduce exactly as the single run would goes to the single run.
#include <algorithm>
#include <cstring>
#include <limits>
#include <random>

#include "core/graph_util.h"
#include "core/backend.h"
#include "core/batch.h"
#include "core/env.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "models/whisper/run_common.h"

namespace harkwell::whisper {

namespace {

using ResultSet = harkwell_session::ResultSet;

// Produces one ResultSet per utterance, in input order, in the session's batch results. Short
// utterances get their spectrograms in parallel, pass the encoder one by one, and are decoded in
// lock step by BatchDecoder, where the input index is also the lane index. Lanes share one
// position counter, which works because their prompts have equal length. Kind decides the route
// and may change on the way: a Short utterance that meets a problem turns Long and goes to
// whisper_run afterwards. Results are appended only at the end, so an abort in the batched path
// adds none.
enum class Kind { Invalid, Long, Short };

// State of one input, filled stage by stage. Invalid and Long inputs keep their entry and an idle
// lane, so indices stay equal to input positions.
struct Utterance {
    Kind kind = Kind::Short;
    // An entry still without a result after batched decoding is handed to the single run.
    bool has_result = false;
    ResultSet result;
    std::vector<float> mel;  // frame after frame
    // Host copy of the encoder output, since the session's tensor is used again for the next
    // utterance before the cross cache is filled.
    std::vector<float> enc;  // [D, T_enc]
    int32_t T_enc = 0;
    std::vector<int32_t> prompt;
    std::string detected;
    // Measured in the first attempt only and reused for the decisions at higher temperatures.
    float no_speech = 0.0f;
    std::mt19937 rng;
    // The current attempt.
    std::vector<int32_t> all_tokens, text_tokens;
    // Includes the log probability of the end token, which n_sampled counts as well.
    double sum_logprob = 0.0;
    int32_t n_sampled = 0;
    // The token to feed at the next position.
    int32_t last = 0;
    bool finished = false;
    // Separates a real end from the other reasons for being finished: an idle lane is finished
    // without having sampled anything.
    bool eot_sampled = false;
    // The decision.
    bool decided = false;
    // Overwritten by each attempt until the utterance is decided, so the last temperature's output
    // stands if none met the thresholds.
    std::vector<int32_t> kept_all, kept_text;
};

bool batched_kind(BackendKind k) {
    switch (k) {
    case BackendKind::Metal:
    case BackendKind::Vulkan:
    case BackendKind::Cuda:
    case BackendKind::Rocm:
    case BackendKind::Sycl:
    case BackendKind::Gpu: return true;
    default: return false;
    }
}

// Frees the previous context, so graphs and tensors built in it are gone and must be rebuilt. The
// size is zeroed first, so a failed allocation leaves a null context with size 0.
bool fresh_compute_ctx(WhisperSession & s, size_t bytes) {
    if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
    s.compute_ctx_size = 0;
    s.compute_ctx = graph::new_context(bytes);
    if (s.compute_ctx == nullptr) return false;
    s.compute_ctx_size = bytes;
    return true;
}

ResultSet failed(harkwell_status status) {
    ResultSet r;
    r.status = status;
    return r;
}

// The single run of one utterance, as the serial form records it.
ResultSet single(WhisperSession & s, const float * pcm, int32_t n, const harkwell_run_params * params) {
    const harkwell_status st = whisper_run(&s, pcm, n, params);
    // A failed or aborted single run leaves only its status in the batch; partial text it may have
    // installed in the session is not captured.
    return st == HARKWELL_OK ? s.capture_result(HARKWELL_OK) : failed(st);
}

// Decodes the lanes together at one position per step. Set the public fields first, then call
// fill_cross once, which also builds the first step graph, then attempt once per temperature. It
// refers to the caller's utterances, whose number must not change meanwhile.
class BatchDecoder {
public:
    BatchDecoder(WhisperSession & s, const WhisperModel & m, std::vector<Utterance> & u, const RunShape & shape)
        : s_(s), m_(m), u_(u), shape_(shape), B_(static_cast<int>(u.size())) {}

    // Number of self-attention cache rows per lane; decoding stops there.
    int32_t cap = 0;
    // Attended length of the current step graph, and the row stride of self_mask_.
    int32_t tier = 0;
    int32_t L = 0;
    // Count of context tokens, hence also the position of the start token.
    int32_t shared_prefix = 0;
    int32_t T_max = 0;
    TokenRules rules;

    // Computes the cross-attention cache from the stored encoder outputs. It depends on the audio
    // alone, so one fill serves the attempts at each temperature.
    harkwell_status fill_cross() {
        const WhisperHParams & hp = m_.hparams;
        const int64_t D = hp.decoder_d_model;
        if (!fresh_compute_ctx(s_, 16 * k_mib)) return HARKWELL_ERR_GGUF_LOAD;
        const WhisperDecoderGraph g = build_cross_kv_graph_batched(s_.compute_ctx, m_.weights, hp, s_.kv, T_max, B_);
        if (g.graph == nullptr || g.encoder_out == nullptr) return HARKWELL_ERR_GGUF_LOAD;
        if (ensure_sched(s_, m_) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
        ggml_backend_sched_reset(s_.sched);
        if (!ggml_backend_sched_alloc_graph(s_.sched, g.graph)) return HARKWELL_ERR_GGUF_LOAD;
        // Each lane gets T_max frames, so lane i starts at i * T_max * D; idle lanes and the tail
        // of shorter outputs stay zero.
        std::vector<float> enc(static_cast<size_t>(B_) * T_max * D, 0.0f);
        for (int i = 0; i < B_; ++i)
            if (u_[i].kind == Kind::Short)
                std::copy(u_[i].enc.begin(), u_[i].enc.end(), enc.begin() + static_cast<int64_t>(i) * T_max * D);
        ggml_backend_tensor_set(g.encoder_out, enc.data(), 0, enc.size() * sizeof(float));
        if (ggml_backend_sched_graph_compute(s_.sched, g.graph) != GGML_STATUS_SUCCESS) return HARKWELL_ERR_GGUF_LOAD;
        s_.kv.cross_ready = true;
        // Padding frames must not be attended: a lane with 1200 encoder frames under a T_max of
        // 1500 has its last 300 columns closed.
        cross_mask_.assign(static_cast<size_t>(B_) * T_max, ggml_fp32_to_fp16(k_mask_off));
        for (int i = 0; i < B_; ++i) {
            // An idle lane still sees one row, so its attention row is never empty.
            const int open = u_[i].kind == Kind::Short ? std::min(T_max, u_[i].T_enc) : 1;
            for (int c = 0; c < open; ++c) cross_mask_[static_cast<size_t>(i) * T_max + c] = ggml_fp32_to_fp16(0.0f);
        }
        // Starts at 64, or at the largest power of two that fits a smaller cap: a cap of 40 gives
        // 32.
        tier = cap >= 64 ? 64 : 1;
        while (cap < 64 && tier * 2 <= cap) tier *= 2;
        return build_tier();
    }

    // One attempt of every batched utterance at temperature T: 0, 13 or 4.
    harkwell_status attempt(int k, float T) {
        const int64_t V = m_.hparams.vocab_size;
        // Closing the mask is enough to restart: rows left by the previous attempt stay hidden
        // until this one writes them again. The tier keeps the size it had grown to.
        self_mask_.assign(static_cast<size_t>(B_) * tier, ggml_fp32_to_fp16(k_mask_off));
        // The random state, no_speech and the decision are deliberately left alone. Decided lanes
        // are decoded again too, but the caller ignores their output.
        for (Utterance & x : u_) {
            x.all_tokens.clear();
            x.text_tokens.clear();
            x.sum_logprob = 0.0;
            x.n_sampled = 0;
            x.last = 0;
            x.eot_sampled = false;
            x.finished = x.kind != Kind::Short;
        }
        const int32_t no_ts = m_.hparams.no_timestamps_token_id;
        // Prompts are fed through the same one-token step graph, one position for the whole batch
        // at a time.
        for (int p = 0; p < L; ++p) {
            std::vector<int32_t> tokens(static_cast<size_t>(B_));
            for (int i = 0; i < B_; ++i) tokens[i] = u_[i].kind == Kind::Short ? u_[i].prompt[p] : feed_eot();
            if (harkwell_status st = step(p, tokens); st != HARKWELL_OK) return st;
            // At this position the logits follow the start token, which is where the silence
            // probability is read, before language and task tokens are fed. The range check keeps
            // the index no_ts - 1 inside the row.
            if (k == 0 && p == shared_prefix && no_ts - 1 >= 0 && no_ts - 1 < V) {
                read_logits();
                for (int i = 0; i < B_; ++i)
                    if (u_[i].kind == Kind::Short) u_[i].no_speech = no_speech_probability(row(i), V, no_ts);
            }
        }
        // The logits left by the last prompt position predict the first output token.
        read_logits();
        for (int i = 0; i < B_; ++i)
            if (!u_[i].finished) take(i, true, T);
        // One token has been taken already, so the bound allows at most k_max_step_tokens samples
        // per lane.
        for (int pos = L; pos < L + k_max_step_tokens - 1; ++pos) {
            if (std::all_of(u_.begin(), u_.end(), [](const Utterance & x) { return x.finished; }) || pos >= cap) break;
            std::vector<int32_t> tokens(static_cast<size_t>(B_));
            // The graph has a fixed lane count, so finished lanes still need a token; their logits
            // are no longer read.
            for (int i = 0; i < B_; ++i) tokens[i] = u_[i].finished ? feed_eot() : u_[i].last;
            if (harkwell_status st = step(pos, tokens); st != HARKWELL_OK) return st;
            read_logits();
            for (int i = 0; i < B_; ++i)
                if (!u_[i].finished) take(i, false, T);
        }
        return HARKWELL_OK;
    }

private:
    // Finished lanes are fed the end token, or the start token when the vocabulary has no end row.
    int32_t feed_eot() const {
        return shape_.eot < m_.hparams.vocab_size ? shape_.eot : m_.hparams.decoder_start_token_id;
    }

    float * row(int i) { return logits_.data() + static_cast<size_t>(i) * m_.hparams.vocab_size; }

    void read_logits() {
        // Reads the whole batch back at once, one vocabulary-sized row per lane. Must follow a
        // step, before the next one replaces the logits.
        logits_.resize(static_cast<size_t>(B_) * m_.hparams.vocab_size);
        ggml_backend_tensor_get(graph_.logits, logits_.data(), 0, logits_.size() * sizeof(float));
    }

    // Samples one token for lane i and updates its counters.
    void take(int i, bool first, float T) {
        Utterance & x = u_[i];
        const Sampled sp = prepare_and_sample(row(i), rules, x.all_tokens, first, T, x.rng, scratch_, nullptr);
        x.sum_logprob += sp.logprob;
        x.n_sampled += 1;
        x.last = sp.token;
        // The end token is scored but not stored: three tokens and an end give n_sampled 4 and
        // all_tokens of size 3.
        if (sp.token == shape_.eot) {
            x.finished = true;
            x.eot_sampled = true;
            return;
        }
        x.all_tokens.push_back(sp.token);
        if (is_text_token(sp.token, shape_.timestamp_begin, m_.hparams.vocab_size)) x.text_tokens.push_back(sp.token);
    }

    // Builds and allocates the step graph for the current tier. The cached keys and values live in
    // the session's own buffer, so what earlier steps wrote survives the rebuild.
    harkwell_status build_tier() {
        if (!fresh_compute_ctx(s_, 32 * k_mib)) return HARKWELL_ERR_GGUF_LOAD;
        const encdec::LaneStep lanes{.max_n_kv = tier, .t_enc_max = T_max, .n_batch = B_, .flash = s_.flash_attn_dec};
        graph_ = build_step_graph_batched(s_.compute_ctx, m_.weights, m_.hparams, s_.kv, lanes);
        if (graph_.logits == nullptr || graph_.graph == nullptr) return HARKWELL_ERR_GGUF_LOAD;
        ggml_backend_sched_reset(s_.sched);
        if (!ggml_backend_sched_alloc_graph(s_.sched, graph_.graph)) return HARKWELL_ERR_GGUF_LOAD;
        tiers_built += 1;
        return HARKWELL_OK;
    }

    // Grows the attended length until it covers position p; rows keep what positions 0 .. p - 1 opened.
    harkwell_status ensure_tier(int p) {
        // The length doubles up to cap: with tier 64 and cap 448, position 64 moves it to 128, and
        // later growth gives 256 and then 448.
        int next = tier;
        while (p >= next && next < cap) next = std::min(next * 2, cap);
        if (next == tier) return HARKWELL_OK;
        tier = next;
        // The stride of the mask is the tier, so the old layout cannot be extended in place; it is
        // rebuilt and the earlier columns reopened.
        self_mask_.assign(static_cast<size_t>(B_) * tier, ggml_fp32_to_fp16(k_mask_off));
        for (int i = 0; i < B_; ++i)
            for (int c = 0; c < p; ++c) self_mask_[static_cast<size_t>(i) * tier + c] = ggml_fp32_to_fp16(0.0f);
        return build_tier();
    }

    harkwell_status step(int p, const std::vector<int32_t> & tokens) {
        // Checked at each position, so an abort takes effect within one token step.
        if (s_.abort_now()) return HARKWELL_ERR_ABORTED;
        // Must come before the mask is written, because growing the tier changes the stride used
        // below.
        if (ensure_tier(p) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
        // One position for all lanes, which is also the cache row written: with three lanes at p =
        // 7, both arrays hold {7, 7, 7}.
        std::vector<int32_t> pos(static_cast<size_t>(B_), p);
        std::vector<int64_t> rows(static_cast<size_t>(B_), p);
        // A token attends to itself too, so its own column is opened before the compute.
        for (int i = 0; i < B_; ++i) self_mask_[static_cast<size_t>(i) * tier + p] = ggml_fp32_to_fp16(0.0f);
        // Every input before every compute: the allocator may reuse an input's memory once it has been read.
        ggml_backend_tensor_set(graph_.token_id, tokens.data(), 0, tokens.size() * sizeof(int32_t));
        ggml_backend_tensor_set(graph_.pos_id, pos.data(), 0, pos.size() * sizeof(int32_t));
        ggml_backend_tensor_set(graph_.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
        ggml_backend_tensor_set(graph_.self_mask, self_mask_.data(), 0, self_mask_.size() * sizeof(ggml_fp16_t));
        ggml_backend_tensor_set(graph_.cross_mask, cross_mask_.data(), 0, cross_mask_.size() * sizeof(ggml_fp16_t));
        if (ggml_backend_sched_graph_compute(s_.sched, graph_.graph) != GGML_STATUS_SUCCESS)
            return HARKWELL_ERR_GGUF_LOAD;
        return HARKWELL_OK;
    }

    WhisperSession & s_;
    const WhisperModel & m_;
    std::vector<Utterance> & u_;
    const RunShape & shape_;
    // Counts all inputs, idle lanes included, and fixes the batch size of graphs, masks and cache.
    const int B_;
    WhisperStepGraph graph_;
    // Half-float masks, one row per lane: 0 lets a column through, k_mask_off closes it.
    std::vector<ggml_fp16_t> self_mask_, cross_mask_;
    std::vector<float> logits_;
    std::vector<double> scratch_;

public:
    int tiers_built = 0;
};

}  // namespace

// Runs the utterances one after the other and appends one entry for each. A bad input or failed
// run is recorded in its own entry and the call still returns OK; an abort ends the call but keeps
// the entries already appended.
harkwell_status whisper_run_batch_serial(WhisperSession & s, const float * const * pcm, const int32_t * counts,
                                         int32_t n, const harkwell_run_params * params) {
    for (int32_t i = 0; i < n; ++i) {
        if (s.abort_now()) return HARKWELL_ERR_ABORTED;
        if (pcm[i] == nullptr || counts[i] <= 0) s.batch_results.push_back(failed(HARKWELL_ERR_INVALID_ARGUMENT));
        else s.batch_results.push_back(single(s, pcm[i], counts[i], params));
    }
    return HARKWELL_OK;
}

// Batched entry point. Situations that concern the whole batch fall back to the serial form at
// once; those of one utterance are settled later by changing its kind.
harkwell_status whisper_run_batch(harkwell_session * session, const float * const * pcm, const int32_t * counts,
                                  int32_t n, const harkwell_run_params * params) {
    if (session == nullptr || pcm == nullptr || counts == nullptr || n <= 0) return HARKWELL_ERR_INVALID_ARGUMENT;
    const auto * mp = static_cast<const WhisperModel *>(session->model);
    if (mp == nullptr || mp->ops != &arch || mp->store.plan.backends.empty() || !mp->mel)
        return HARKWELL_ERR_INVALID_ARGUMENT;
    const WhisperModel & m = *mp;
    const WhisperHParams & hp = m.hparams;
    auto & s = static_cast<WhisperSession &>(*session);

    const void * ext_ptr = params != nullptr ? params->ext : nullptr;
    // A rejected extension fails the whole call, before any utterance gets an entry.
    if (harkwell_status st = harkwell_ext_check(ext_ptr, HARKWELL_EXT_WHRN, 80); st != HARKWELL_OK) return st;
    harkwell_whisper_run_ext ext;
    harkwell_whisper_run_ext_init(&ext);
    if (ext_ptr != nullptr) std::memcpy(&ext, ext_ptr, sizeof ext);
    const int32_t granularity = params != nullptr ? params->timestamps : HARKWELL_TIMESTAMPS_NONE;
    const bool want_ts = granularity == HARKWELL_TIMESTAMPS_DEFAULT || granularity == HARKWELL_TIMESTAMPS_SEGMENT;
    debug::init();
    const auto serial = [&] { return whisper_run_batch_serial(s, pcm, counts, n, params); };
    // Batching needs several utterances, an accelerator and flash attention. Option combinations
    // that whisper_run refuses go there as well, so that each utterance records the usual error.
    if (n == 1 || !batched_kind(m.store.plan.primary_kind) || !s.flash_attn_dec || debug::enabled() ||
        granularity == HARKWELL_TIMESTAMPS_WORD ||
        (ext.prompt_condition == HARKWELL_WHISPER_PROMPT_ALL_SEGMENTS && !ext.condition_on_prev_tokens))
        return serial();

    const RunShape shape = run_shape(m);
    int32_t task_token = -1, lang_token = -1;
    if (resolve_task_and_language(m, params, true, task_token, lang_token) != HARKWELL_OK) return serial();
    const int32_t prev_sot = prev_sot_of(m);
    const bool has_ids = ext.prompt_tokens != nullptr && ext.n_prompt_tokens != 0;
    const bool has_text = ext.initial_prompt != nullptr && ext.initial_prompt[0] != '\0';
    if (prev_sot < 0 && (has_ids || has_text)) return serial();
    std::vector<int32_t> user_prompt;
    if (build_user_prompt(m, ext, prev_sot, shape.eot, true, user_prompt) != HARKWELL_OK) return serial();
    std::vector<int32_t> shared;
    if (!user_prompt.empty()) {
        shared.push_back(prev_sot);
        shared.insert(shared.end(), user_prompt.begin(), user_prompt.end());
    }
    // Every batched prompt has this length; one the decoder context cannot hold is the single run's to refuse.
    const int32_t L = static_cast<int32_t>(shared.size()) + 1 + (shape.multilingual ? 2 : 0) + (want_ts ? 0 : 1);
    if (L >= hp.max_target_positions) return serial();
    const std::vector<float> temps = temperature_schedule(ext);

    std::vector<Utterance> u(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        if (pcm[i] == nullptr || counts[i] <= 0) {
            u[i].kind = Kind::Invalid;
            u[i].result = failed(HARKWELL_ERR_INVALID_ARGUMENT);
            u[i].has_result = true;
        } else if (counts[i] > shape.n_samples_max) {
            u[i].kind = Kind::Long;
        }
    }
    const int threads = s.n_threads > 0 ? s.n_threads : default_n_threads(8);
    int64_t t = ggml_time_us();
    // Each worker writes only its own entry of u, so no lock is needed. A failure is recorded in
    // kind and the callback still returns true.
    parallel_for_all(n, threads, [&](int i) {
        Utterance & x = u[static_cast<size_t>(i)];
        if (x.kind != Kind::Short) return true;
        std::vector<float> padded(static_cast<size_t>(shape.n_samples_max), 0.0f);
        std::memcpy(padded.data(), pcm[i], static_cast<size_t>(std::min(counts[i], shape.n_samples_max)) * sizeof(float));
        std::vector<float> feats;
        int mels = 0, frames = 0;
        // Only a spectrogram of exactly one window can reach the encoder; anything else is the single run's.
        if (m.mel->compute(padded.data(), shape.n_samples_max, feats, mels, frames, 1) != 0 || frames < 1 ||
            mels != hp.num_mel_bins || frames != shape.window_frames) {
            x.kind = Kind::Long;
            return true;
        }
        // Transposed from band order to frame order, as whisper_run does, because the encoder
        // takes whole frames.
        x.mel.resize(feats.size());
        for (int mel = 0; mel < mels; ++mel)
            for (int f = 0; f < frames; ++f)
                x.mel[static_cast<size_t>(f) * mels + mel] = feats[static_cast<size_t>(mel) * frames + f];
        return true;
    });
    const int64_t front_us = ggml_time_us() - t;

    int64_t enc_us = 0;
    int32_t T_max = 0;
    for (int i = 0; i < n; ++i) {
        Utterance & x = u[static_cast<size_t>(i)];
        if (x.kind != Kind::Short) continue;
        if (s.abort_now()) return HARKWELL_ERR_ABORTED;
        t = ggml_time_us();
        int T_enc = 0;
        // An encoder failure does not end the batch: the utterance turns Long and the single run
        // tries again, recording its own status.
        if (run_whisper_encoder_on_window(s, m, x.mel.data(), hp.num_mel_bins, shape.window_frames, false, T_enc) !=
                HARKWELL_OK ||
            T_enc < 1) {
            x.kind = Kind::Long;
            continue;
        }
        enc_us += ggml_time_us() - t;
        x.enc.resize(static_cast<size_t>(s.enc_out.n_state) * s.enc_out.n_frames);
        ggml_backend_tensor_get(s.enc_out.tensor, x.enc.data(), 0, x.enc.size() * sizeof(float));
        x.T_enc = T_enc;
        T_max = std::max(T_max, T_enc);
        // The language is settled per utterance, so one batch can mix languages. Detection has to
        // run before the next encoder pass replaces the session's encoder output.
        int32_t lang = lang_token;
        if (lang < 0 && shape.multilingual && !m.lang_token_ids.empty()) {
            int index = -1;
            // Unlike an encoder failure, an error in detection ends the whole call.
            if (detect_language(s, m, T_enc, index) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
            if (index >= 0) {
                lang = m.lang_token_ids[static_cast<size_t>(index)];
                if (static_cast<size_t>(index) < m.lang_codes.size()) x.detected = m.lang_codes[static_cast<size_t>(index)];
            }
        }
        if (shape.multilingual && lang < 0) {
            x.kind = Kind::Long;
            continue;
        }
        // Built in the same order for each lane, so its length is the L computed above and only
        // the language token can differ.
        x.prompt = shared;
        x.prompt.push_back(hp.decoder_start_token_id);
        if (shape.multilingual) {
            x.prompt.push_back(lang);
            x.prompt.push_back(task_token);
        }
        if (!want_ts) x.prompt.push_back(hp.no_timestamps_token_id);
    }

    const auto n_short = static_cast<int>(std::count_if(u.begin(), u.end(), [](const Utterance & x) { return x.kind == Kind::Short; }));
    // With nothing left to batch, the remaining utterances run singly and entries are still
    // appended in input order.
    if (n_short == 0 || T_max < 1) {
        for (int i = 0; i < n; ++i)
            if (!u[i].has_result) s.batch_results.push_back(single(s, pcm[i], counts[i], params));
            else s.batch_results.push_back(u[i].result);
        return HARKWELL_OK;
    }

    BatchDecoder dec(s, m, u, shape);
    dec.L = L;
    dec.shared_prefix = static_cast<int32_t>(shared.size());
    dec.T_max = T_max;
    dec.rules = token_rules(m, shape, want_ts, max_initial_index(ext));
    // Rounds the needed length up by doubling: if L + k_max_step_tokens is 300, w becomes 512, and
    // a decoder context of 448 then sets cap to 448.
    int w = 256;
    while (w < L + k_max_step_tokens) w *= 2;
    dec.cap = std::min(w, hp.max_target_positions);
    // The cache is kept only if lanes, encoder length and context all match. Its contents are
    // cleared, and cross_ready is reset because the old cross entries belong to other audio.
    if (s.kv.buffer != nullptr && s.kv.n_batch == n && s.kv.n_enc == T_max && s.kv.n_ctx == dec.cap) {
        ggml_backend_buffer_clear(s.kv.buffer, 0);
        s.kv.n_past = s.kv.n_used = 0;
        s.kv.cross_ready = false;
    } else {
        s.kv.free();
        if (!kv_cache_init_batched(s.kv, m.backend, dec.cap, T_max, hp.decoder_d_model, hp.decoder_n_layers, n,
                                   kv_element_type(s, m))) {
            log_msg(HARKWELL_LOG_ERROR, "whisper run_batch: kv_cache_init_batched failed");
            return HARKWELL_ERR_BACKEND;
        }
    }
    const int64_t t_dec = ggml_time_us();
    if (dec.fill_cross() != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
    // Each lane gets its own stream, so its samples do not depend on how long the others run.
    // Seeding happens once, before the first attempt, and later temperatures continue the stream.
    // Without a seed a fixed constant is used, so batched sampling repeats from call to call.
    for (int i = 0; i < n; ++i) {
        const uint32_t base = ext.seed != 0 ? ext.seed : 1463005566u;
        u[i].rng.seed(base + static_cast<uint32_t>(i));  // modulo 2^32
    }

    for (size_t k = 0; k < temps.size(); ++k) {
        // Higher temperatures are tried only while some batched utterance is undecided.
        if (std::none_of(u.begin(), u.end(), [](const Utterance & x) { return x.kind == Kind::Short && !x.decided; }))
            break;
        if (harkwell_status st = dec.attempt(static_cast<int>(k), temps[k]); st != HARKWELL_OK)
            return st == HARKWELL_ERR_ABORTED ? st : HARKWELL_ERR_GGUF_LOAD;
        for (Utterance & x : u) {
            if (x.kind != Kind::Short || x.decided) continue;
            // The end token counts towards the compression ratio although it is not part of the
            // kept tokens.
            std::vector<int32_t> seq = x.all_tokens;
            if (x.eot_sampled) seq.push_back(shape.eot);
            const float cr = compute_compression_ratio_hf(seq, hp.vocab_size);
            // A sum of -6 over 4 samples gives -1.5; against a threshold of -1.0 that sends the
            // utterance to the next temperature unless it is judged silent.
            const float avg = x.n_sampled > 0 ? static_cast<float>(x.sum_logprob / x.n_sampled)
                                              : -std::numeric_limits<float>::infinity();
            x.kept_all = x.all_tokens;
            x.kept_text = x.text_tokens;
            // Both signs are needed for silence: a high no-speech probability alone does not
            // discard text that was decoded with confidence.
            if (x.no_speech > ext.no_speech_threshold && avg < ext.logprob_threshold) {
                x.decided = true;
                x.kept_all.clear();
                x.kept_text.clear();
            } else if (cr <= ext.compression_ratio_threshold && avg >= ext.logprob_threshold) {
                x.decided = true;
            }
        }
    }

    // Taken before the loop below can turn utterances Long, so the shared times are split over the
    // lanes that were really decoded.
    const int divisor = std::max(1, n_short);
    const int64_t dec_us = ggml_time_us() - t_dec;
    for (Utterance & x : u) {
        if (x.kind != Kind::Short) continue;
        const WhisperSegmentResult seg = whisper_retrieve_segment(x.kept_all, m.tok, 0, shape.window_frames, want_ts,
                                                                  shape.timestamp_begin, hp.vocab_size);
        // With a window of 3000 frames and an advance of 2400, the batched text is discarded and
        // the whole utterance is run again singly.
        if (seg.seek_advance > 0 && seg.seek_advance < shape.window_frames) {
            x.kind = Kind::Long;  // the model left the window unfinished: the single run walks on from there
            continue;
        }
        ResultSet & r = x.result;
        r.full_text = trim_ws(m.tok.decode(x.kept_text.data(), static_cast<int>(x.kept_text.size())));
        if (want_ts) {
            r.segments = seg.segments;
        } else {
            SegmentEntry e;
            e.text = r.full_text;
            r.segments.push_back(std::move(e));
        }
        r.returned_timestamps = want_ts ? HARKWELL_TIMESTAMPS_SEGMENT : HARKWELL_TIMESTAMPS_NONE;
        r.raw_text = whisper_decode_raw(m.tok, x.kept_all, shape.timestamp_begin);
        r.detected_language = x.detected;
        r.has_result = true;
        r.status = HARKWELL_OK;
        // The stages were timed for the batch as a whole, so each utterance reports an equal
        // share: 90 ms over three lanes gives 30 ms each.
        r.frontend_us = front_us / divisor;
        r.encode_us = enc_us / divisor;
        r.decode_us = dec_us / divisor;
        x.has_result = true;
    }

    int n_long = 0;
    for (int i = 0; i < n; ++i) {
        Utterance & x = u[static_cast<size_t>(i)];
        // Skips invalid inputs and finished lanes. The single runs come last because they reuse
        // the session state that the batched decode was working with.
        if (x.has_result) continue;
        ++n_long;
        if (s.abort_now()) return HARKWELL_ERR_ABORTED;
        x.result = single(s, pcm[i], counts[i], params);
    }
    if (env::flag("HARKWELL_PERF_DEBUG"))
        log_msg(HARKWELL_LOG_DEBUG,
                "whisper run_batch: n=%d batched=%d serial=%d tiers=%d want_ts=%d T_enc_max=%d kv_window=%d (cap %d) "
                "prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
                n, n_short, n_long, static_cast<int>(temps.size()), want_ts ? 1 : 0, T_max, dec.tier, dec.cap, L,
                front_us / 1000.0, enc_us / 1000.0, n_short, dec_us / 1000.0);
    // Moved out only now, so late single runs do not disturb the input order.
    for (Utterance & x : u) s.batch_results.push_back(std::move(x.result));
    return HARKWELL_OK;
}

}  // namespace harkwell::whisper
