// Greedy decoding of the three heads on the host: TDT (token and duration), RNN-T and CTC, over the encoder
// output (frame-major rows of d_enc). The predictor and joint are host F32 copies made once at load.
#include <cmath>

#include "core/harkwell_debug.h"
#include "core/log.h"
#include "ggml.h"
#include "models/parakeet/parakeet.h"

namespace harkwell::parakeet {

namespace hd = host_decode;

namespace {

// Copies a model's decoder tensors to host vectors, then turns encoder frames into tokens by
// taking the best score at each step. build_host_decoder_weights must succeed first; each decode
// function then checks its frames against those weights. TDT and RNN-T share transducer_loop,
// which keeps a predictor state and the last token, while CTC scores every frame on its own and
// collapses repeats. The offline functions start from a fresh state, and the streaming one carries
// state and last token from call to call. All of them append to out.
bool read_sized(const ggml_tensor * t, size_t want, std::vector<float> & out, const char * what) {
    if (!hd::read_tensor_f32(t, "parakeet decoder", out)) return false;
    // The decoders index these vectors by raw pointer without checks, so a wrong element count has
    // to be caught here.
    if (out.size() != want) {
        log_msg(HARKWELL_LOG_ERROR, "parakeet decoder: %s size %zu != %zu", what, out.size(), want);
        return false;
    }
    return true;
}

// Runs the transducer loop shared by TDT and RNN-T. `rnnt` picks the RNN-T rules; frames of new tokens get
// `frame_offset` added. On success `state` / `last` hold the committed stream state.
harkwell_status transducer_loop(const HostDecoderWeights & dw, const float * enc, int n_frames, bool rnnt,
                                hd::LstmState & state, int32_t & last_token, int32_t frame_offset,
                                std::vector<TdtToken> & out, const char * tag) {
    const int32_t H = dw.pred_hidden, V = dw.pred_vocab, L = static_cast<int32_t>(dw.layers.size());
    std::vector<float> enc_proj;
    hd::joint_enc_proj(dw.joint, enc, n_frames, enc_proj);
    const int32_t J = dw.joint.hidden, N = dw.joint.n_out;
    const int32_t n_dur = static_cast<int32_t>(dw.durations.size());

    // current has taken in every emitted token except the newest, last, which is still to be fed.
    // candidate holds the result of feeding it and replaces current only when a new token comes
    // out.
    hd::LstmState current = state, candidate;
    candidate.reset(L, H);
    std::vector<float> x(static_cast<size_t>(H), 0.0f), gates, logits(static_cast<size_t>(N)), scratch, conf_scratch;
    std::vector<float> pred_proj(static_cast<size_t>(J));
    int32_t last = last_token;
    int64_t t = 0, iter = 0;
    int32_t sym = 0;
    bool need_pred = true;
    // Steps that do not advance the frame could go on without end, so their number is bounded: 100
    // frames allow 2624.
    const int64_t cap = 16 * int64_t{n_frames} + 1024;
    while (t < n_frames && iter < cap) {
        // After a blank neither last nor current has changed, so pred_proj still holds and the
        // predictor step is skipped.
        if (need_pred) {
            // -1 stands for no token yet; it, like an id outside the table, feeds zeros instead of
            // an embedding row.
            if (last < 0 || last >= V) std::fill(x.begin(), x.end(), 0.0f);
            else std::copy_n(dw.embed.data() + static_cast<size_t>(last) * H, H, x.data());
            // The prediction half of the joint changes only with the predictor's output.
            hd::joint_pred_proj(dw.joint, hd::lstm_stack_step(dw.layers, x.data(), current, candidate, gates),
                                pred_proj.data());
        }
        hd::joint_logits(dw.joint, enc_proj.data() + static_cast<size_t>(t) * J, pred_proj.data(), scratch,
                         logits.data());
        if (iter == 0 && debug::enabled()) {
            std::vector<float> lp = logits;
            hd::log_softmax_rows(lp.data(), 1, N);
            const int64_t shape[1] = {N};
            debug::dump_host_f32("dec.joint.0", lp.data(), N, shape, 1, "decoder.joint");
        }
        // Only the first V scores compete here. The blank is V - 1 and so among them, and any
        // duration scores come after.
        const int32_t k = hd::argmax(logits.data(), V);
        if (rnnt) {
            int64_t advance = 1;
            if (k == dw.blank_id) {
                sym = 0;
            } else {
                out.push_back({k, hd::token_confidence(logits.data(), V, conf_scratch),
                               static_cast<int32_t>(t) + frame_offset, 1});
                std::swap(current, candidate);
                ++sym;
                advance = 0;
                // A token normally stays on its frame so that more can follow. With max_symbols
                // 10, the tenth token in a row on one frame moves on by one.
                if (dw.max_symbols > 0 && sym >= dw.max_symbols) {
                    sym = 0;
                    advance = 1;
                }
                last = k;
            }
            need_pred = k != dw.blank_id;
            ++iter;
            t += advance;
            continue;
        }
        // The duration scores sit behind the V token scores, and the winner is an index into
        // durations: with {0, 1, 2, 3, 4}, index 2 moves two frames. Without durations each step
        // is one frame.
        const int32_t d = n_dur > 0 ? hd::argmax(logits.data() + V, n_dur) : 0;
        const int32_t dur = n_dur > 0 ? dw.durations[static_cast<size_t>(d)] : 1;
        if (k != dw.blank_id) {
            out.push_back({k, hd::token_confidence(logits.data(), V, conf_scratch), static_cast<int32_t>(t) + frame_offset,
                           dur});
            std::swap(current, candidate);
            last = k;
        }
        ++iter;
        need_pred = k != dw.blank_id;
        t += dur;
        if (dur > 0) {
            sym = 0;
        } else {
            // Here sym counts steps without movement, blanks included, not just tokens as in the
            // RNN-T branch.
            ++sym;
            if (dw.max_symbols > 0 && sym >= dw.max_symbols) {
                ++t;
                sym = 0;
            } else if (k == dw.blank_id && dw.max_symbols > 0) {
                // A blank of duration 0 would repeat the same step unchanged: move on and count the steps.
                const int64_t rest = dw.max_symbols - sym;
                // The skipped repeats are added to iter as if they had run: max_symbols 10 and sym
                // 1 give rest 9. Close to the cap the shortcut is not taken, and the repeats run
                // one by one.
                if (iter + rest < cap) {
                    ++t;
                    iter += rest;
                    sym = 0;
                }
            }
        }
    }
    log_msg(HARKWELL_LOG_DEBUG, "decoder%s: %lld iters, %zu tokens, T_enc=%d", tag, static_cast<long long>(iter),
            out.size(), n_frames);
    if (iter >= cap) {
        log_msg(HARKWELL_LOG_ERROR, "parakeet decoder%s: hit iteration cap (%lld) — pathological logits or loop bug", tag,
                static_cast<long long>(cap));
        // state and last_token are left as they were, but out keeps the tokens already appended.
        return HARKWELL_ERR_BACKEND;
    }
    // Written together, since last is the token this state has not yet taken in; the next chunk
    // feeds it first.
    state = std::move(current);
    last_token = last;
    return HARKWELL_OK;
}

harkwell_status check_enc(const HostDecoderWeights & dw, const float * enc, int n_frames, int d_enc, const char * tag) {
    if (enc == nullptr || n_frames <= 0 || d_enc <= 0) return HARKWELL_ERR_INVALID_ARGUMENT;
    if (d_enc != dw.d_enc) {
        log_msg(HARKWELL_LOG_ERROR, "parakeet decoder%s: enc d_model mismatch (got %d, expected %d)", tag, d_enc, dw.d_enc);
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }
    return HARKWELL_OK;
}

}  // namespace

harkwell_status build_host_decoder_weights(const ParakeetHParams & hp, const ParakeetWeights & w,
                                           HostDecoderWeights & out) {
    // Starts from an empty struct, so fields the head kind does not use stay at their defaults. On
    // failure out is only partly filled and must not be used.
    out = HostDecoderWeights{};
    out.head_kind = hp.head_kind;
    out.d_enc = hp.d_model;
    const size_t D = static_cast<size_t>(hp.d_model);
    if (hp.head_kind == kCtc) {
        const size_t C = static_cast<size_t>(hp.ctc_n_classes);
        out.n_classes = hp.ctc_n_classes;
        if (!read_sized(w.ctc_w, C * D, out.ctc_weight, "head.ctc.weight") ||
            !read_sized(w.ctc_b, C, out.ctc_bias, "head.ctc.bias"))
            return HARKWELL_ERR_GGUF_LOAD;
        out.max_symbols = 0;
        out.blank_id = hp.ctc_n_classes - 1;
        return HARKWELL_OK;
    }
    const size_t H = static_cast<size_t>(hp.pred_hidden), V = static_cast<size_t>(hp.pred_vocab);
    out.pred_hidden = hp.pred_hidden;
    out.pred_vocab = hp.pred_vocab;
    if (!read_sized(w.pred_embed, V * H, out.embed, "pred.embed.weight")) return HARKWELL_ERR_GGUF_LOAD;
    out.layers.resize(w.pred_lstm.size());
    for (size_t l = 0; l < w.pred_lstm.size(); ++l) {
        hd::LstmLayer & L = out.layers[l];
        L.n_in = hp.pred_hidden;
        L.hidden = hp.pred_hidden;
        // An LSTM has four sets of weights, for three gates and the cell input, held here in one
        // tensor; hence 4 * H * H values.
        if (!read_sized(w.pred_lstm[l].wx, 4 * H * H, L.wx, "pred.lstm Wx") ||
            !read_sized(w.pred_lstm[l].wh, 4 * H * H, L.wh, "pred.lstm Wh") ||
            !read_sized(w.pred_lstm[l].bias, 4 * H, L.bias, "pred.lstm bias"))
            return HARKWELL_ERR_GGUF_LOAD;
    }
    hd::Joint & j = out.joint;
    j.d_enc = hp.d_model;
    j.d_pred = hp.pred_hidden;
    j.hidden = hp.joint_hidden;
    // The outputs beyond pred_vocab are where transducer_loop looks for the duration scores.
    j.n_out = hp.pred_vocab + hp.num_extra_outputs;
    j.activation = hd::joint_activation(hp.joint_activation.c_str());
    const size_t J = static_cast<size_t>(j.hidden), N = static_cast<size_t>(j.n_out);
    if (!read_sized(w.joint_enc_w, J * D, j.enc_w, "joint.enc.weight") ||
        !read_sized(w.joint_enc_b, J, j.enc_b, "joint.enc.bias") ||
        !read_sized(w.joint_pred_w, J * H, j.pred_w, "joint.pred.weight") ||
        !read_sized(w.joint_pred_b, J, j.pred_b, "joint.pred.bias") ||
        !read_sized(w.joint_out_w, N * J, j.out_w, "joint.out.weight") ||
        !read_sized(w.joint_out_b, N, j.out_b, "joint.out.bias"))
        return HARKWELL_ERR_GGUF_LOAD;
    out.durations = hp.head_kind == kTdt ? hp.durations : std::vector<int32_t>{};
    out.max_symbols = hp.max_symbols;
    out.blank_id = hp.pred_vocab - 1;
    return HARKWELL_OK;
}

// The state and last = -1 live only for this call, so each utterance is decoded on its own and
// must come in whole.
harkwell_status decode_tdt_greedy(const HostDecoderWeights & dw, const float * enc, int n_frames, int d_enc,
                                  std::vector<TdtToken> & out) {
    if (harkwell_status s = check_enc(dw, enc, n_frames, d_enc, ""); s != HARKWELL_OK) return s;
    if (dw.head_kind != kTdt || dw.layers.empty()) return HARKWELL_ERR_INVALID_ARGUMENT;
    hd::LstmState st;
    st.reset(static_cast<int>(dw.layers.size()), dw.pred_hidden);
    int32_t last = -1;
    return transducer_loop(dw, enc, n_frames, false, st, last, 0, out, "");
}

harkwell_status decode_rnnt_greedy(const HostDecoderWeights & dw, const float * enc, int n_frames, int d_enc,
                                   std::vector<TdtToken> & out) {
    if (harkwell_status s = check_enc(dw, enc, n_frames, d_enc, " (rnnt)"); s != HARKWELL_OK) return s;
    if (dw.head_kind != kRnnt || dw.layers.empty()) return HARKWELL_ERR_INVALID_ARGUMENT;
    hd::LstmState st;
    st.reset(static_cast<int>(dw.layers.size()), dw.pred_hidden);
    int32_t last = -1;
    return transducer_loop(dw, enc, n_frames, true, st, last, 0, out, " (rnnt)");
}

// Decodes one chunk of a longer RNN-T stream. The caller keeps state and last_token between calls
// and passes as frame_offset the number of frames before this chunk: with 100, a token on local
// frame 3 is recorded at 103.
harkwell_status decode_rnnt_greedy_streaming(const HostDecoderWeights & dw, const float * enc, int n_frames,
                                             int d_enc, hd::LstmState & state, int32_t & last_token,
                                             int32_t frame_offset, std::vector<TdtToken> & out) {
    if (enc == nullptr || n_frames <= 0 || d_enc <= 0) return HARKWELL_ERR_INVALID_ARGUMENT;
    if (dw.head_kind != kRnnt) {
        log_msg(HARKWELL_LOG_ERROR, "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this "
                                    "model's head is not RNN-T");
        return HARKWELL_ERR_NOT_IMPLEMENTED;
    }
    if (harkwell_status s = check_enc(dw, enc, n_frames, d_enc, " (rnnt-stream)"); s != HARKWELL_OK) return s;
    const int L = static_cast<int>(dw.layers.size());
    // A state that does not fit this model starts a new stream. last_token is reset with it, since
    // an old token would not belong to the fresh state.
    if (!state.shaped(L, dw.pred_hidden)) {
        state.reset(L, dw.pred_hidden);
        last_token = -1;
    }
    return transducer_loop(dw, enc, n_frames, true, state, last_token, frame_offset, out, " (rnnt-stream)");
}

harkwell_status decode_ctc_greedy(const HostDecoderWeights & dw, const float * enc, int n_frames, int d_enc,
                                  std::vector<TdtToken> & out) {
    if (harkwell_status s = check_enc(dw, enc, n_frames, d_enc, " (ctc)"); s != HARKWELL_OK) return s;
    const int64_t C = dw.n_classes, D = d_enc;
    if (C < 2 || dw.ctc_weight.size() != static_cast<size_t>(C * D)) return HARKWELL_ERR_INVALID_ARGUMENT;
    std::vector<float> logp(static_cast<size_t>(n_frames) * static_cast<size_t>(C));
    for (int64_t t = 0; t < n_frames; ++t) {
        const float * e = enc + t * D;
        float * row = logp.data() + t * C;
        for (int64_t c = 0; c < C; ++c) {
            const float * wr = dw.ctc_weight.data() + c * D;
            float acc = 0.0f;
            for (int64_t i = 0; i < D; ++i) acc += e[i] * wr[i];
            row[c] = acc + dw.ctc_bias[static_cast<size_t>(c)];
        }
    }
    // Normalised scores are needed so that exp(row[k]) is the probability of k and can serve as
    // its confidence.
    hd::log_softmax_rows(logp.data(), n_frames, C);
    if (debug::enabled()) {
        const int64_t shape[2] = {n_frames, C};
        debug::dump_host_f32("dec.ctc.logprobs", logp.data(), static_cast<int64_t>(logp.size()), shape, 2,
                             "decoder.ctc.logprobs");
    }
    int32_t prev = -1;
    for (int64_t t = 0; t < n_frames; ++t) {
        const float * row = logp.data() + t * C;
        const int32_t k = hd::argmax(row, C);
        // A run of one class gives one token, at its first frame: a, a, blank, a gives a twice,
        // because the blank also updates prev and so separates the repeats. The duration is 1
        // however long the run is.
        if (k != prev && k != dw.n_classes - 1)
            out.push_back({k, std::exp(row[k]), static_cast<int32_t>(t), 1});
        prev = k;
    }
    return HARKWELL_OK;
}

}  // namespace harkwell::parakeet
