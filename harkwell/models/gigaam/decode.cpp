// GigaAM host decoders: greedy transducer decoding with a look-ahead over frames while the predictor output
// stays the same, greedy CTC, and the result they install.
#include <cblas.h>

#include <algorithm>
#include <cstdio>

#include "core/blas_buffers.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "models/gigaam/gigaam.h"

namespace harkwell::gigaam {

namespace {

bool sized(const std::vector<float> & v, int64_t n) { return static_cast<int64_t>(v.size()) == n; }

// Host weights of the transducer as the decoder indexes them (a tensor without a float conversion leaves an
// empty vector behind).
bool rnnt_host_ok(const HostDecoderWeights & host, const GigaamHParams & hp) {
    // 64-bit sizes keep products such as C * H from overflowing. The factor 4 stands for the four
    // gate blocks of an LSTM, stored together in one matrix.
    const int64_t H = hp.pred_hidden, J = hp.joint_hidden, C = hp.joint_n_classes, d = hp.d_model;
    // Must precede the access to lstm[0] below.
    if (host.lstm.empty()) return false;
    const host_decode::LstmLayer & l = host.lstm[0];
    const host_decode::Joint & j = host.joint;
    return sized(host.embed, C * H) && sized(l.wx, 4 * H * H) && sized(l.wh, 4 * H * H) && sized(l.bias, 4 * H) &&
           sized(j.enc_w, J * d) && sized(j.enc_b, J) && sized(j.pred_w, J * H) && sized(j.pred_b, J) &&
           sized(j.out_w, C * J) && sized(j.out_b, C);
}

}  // namespace

// Fills ids and frames in parallel: frames[i] is the encoder frame that emitted ids[i]. Empty
// input counts as success with no tokens, whereas decode_ctc_greedy rejects it.
harkwell_status decode_rnnt_greedy(const HostDecoderWeights & host, const GigaamHParams & hp, const float * enc, int T,
                                   int max_symbols, std::vector<int32_t> & ids, std::vector<int32_t> & frames) {
    ids.clear();
    frames.clear();
    if (T <= 0 || enc == nullptr) return HARKWELL_OK;
    if (!rnnt_host_ok(host, hp)) {
        log_msg(HARKWELL_LOG_ERROR, "gigaam decoder (rnnt): host predictor/joint weights do not match the hparams");
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }
    // The blank is the last class; with C = 34 it is 33.
    const int H = hp.pred_hidden, J = hp.joint_hidden, C = hp.joint_n_classes, blank = C - 1;
    const host_decode::LstmLayer & layer = host.lstm[0];  // only the first layer takes part
    const host_decode::Joint & joint = host.joint;

    std::vector<float> E;  // [T x J], the encoder half, once per utterance
    host_decode::joint_enc_proj(joint, enc, T, E);
    // h and c are the state after the tokens accepted so far but the newest not yet fed in; h2 and
    // c2 are the candidate state after feeding it. The candidate becomes the state only when
    // another token is emitted.
    std::vector<float> h(H, 0.0f), c(H, 0.0f), h2(H, 0.0f), c2(H, 0.0f), zero(H, 0.0f), gates;
    std::vector<float> p(J), z(static_cast<size_t>(k_lookahead) * J), logits(static_cast<size_t>(k_lookahead) * C);

    auto step = [&](const float * x) { host_decode::lstm_step(layer, x, h.data(), c.data(), h2.data(), c2.data(), gates); };
    auto embed_row = [&](int32_t id) { return host.embed.data() + static_cast<int64_t>(id) * H; };
    // The strict comparison lets the lowest index win a tie. With a single class the answer is 0,
    // which is then also the blank.
    auto best = [&](const float * row) {
        int32_t k = 0;
        for (int i = 1; i < C; ++i)
            if (row[i] > row[k]) k = i;
        return C < 2 ? 0 : k;
    };

    // Until a token exists ids is empty and ids.back() would be invalid, so the predictor starts
    // from the zero vector. need_step says whether h2 and c2 are out of date.
    bool first = true, need_step = true;
    int t = 0;
    while (t < T) {
        if (need_step) step(first ? zero.data() : embed_row(ids.back()));
        // The last block is shortened to the frames left: with T = 10, t = 8 and a look-ahead of
        // 4, n is 2.
        const int n = std::min(T - t, k_lookahead);
        host_decode::joint_pred_proj(joint, h2.data(), p.data());
        // The joint adds the two projections and applies ReLU. One predictor output serves all n
        // frames, which holds as long as no token is emitted among them.
        for (int k = 0; k < n; ++k) {
            const float * e = E.data() + static_cast<int64_t>(t + k) * J;
            for (int j = 0; j < J; ++j) z[static_cast<size_t>(k) * J + j] = std::max(e[j] + p[j], 0.0f);
        }
        {
            const core::BlasSlot slot;
            core::require(slot);
            // Multiplies z [n x J] by the transpose of out_w [C x J], giving one row of C logits
            // per frame. The zero beta overwrites what the previous block left in logits.
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, C, J, 1.0f, z.data(), J, joint.out_w.data(), J, 0.0f,
                        logits.data(), C);
        }
        int u = -1, a_u = blank;
        // Finds the first frame whose best class is not blank. The bias is added as rows are
        // visited, so rows after that frame stay without it; they are not used.
        for (int k = 0; k < n && u < 0; ++k) {
            float * row = logits.data() + static_cast<size_t>(k) * C;
            for (int i = 0; i < C; ++i) row[i] += joint.out_b[static_cast<size_t>(i)];
            const int32_t a = best(row);
            if (a != blank) {
                u = k;
                a_u = a;
            }
        }
        if (u < 0) {  // every frame of the block is blank: the candidate state stays valid
            t += n;
            need_step = false;
            continue;
        }
        // Logits of later frames in the block were computed with the old predictor output, so they
        // are dropped and decoding resumes right after this frame.
        const int t_emit = t + u;
        ids.push_back(a_u);
        frames.push_back(t_emit);
        // Accepting the token makes the candidate the current state; the new token has yet to be
        // fed, hence need_step.
        h = h2;
        c = c2;
        need_step = true;
        // Further tokens may come from the same frame, until a blank or the limit. A limit of 0 or
        // below means no limit; a limit of 1 skips this and leaves the step to the outer loop.
        if (max_symbols != 1) {
            int count = 1;
            std::vector<float> row(static_cast<size_t>(C));
            for (;;) {
                step(embed_row(ids.back()));
                host_decode::joint_pred_proj(joint, h2.data(), p.data());
                host_decode::joint_logits(joint, E.data() + static_cast<int64_t>(t_emit) * J, p.data(), z, row.data());
                const int32_t k = best(row.data());
                if (k == blank) {
                    // The candidate already includes the newest token, so the outer loop can go on
                    // with it; stepping again would feed that token twice.
                    need_step = false;
                    break;
                }
                ids.push_back(k);
                frames.push_back(t_emit);
                h = h2;
                c = c2;
                ++count;
                // count began at 1 for the token found in the block, so a limit of 3 allows two
                // more here. The last one has not been fed to the predictor, so a step is due.
                if (max_symbols >= 1 && count >= max_symbols) {
                    need_step = true;
                    break;
                }
            }
        }
        first = false;
        // Continues after the emitting frame, not after the block: t = 8 and u = 2 emit at frame
        // 10 and go on at 11.
        t = t_emit + 1;
    }
    return HARKWELL_OK;
}

harkwell_status decode_ctc_greedy(const HostDecoderWeights & host, const GigaamHParams & hp, const float * enc, int T,
                                  std::vector<int32_t> & ids, std::vector<int32_t> & frames) {
    ids.clear();
    frames.clear();
    const int C = hp.head_num_classes, d = hp.d_model;
    if (C <= 0 || T <= 0 || enc == nullptr || d <= 0) return HARKWELL_ERR_INVALID_ARGUMENT;
    if (!sized(host.ctc_w, static_cast<int64_t>(d) * C) || !sized(host.ctc_b, C)) {
        log_msg(HARKWELL_LOG_ERROR,
                "gigaam decoder (ctc): host head shape mismatch (ctc_w=%zu expected=%d, ctc_b=%zu expected=%d)",
                host.ctc_w.size(), d * C, host.ctc_b.size(), C);
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }
    std::vector<float> logits(static_cast<size_t>(T) * C);
    // Each row starts as the bias, and the product below is added to it with a beta of 1, so no
    // separate bias pass is needed.
    for (int t = 0; t < T; ++t) std::copy(host.ctc_b.begin(), host.ctc_b.end(), logits.begin() + static_cast<int64_t>(t) * C);
    const core::BlasSlot slot;
    core::require(slot);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, T, C, d, 1.0f, enc, d, host.ctc_w.data(), d, 1.0f,
                logits.data(), C);
    const int64_t shape[2] = {T, C};
    if (debug::enabled()) debug::dump_host_f32("ctc.logits.raw", logits.data(), T * C, shape, 2, "decoder.ctc.logits_raw");
    // Works in place, so the raw logits have to be dumped before it.
    host_decode::log_softmax_rows(logits.data(), T, C);
    if (debug::enabled()) debug::dump_host_f32("ctc.log_probs", logits.data(), T * C, shape, 2, "decoder.ctc.log_probs");
    std::vector<int32_t> labels(static_cast<size_t>(T));
    for (int t = 0; t < T; ++t) labels[static_cast<size_t>(t)] = host_decode::argmax(logits.data() + static_cast<int64_t>(t) * C, C);
    // By the CTC rule repeated labels merge and blanks vanish: 5 5 blank 5 gives two tokens, both
    // 5. The blank is again the last class.
    for (const host_decode::CtcToken & tok : host_decode::ctc_collapse(labels, C - 1)) {
        ids.push_back(tok.id);
        frames.push_back(tok.frame);
    }
    return HARKWELL_OK;
}

// Reads the model and returns its outcome, status included, without touching a session;
// install_tokens stores it later. A negative item names the dump without a batch index.
DecodedTokens decode_tokens(const GigaamModel & m, const float * enc, int T, int width, int item) {
    const int64_t t0 = ggml_time_us();
    if (debug::enabled()) {
        char name[64];
        if (item >= 0) std::snprintf(name, sizeof name, "dec.enc_out.b%d", item);
        else std::snprintf(name, sizeof name, "dec.enc_out");
        const int64_t shape[2] = {T, width};
        debug::dump_host_f32(name, enc, static_cast<int64_t>(T) * width, shape, 2, "decoder.enc_out");
    }
    DecodedTokens d;
    d.status = m.hp.is_ctc ? decode_ctc_greedy(m.host_decoder, m.hp, enc, T, d.ids, d.frames)
                           : decode_rnnt_greedy(m.host_decoder, m.hp, enc, T, k_max_symbols, d.ids, d.frames);
    d.us = ggml_time_us() - t0;
    return d;
}

harkwell_status install_tokens(GigaamSession & s, const GigaamModel & m, const DecodedTokens & d) {
    // A failed decode returns before the session is changed.
    if (d.status != HARKWELL_OK) return d.status;
    s.decode_us = d.us;
    const std::string text = m.tok.decode(d.ids.data(), static_cast<int>(d.ids.size()));
    s.raw_text = text;
    // One leading space is removed from full_text, while raw_text keeps it.
    s.full_text = !text.empty() && text.front() == ' ' ? text.substr(1) : text;
    s.has_result = true;
    s.returned_timestamps = HARKWELL_TIMESTAMPS_TOKEN;
    s.tokens.clear();
    for (size_t i = 0; i < d.ids.size(); ++i) {
        TokenEntry e;
        e.id = d.ids[i];
        e.text = m.tok.token(d.ids[i]);
        // A token covers one frame. At 40 ms a frame, one emitted at frame 10 runs from 400 to 440
        // ms, and tokens from the same frame share these times.
        e.t0_ms = int64_t{d.frames[i]} * k_ms_per_frame;
        e.t1_ms = e.t0_ms + k_ms_per_frame;
        s.tokens.push_back(std::move(e));
    }
    return HARKWELL_OK;
}

harkwell_status decode_and_populate(GigaamSession & s, const GigaamModel & m, const float * enc, int T, int width,
                                    int item) {
    return install_tokens(s, m, decode_tokens(m, enc, T, width, item));
}

}  // namespace harkwell::gigaam
