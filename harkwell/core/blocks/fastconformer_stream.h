#pragma once
// Cache-aware streaming through the FastConformer assembly: one chunk of mel frames is encoded once, with
// per-layer caches carried from chunk to chunk by the caller (the last attention inputs, or keys and values,
// and the last convolution frames). Causal subsampling; the chunk's first frames may be dropped (they
// only re-create the subsampling context). Builders only add nodes; shapes are ggml order.
#include <cstdint>
#include <functional>
#include <vector>

#include "core/blocks/fastconformer.h"

namespace harkwell::fastconformer {

// Per-layer cache tensors, indexed by block. The caller owns the inputs (kept in its own buffer between
// chunks) and the memoized positional projections; the builder fills the outputs, which the caller copies
// back into the inputs after the compute.
struct StreamCacheIO {
    std::vector<ggml_tensor *> in_channel;  // [D, Tc] attention inputs of the previous frames
    std::vector<ggml_tensor *> in_time;     // [Kc, D] convolution frames (only read with a causal convolution)
    std::vector<ggml_tensor *> in_k;        // [D, Tc] keys and values: used when both hold one entry per block
    std::vector<ggml_tensor *> in_v;
    std::vector<ggml_tensor *> pos_proj;    // [D, P] Wpos x table per block, valid for pos_proj_len rows
    int64_t pos_proj_len = -1;

    std::vector<ggml_tensor *> out_channel;  // filled by the builder; null entries were not made
    std::vector<ggml_tensor *> out_time;
    std::vector<ggml_tensor *> out_k;
    std::vector<ggml_tensor *> out_v;
};

struct StreamEncoderParams {
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t conv_kernel = 0;
    bool xscaling = false;
    int32_t conv_left = -1;  // either < 0: symmetric, and the convolution cache is not used
    int32_t conv_right = -1;
    bool batch_norm = true;
    conformer::ConvPolicy policy;  // causal_pre_encode is forced on
    int32_t drop_extra = 0;        // subsampled frames dropped at the front
    bool kv_cache = true;          // keys and values cached (when given) rather than attention inputs
    int graph_size = 8192;
    const char * name_prefix = "stream.enc.pre_encode";
    const char * label = "conformer stream";
    // Between the subsampling (and drop) and the first block; must keep T.
    std::function<ggml_tensor *(ggml_context *, ggml_tensor *)> after_subsampling;
};

struct StreamEncoderGraph {
    ggml_tensor * mel_in = nullptr;        // "stream.mel.in" F32 [n_mel_frames, n_mels]
    ggml_tensor * pos_emb = nullptr;       // "stream.pos_emb.in" F32 [D, Tc + 2T - 1]; null when memoized
    ggml_tensor * chunked_mask = nullptr;  // "stream.attn.chunked_mask.in" F32 [Tc + T, T] (streaming_chunk_mask)
    ggml_tensor * pre_encode_out = nullptr;
    ggml_tensor * enc_final = nullptr;     // "enc.final" [D, T, 1]; null when the build failed (logged)
    ggml_cgraph * graph = nullptr;         // holds the cache copies; the caller expands it from its output
    bool kv_mode = false;
    int64_t T = 0;                         // new frames
    int64_t Tc = 0;                        // cached frames
};

StreamEncoderGraph build_encoder_streaming(ggml_context * ctx, const EncoderWeights & weights,
                                           const StreamEncoderParams & params, StreamCacheIO & io,
                                           int64_t n_mel_frames, int64_t n_mels);

// Q rows of K additive key values for a chunk whose queries are the last Q keys: chunks of att_right + 1
// frames (counted from the first cached key), each seeing its own chunk and att_left / chunk earlier ones,
// and no cached key before cache_len - valid_cache. Everything is hidden when att_right < 0.
std::vector<float> streaming_chunk_mask(int64_t K, int64_t Q, int64_t cache_len, int64_t valid_cache, int32_t att_left,
                                        int32_t att_right);

}  // namespace harkwell::fastconformer
