// Moss audio path: the chunked Whisper-style encoder, the merge adaptor and encode_one over them.
#include <algorithm>

#include "core/backend.h"
#include "core/graph_util.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "core/session_scratch.h"
#include "core/blocks/transformer.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "models/moss/moss.h"

namespace harkwell::moss {

namespace {

using debug::dump_if;
using graph::marked;

// Computes an allocated graph with the session's threads; the compute time goes to us.
bool compute(MossSession & s, ggml_cgraph * gf, int64_t & us) {
    // The thread count is applied before every compute, so a change to the session's n_threads
    // takes effect at the next graph.
    configure_sched_n_threads(s.sched, s.n_threads);
    const int64_t t0 = ggml_time_us();
    const ggml_status st = ggml_backend_sched_graph_compute(s.sched, gf);
    // Time is added, not assigned, and also when the compute failed; encode_one relies on this to
    // sum all chunks and the adaptor.
    us += ggml_time_us() - t0;
    return st == GGML_STATUS_SUCCESS;
}

}  // namespace

// Builds the encoder for one chunk: convolution stem, position embeddings, transformer blocks,
// final norm. The intermediate tensors it keeps are for dumps; only out feeds the adaptor.
MossEncoderGraph build_encoder_graph(ggml_context * ctx, const MossWeights & w, const MossHParams & hp, int n_frames,
                                     bool use_flash) {
    MossEncoderGraph g;
    // The stem halves the frame count, so it must be even: 3000 mel frames become T_enc = 1500.
    if (ctx == nullptr || n_frames < 1 || n_frames % 2 != 0) {
        log_msg(HARKWELL_LOG_ERROR, "moss encoder: invalid n_mel_frames=%d", n_frames);
        return g;
    }
    const int T_enc = n_frames / 2;
    if (T_enc > hp.encoder_max_source_positions) {
        log_msg(HARKWELL_LOG_ERROR, "moss encoder: T_enc=%d exceeds max_source_positions=%d", T_enc,
                hp.encoder_max_source_positions);
        return g;
    }
    const int64_t d = hp.encoder_d_model;
    // ggml puts the fastest dimension first, so all frames of one bin lie together. The host mel
    // buffer is copied in byte for byte and must have this layout.
    ggml_tensor * mel = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_frames, hp.encoder_num_mel_bins);
    ggml_set_name(mel, "enc.mel.in");
    ggml_set_input(mel);

    // The stem takes the bins of a frame contiguous: hand it the frame-major view of the mel-major input.
    const transformer::ConvStemView stem{w.conv0_w, w.conv0_b, w.conv1_w, w.conv1_b};
    ggml_tensor * x = transformer::build_conv_stem(ctx, ggml_transpose(ctx, mel), stem);  // [d, T_enc, 1]
    x = ggml_reshape_2d(ctx, x, d, T_enc);
    // A shorter input takes the first T_enc columns of the table: with 750 of 1500 positions the
    // view covers columns 0 to 749. The table's own stride nb[1] keeps the columns aligned, and
    // nothing is copied.
    ggml_tensor * pos = T_enc == hp.encoder_max_source_positions
                            ? w.pos_emb
                            : ggml_view_2d(ctx, w.pos_emb, d, T_enc, w.pos_emb->nb[1], 0);
    x = g.pos_added = marked(ggml_add(ctx, x, pos), "enc.pos_add.out");  // [d, T_enc]

    transformer::EncoderBlockParams bp;
    bp.n_heads = hp.encoder_n_heads;
    // The division is exact because read_moss_hparams refuses a d_model that n_heads does not
    // divide; 1280 over 20 heads gives 64.
    bp.head_dim = hp.encoder_d_model / hp.encoder_n_heads;
    bp.norm_eps = 1e-5f;
    // Fixed rather than chosen at run time, since read_moss_hparams accepts no activation but
    // "gelu".
    bp.activation = transformer::Activation::GeluErf;
    bp.attn.use_flash = use_flash;
    const int n_layers = static_cast<int>(w.enc_blocks.size());
    for (int i = 0; i < n_layers; ++i) {
        x = transformer::build_encoder_block(ctx, x, w.enc_blocks[static_cast<size_t>(i)], bp);
        if (x == nullptr) return {};
        // Restores the two-dimensional shape, so that the next block, the dumps and the final norm
        // all see [d, T_enc].
        x = ggml_reshape_2d(ctx, x, d, T_enc);
        // With a single layer only first_block is set and last_block stays null.
        if (i == 0 || i == n_layers - 1) {
            ggml_format_name(x, "enc.block.%d.out", i);
            debug::mark_tensor_for_dump(x);
            (i == 0 ? g.first_block : g.last_block) = x;
        }
    }
    x = marked(transformer::layer_norm(ctx, x, w.final_norm_w, w.final_norm_b, 1e-5f), "enc.ln_post.out");
    // Marking it as an output keeps the allocator from reusing its memory, so encode_one can read
    // it after the compute.
    ggml_set_output(x);

    ggml_cgraph * gf = graph::new_graph(ctx, 8192, "moss encoder: ggml_new_graph_custom failed");
    if (gf == nullptr) return {};
    ggml_build_forward_expand(gf, x);
    // These tensors are already ancestors of x, so expanding them adds no work.
    for (ggml_tensor * t : {g.pos_added, g.first_block, g.last_block})
        if (t != nullptr) ggml_build_forward_expand(gf, t);
    g.mel_in = mel;
    g.out = g.ln_post = x;
    g.graph = gf;
    return g;
}

// Builds the adaptor over the kept frames of all chunks at once. Each group of merge frames
// becomes one wide column, which two linear layers and a norm map to one decoder-width row: 3128
// frames with merge 4 give T_out = 782.
MossAdaptorGraph build_adaptor_graph(ggml_context * ctx, const MossWeights & w, const MossHParams & hp, int T_trim) {
    MossAdaptorGraph g;
    const int merge = hp.audio_merge_size;
    // merge < 1 is tested before the modulo, which would otherwise divide by zero.
    if (ctx == nullptr || T_trim < 1 || merge < 1 || T_trim % merge != 0) {
        log_msg(HARKWELL_LOG_ERROR, "moss adaptor: invalid T_trim=%d (merge=%d)", T_trim, merge);
        return g;
    }
    const int T_out = T_trim / merge;
    const int64_t d = hp.encoder_d_model;
    ggml_tensor * in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, T_trim);
    ggml_set_name(in, "enc.merge.in");
    ggml_set_input(in);
    // merge consecutive frames laid end to end per column
    ggml_tensor * m = marked(ggml_cont(ctx, ggml_reshape_2d(ctx, in, merge * d, T_out)), "enc.merge.out");

    // SiLU sits only between the two linear layers; the second one goes straight into the norm.
    ggml_tensor * y = ggml_silu(ctx, graph::linear(ctx, w.fc1_w, m, w.fc1_b));  // [H, T_out]
    y = graph::linear(ctx, w.fc2_w, y, w.fc2_b);
    // This is a layer norm with weight and bias, yet its epsilon is the decoder's rms_norm_eps,
    // not the 1e-5 of the encoder.
    y = transformer::layer_norm(ctx, y, w.norm_out_w, w.norm_out_b, hp.dec.rms_norm_eps);
    y = marked(y, "enc.adaptor.out");
    ggml_set_output(y);

    ggml_cgraph * gf = graph::new_graph(ctx, 2048, "moss adaptor: ggml_new_graph_custom failed");
    if (gf == nullptr) return {};
    ggml_build_forward_expand(gf, y);
    ggml_build_forward_expand(gf, m);
    g.in = in;
    g.out = g.adaptor = y;
    g.merged = m;
    g.graph = gf;
    g.T_out = T_out;
    return g;
}

// Turns one recording into decoder-width audio rows: each chunk runs through mel and encoder, its
// kept frames are gathered on the host, and a single adaptor pass maps them all. mel_us and
// encode_us are added to, so the caller must initialise them. out and T_audio are only meaningful
// on HARKWELL_OK.
harkwell_status encode_one(MossSession & s, const MossModel & m, const float * pcm, int32_t n, bool dump,
                           std::vector<float> & out, int32_t & T_audio, int64_t & mel_us, int64_t & encode_us) {
    const MossHParams & hp = m.hp;
    const int64_t C = chunk_samples(hp);
    // The front end takes the chunk length as an int, hence the upper bound.
    if (C < 1 || C > INT32_MAX) {
        log_msg(HARKWELL_LOG_ERROR, "moss encode: chunk of %lld samples out of range", static_cast<long long>(C));
        return HARKWELL_ERR_INVALID_ARGUMENT;
    }
    if (scratch::sched_ready(s, m.weights.plan) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
    const int64_t d = hp.encoder_d_model;
    std::vector<float> chunk(static_cast<size_t>(C));
    std::vector<float> frames;  // [d, T_trim]
    std::vector<float> enc;
    int32_t T_trim = 0;
    bool first = true;
    // The offset is 64-bit because the last o += C may pass the int32 range. With C = 480000 and n
    // = 1000000 the chunks hold 480000, 480000 and 40000 real samples.
    for (int64_t o = 0; o < n; o += C, first = false) {
        const int32_t real = static_cast<int32_t>(std::min<int64_t>(n - o, C));
        const int32_t tokens = audio_token_length(real, hp);
        if (tokens <= 0) {
            log_msg(HARKWELL_LOG_ERROR, "moss encode: degenerate token_len for chunk (real_len=%d)", real);
            return HARKWELL_ERR_GGUF_LOAD;
        }
        // Every chunk is encoded at full length; only the frames over real audio are kept.
        std::fill(chunk.begin(), chunk.end(), 0.0f);
        // The buffer is shared by all chunks, so the zero fill before this copy is what keeps a
        // short last chunk from ending in samples of the previous one.
        std::copy_n(pcm + o, real, chunk.begin());
        int n_mels = 0, n_frames = 0;
        const int64_t tm = ggml_time_us();
        const int st = m.frontend->compute(chunk.data(), static_cast<int>(C), s.mel, n_mels, n_frames, s.n_threads);
        mel_us += ggml_time_us() - tm;
        if (st != 0) {
            const auto status = static_cast<harkwell_status>(st);
            log_msg(HARKWELL_LOG_ERROR, "moss encode: mel compute failed (%s)", harkwell_status_string(status));
            return status;
        }
        if (first && dump && debug::enabled()) {
            const int64_t shape[2] = {n_mels, n_frames};
            debug::dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2,
                                 "frontend.mel.norm");
        }
        // Each chunk's graph is built anew in s.compute_ctx. Results of the previous chunk must
        // already be on the host, which the copy into frames at the end of the loop body ensures.
        if (scratch::reset_ctx(s, 16) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
        const MossEncoderGraph eg = build_encoder_graph(s.compute_ctx, m.w, hp, n_frames, s.enc_use_flash);
        if (eg.graph == nullptr || eg.out == nullptr) return HARKWELL_ERR_GGUF_LOAD;
        // The order is fixed: reset the scheduler, allocate the graph, then set the inputs. Before
        // allocation mel_in has no memory to write to.
        ggml_backend_sched_reset(s.sched);
        if (!ggml_backend_sched_alloc_graph(s.sched, eg.graph)) return HARKWELL_ERR_OUT_OF_MEMORY;
        // The size comes from the tensor, so s.mel must hold at least n_frames times
        // encoder_num_mel_bins floats; read_moss_hparams has checked that the bin count equals the
        // front end's.
        ggml_backend_tensor_set(eg.mel_in, s.mel.data(), 0, ggml_nbytes(eg.mel_in));
        if (!compute(s, eg.graph, encode_us)) {
            log_msg(HARKWELL_LOG_ERROR, "moss encode: encoder graph compute failed");
            return HARKWELL_ERR_GGUF_LOAD;
        }
        if (first && dump) {
            dump_if(eg.pos_added, "enc.pos_add");
            dump_if(eg.first_block, "enc.block.0");
            if (eg.last_block != eg.first_block) dump_if(eg.last_block, "enc.block.last");
            dump_if(eg.ln_post, "enc.ln_post");
        }
        // Tokens are turned back into encoder frames. With hop 160 and merge 4, 40000 real samples
        // make 32 tokens and keep 128 frames, which span 40960 samples; the frames after them
        // cover padding only.
        const int32_t keep = hp.audio_merge_size * tokens;
        const auto T_enc = static_cast<int32_t>(eg.out->ne[1]);
        if (T_enc < keep) {
            log_msg(HARKWELL_LOG_ERROR, "moss encode: keep_cols=%d > T_whisper=%d", keep, T_enc);
            return HARKWELL_ERR_GGUF_LOAD;
        }
        enc.resize(static_cast<size_t>(ggml_nelements(eg.out)));
        ggml_backend_tensor_get(eg.out, enc.data(), 0, enc.size() * sizeof(float));
        // Each frame is d consecutive floats, so the wanted frames are a plain prefix of enc.
        // Appending in chunk order keeps the audio in time order.
        frames.insert(frames.end(), enc.begin(), enc.begin() + static_cast<int64_t>(keep) * d);
        T_trim += keep;
    }
    // Each keep is a multiple of the merge size, so the sum is too and no merged group mixes
    // frames of two chunks. For n <= 0 the loop never runs, and the call ends here with an error.
    if (T_trim <= 0 || T_trim % hp.audio_merge_size != 0) {
        log_msg(HARKWELL_LOG_ERROR, "moss encode: bad T_trim_total=%d", T_trim);
        return HARKWELL_ERR_GGUF_LOAD;
    }

    if (scratch::reset_ctx(s, 16) != HARKWELL_OK) return HARKWELL_ERR_GGUF_LOAD;
    const MossAdaptorGraph ag = build_adaptor_graph(s.compute_ctx, m.w, hp, T_trim);
    if (ag.graph == nullptr || ag.out == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, ag.graph)) return HARKWELL_ERR_OUT_OF_MEMORY;
    // frames holds exactly d * T_trim floats, the size of the input tensor.
    ggml_backend_tensor_set(ag.in, frames.data(), 0, frames.size() * sizeof(float));
    if (!compute(s, ag.graph, encode_us)) {
        log_msg(HARKWELL_LOG_ERROR, "moss encode: adaptor graph compute failed");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    if (dump) {
        dump_if(ag.merged, "enc.merge");
        dump_if(ag.adaptor, "enc.adaptor");
    }
    // T_out equals the sum of the tokens of all chunks, the number of placeholder rows the prompt
    // needs.
    T_audio = ag.T_out;
    out.resize(static_cast<size_t>(T_audio) * hp.dec.hidden_size);
    ggml_backend_tensor_get(ag.out, out.data(), 0, out.size() * sizeof(float));
    return HARKWELL_OK;
}

}  // namespace harkwell::moss
