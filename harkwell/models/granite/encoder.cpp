// Granite Speech encoder: the shared Granite conformer blocks (core/blocks/granite_encoder.h) with this family's
// captures (taken before the CTC self-conditioning after the middle block) and its output layout.
#include "core/blocks/conformer.h"
#include "core/graph_util.h"
#include "core/harkwell_debug.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "models/granite/granite.h"

namespace harkwell::granite {

namespace {

// Runs the conformer stack over stacked mel frames and joins chosen intermediate outputs with the
// final one along the feature axis. build_encoder_graph creates the input tensors and records them
// in the returned struct; once the graph is allocated, fill_encoder_inputs uploads their values
// from that same struct. The batch-norm slots have to be fused before the blocks are used.
// captured() maps the list's numbering from 1 to block indices from 0, so entry 4 selects block 3.
bool captured(const GraniteHParams & hp, int block) {
    for (int32_t e : hp.cat_hidden_layers)
        if (static_cast<uint32_t>(e) == static_cast<uint32_t>(block + 1)) return true;
    return false;
}

}  // namespace

harkwell_status compute_mel_encoder_input(const MelFrontend & mel, const float * samples, int n_samples, int n_threads,
                                          std::vector<float> & out, int & n_frames) {
    return granite_conformer::stack_mel_frames(mel, samples, n_samples, n_threads, "granite", out, n_frames);
}

std::vector<int32_t> precompute_attention_dists(int S, int P) { return granite_conformer::attention_dists(S, P); }

std::vector<float> precompute_last_block_mask(int S, int v) { return granite_conformer::last_block_mask(S, v); }

harkwell_status fuse_batch_norm(GraniteModel & m) {
    // The convolution module works on the expanded width, so that is the length of the batch-norm
    // vectors: hidden 1024 with expansion 2 gives 2048.
    const int64_t E = static_cast<int64_t>(m.hp.enc_hidden) * m.hp.enc_conv_expansion;
    return granite_conformer::fuse_batch_norm(m.w.enc_blocks, E, m.weights.plan.backends.back(), "granite", m.bn_ctx,
                                              m.bn_buf);
}

GraniteEncoderIO build_encoder_graph(ggml_context * ctx, const GraniteWeights & w, const GraniteHParams & hp, int T,
                                     bool /*flash: the same graph either way*/) {
    GraniteEncoderIO io;
    if (ctx == nullptr || T < 1) {
        log_msg(HARKWELL_LOG_ERROR, "granite encoder: invalid arg (T=%d)", T);
        return io;
    }
    const granite_conformer::EncGeometry geo = granite_conformer::make_inputs(ctx, hp, T, io);
    ggml_tensor * x = graph::linear(ctx, w.enc_in_w, io.mel_in, w.enc_in_b);  // [H, T]
    io.dbg_input = conformer::named(x, "enc.input_linear.out");
    std::vector<ggml_tensor *> captures;
    const int n = hp.enc_n_layers;
    for (int b = 0; b < n; ++b) {
        x = granite_conformer::encoder_block(ctx, x, w.enc_blocks[static_cast<size_t>(b)], geo);
        // Returns a fresh struct instead of the half-filled one, so a failure always shows as a
        // null graph.
        if (x == nullptr) return GraniteEncoderIO{};
        if (b == 0) io.dbg_block0 = ggml_format_name(x, "enc.block.%d.out", b);
        if (b == n / 2 && b != 0) io.dbg_mid = ggml_format_name(x, "enc.block.%d.out", b);
        // Naming a tensor again would overwrite its earlier name, so each block gets one role: 16
        // layers use 0, 8 and 15; two layers use 0 and 1, with dbg_last null.
        if (b == n - 1 && b != 0 && b != n / 2) io.dbg_last = ggml_format_name(x, "enc.block.%d.out", b);
        if (captured(hp, b)) captures.push_back(x);
        // Fires after the last block of the first half, index 7 of 16. The class probabilities of
        // each frame are projected back to the hidden width and added, so later blocks see them; x
        // is replaced, which is why the capture comes first. A single-layer stack has n / 2 = 0
        // and skips this.
        if (b + 1 == n / 2) {
            ggml_tensor * logits = graph::linear(ctx, w.ctc_proj_w, x, w.ctc_proj_b);  // [C, T]
            x = ggml_add(ctx, x, graph::linear(ctx, w.ctc_bypass_w, ggml_soft_max(ctx, logits), w.ctc_bypass_b));
        }
    }
    ggml_tensor * out = nullptr;
    for (ggml_tensor * c : captures) out = out == nullptr ? c : ggml_concat(ctx, out, c, 0);
    // The final output always comes last, after the captures in block order: one capture at width
    // 1024 gives 2048. Without captures, ggml_cont makes a new tensor, so naming it "enc.out" does
    // not rename the last block's output.
    out = out == nullptr ? ggml_cont(ctx, x) : ggml_concat(ctx, out, x, 0);  // [(1 + captures) H, T]
    io.out = conformer::named(out, "enc.out");
    io.dbg_out = io.out;
    // Marked before allocation, so the allocator does not reuse this memory for later nodes.
    ggml_set_output(io.out);
    io.graph = graph::new_graph(ctx, 16384, "granite encoder: ggml_new_graph_custom failed");
    // out is already set here, so callers have to test graph, not out.
    if (io.graph == nullptr) return io;
    ggml_build_forward_expand(io.graph, io.out);
    for (ggml_tensor * t : {io.dbg_input, io.dbg_block0, io.dbg_mid, io.dbg_last}) {
        if (t == nullptr) continue;
        debug::mark_tensor_for_dump(t);
        ggml_build_forward_expand(io.graph, t);
    }
    return io;
}

void fill_encoder_inputs(const GraniteEncoderIO & io, const GraniteHParams & hp, const std::vector<float> & frames) {
    // Copies as many bytes as the tensor holds, so frames must contain at least its full input
    // width times T floats.
    ggml_backend_tensor_set(io.mel_in, frames.data(), 0, ggml_nbytes(io.mel_in));
    granite_conformer::EncGeometry geo;
    geo.context_size = hp.enc_context_size;
    geo.n_blocks = io.n_blocks;
    // T is read back from the tensor, so the uploaded mask matches the length the graph was built
    // for.
    geo.T = static_cast<int>(io.mel_in->ne[1]);
    geo.dists = io.attention_dists;
    geo.mask = io.last_block_mask;
    geo.zero_pad = io.zero_pad;
    granite_conformer::upload_inputs(geo, hp.enc_max_pos_emb);
}

}  // namespace harkwell::granite
