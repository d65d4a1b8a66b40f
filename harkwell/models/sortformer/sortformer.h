#pragma once
// Sortformer speaker diarisation: a FastConformer encoder, a post-LN transformer and a sigmoid head give, for
// every encoder frame, the probability that each of up to max_speakers speakers talks. It always runs in
// streaming fashion: chunks of mel frames pass the network together with a speaker cache (frames chosen to
// represent each speaker) and a FIFO of the latest frames. No text; the result is a list of speaker segments.
// The same pieces diarise for the Parakeet multi-talker mode from a diariser embedded in a Parakeet file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/blocks/conformer.h"
#include "core/blocks/fastconformer.h"
#include "core/frontends/frontend_keys.h"
#include "core/frontends/mel_frontend.h"
#include "core/model.h"
#include "core/model_weights.h"
#include "ggml.h"

struct gguf_context;
struct ggml_backend_sched;

namespace harkwell::sortformer {

inline constexpr const char * k_default_variant = "diar_streaming_sortformer_4spk-v2.1";

extern const ArchOps arch;

struct SortformerHParams : core::FrontendHParams {
    int32_t max_speakers = 0;  // S
    int32_t frame_hop = 0;     // samples per output frame
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t enc_conv_kernel = 0;
    int32_t enc_subsampling_factor = 0;  // u, mel frames per encoder frame
    int32_t enc_subsampling_channels = 0;
    int32_t enc_feat_in = 0;
    int32_t enc_pos_emb_max_len = 0;
    std::string enc_conv_norm_type;
    int32_t tf_n_layers = 0;
    int32_t tf_d_model = 0;
    int32_t tf_n_heads = 0;
    int32_t tf_d_ff = 0;
    std::string tf_activation;
    bool tf_pre_ln = false;
    int32_t stream_chunk_len = 0;
    int32_t stream_spkcache_len = 0;
    int32_t stream_fifo_len = 0;
    int32_t stream_spkcache_update_period = 0;
};

// The FastConformer encoder as core's builders read it.
struct ConformerView {
    fastconformer::Dims dims;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0;
    int32_t n_mels = 0;
    bool xscaling = true;
    conformer::PreEncodeView pre_encode;
    std::vector<fastconformer::Block> blocks;
};

struct SortformerTfBlock {
    ggml_tensor * norm_1_w = nullptr;
    ggml_tensor * norm_1_b = nullptr;
    ggml_tensor * q_w = nullptr;
    ggml_tensor * q_b = nullptr;
    ggml_tensor * k_w = nullptr;
    ggml_tensor * k_b = nullptr;
    ggml_tensor * v_w = nullptr;
    ggml_tensor * v_b = nullptr;
    ggml_tensor * out_w = nullptr;
    ggml_tensor * out_b = nullptr;
    ggml_tensor * norm_2_w = nullptr;
    ggml_tensor * norm_2_b = nullptr;
    ggml_tensor * ff_in_w = nullptr;
    ggml_tensor * ff_in_b = nullptr;
    ggml_tensor * ff_out_w = nullptr;
    ggml_tensor * ff_out_b = nullptr;
};

struct SortformerWeights {
    ggml_tensor * enc_proj_w = nullptr;  // [E, D]
    ggml_tensor * enc_proj_b = nullptr;  // [D]
    std::vector<SortformerTfBlock> tf_blocks;
    ggml_tensor * fc1_w = nullptr;       // [D, D]
    ggml_tensor * fc1_b = nullptr;
    ggml_tensor * single_spk_head_w = nullptr;  // [D, S]
    ggml_tensor * single_spk_head_b = nullptr;
    ggml_tensor * spk_head_w = nullptr;  // [2D, S], checked, never read
    ggml_tensor * spk_head_b = nullptr;
};

class SortformerModel : public harkwell_model {
public:
    SortformerHParams hp;
    ConformerView conf;
    SortformerWeights w;
    core::ModelWeights weights;  // descriptors, weight buffer, backends; keeps the folded batch norms
    std::optional<MelFrontend> frontend;
};

struct SortformerStreamParams {
    int32_t chunk_len = 0;
    int32_t chunk_left_context = 1;
    int32_t chunk_right_context = 1;
    int32_t fifo_len = 0;
    int32_t spkcache_len = 0;
    int32_t spkcache_update_period = 0;
    int32_t sil_frames_per_speaker = 3;
    float sil_threshold = 0.2f;
    float score_floor = 0.25f;
    float latest_frame_boost = 0.05f;
    float strong_boost_share = 0.75f;
    float weak_boost_share = 1.5f;
    float min_pos_share = 0.5f;
    int32_t first_chunk_frames = 0;    // buffered mode: mel frames of the first chunk; 0 = regular mode
    int32_t chunk_overlap_frames = 0;  // buffered mode: mel frames re-read before each later chunk
    int32_t drop_leading_frames = 0;   // buffered mode: encoder frames dropped from each later chunk
};

struct SortformerStreamState {
    std::vector<float> spkcache;        // spkcache_frames x D_enc
    std::vector<float> spkcache_preds;  // rows of S, meaningful while spkcache_preds_valid
    int32_t spkcache_frames = 0;
    bool spkcache_preds_valid = false;
    std::vector<float> fifo;            // fifo_frames x D_enc
    std::vector<float> fifo_preds;      // rows of S
    int32_t fifo_frames = 0;
    std::vector<float> mean_sil_emb;    // D_enc
    int64_t n_sil_frames = 0;
    std::vector<float> out_preds;       // out_frames rows of S
    int32_t out_frames = 0;
    int32_t compress_calls = 0;
};

struct DiarStreamScratch {
    ggml_context * ctx = nullptr;  // the current chunk's descriptors
    std::vector<float> pos_emb;
    std::vector<float> pos_freq;
    SortformerStreamState state;
    std::vector<float> chunk_mel;
    std::vector<float> chunk_emb;
    std::vector<float> concat;
    std::vector<float> preds;

    DiarStreamScratch() = default;
    DiarStreamScratch(const DiarStreamScratch &) = delete;
    DiarStreamScratch & operator=(const DiarStreamScratch &) = delete;
    ~DiarStreamScratch();
};

class SortformerSession : public harkwell_session {
public:
    std::vector<float> mel;  // mel-major
    DiarStreamScratch scratch;
};

// A diariser inside another model's file: its tensors live in that model's weight context.
struct SortformerEmbedded {
    SortformerHParams hp;
    ConformerView conf;
    SortformerWeights w;
};

// ---- model (hparams.cpp, load.cpp) ----
bool accepts_ext_kind(const harkwell_model * model, harkwell_ext_slot slot, uint32_t kind);
harkwell_status run_validate(harkwell_session * session, const harkwell_run_params * params);
void apply_family_invariants(harkwell_model & model);
// 1 for a null context; 4 after a line naming the key for a missing, mistyped or unusable value.
harkwell_status read_sortformer_hparams(const gguf_context * gguf, SortformerHParams & hp);
void fill_conformer_view(const SortformerHParams & hp, ConformerView & conf);
MelConfig mel_config(const SortformerHParams & hp);
harkwell_status load_conformer_weights(ggml_context * ctx, ConformerView & conf, const std::string & prefix);
harkwell_status build_sortformer_weights(ggml_context * ctx, const SortformerHParams & hp, SortformerWeights & w,
                                         const std::string & prefix);
// 0, 8 when the context or buffer cannot be made, 4 for unusable statistics.
harkwell_status fuse_conformer_bn_core(std::vector<fastconformer::Block> & blocks, ggml_backend * backend,
                                       ggml_context *& out_ctx, ggml_backend_buffer *& out_buffer);

// ---- streaming (stream.cpp, compress.cpp) ----
// The preset (0 model, 1 very_high_latency, 2 high_latency, 3 low_latency) and the environment overrides.
SortformerStreamParams resolve_stream_params(const SortformerHParams & hp, int32_t preset);
harkwell_status run_diar_streaming_core(DiarStreamScratch & scratch, const SortformerHParams & hp,
                                        const ConformerView & conf, const SortformerWeights & w,
                                        const char * backend_name, ggml_backend_sched * sched, int32_t n_threads,
                                        const SortformerStreamParams & params, const float * mel, int32_t n_mels,
                                        int32_t n_frames, harkwell_session * session);
void streaming_update_sync(SortformerStreamState & st, const SortformerStreamParams & params, int32_t S,
                           int32_t D, const float * chunk_emb, int32_t T, const float * preds, int32_t v, int32_t lc,
                           int32_t rc);
void fill_rel_pos_emb(std::vector<float> & table, std::vector<float> & freq, int32_t L, int32_t D);
ggml_tensor * tf_block(ggml_context * ctx, const SortformerTfBlock & b, ggml_tensor * x, int32_t D, int32_t n_heads,
                       int32_t v);
// Encoder frames [E, v] (already through the conformer) -> probabilities [S, v].
ggml_tensor * diar_head(ggml_context * ctx, const SortformerWeights & w, const SortformerHParams & hp,
                        ggml_tensor * enc);
void compress_spkcache(SortformerStreamState & st, const SortformerStreamParams & params, int32_t S, int32_t D);
void boost_topk_scores(std::vector<float> & scores, int32_t n, int32_t S, int32_t k, float scale);

// ---- run (run.cpp) ----
harkwell_status run(harkwell_session * session, const float * samples, int32_t n, const harkwell_run_params * params);
void probs_to_speaker_segments(harkwell_session & session, const float * probs, int32_t n_frames, int32_t S,
                               double frame_ms, float threshold);
// The whole utterance through the encoder at once (no cache, no FIFO): probabilities, rows of S.
harkwell_status offline_probs(harkwell_session & session, const SortformerHParams & hp, const ConformerView & conf,
                              const SortformerWeights & w, const std::vector<ggml_backend *> & backends,
                              const char * backend_name, const float * mel, int32_t n_mels, int32_t n_frames,
                              std::vector<float> & out, int32_t & out_frames);
harkwell_status init_embedded_diarizer(const gguf_context * gguf, ggml_context * ctx, const std::string & prefix,
                                       SortformerEmbedded & emb);
harkwell_status fuse_embedded_diar_bn(SortformerEmbedded & emb, ggml_backend * backend, ggml_context *& out_ctx,
                                      ggml_backend_buffer *& out_buffer);
// Encoder frames of the diariser's output for n mel frames: min(ceil(n / u), out_frames).
int32_t output_frames(const SortformerHParams & hp, int32_t n_mel_frames, int32_t out_frames);

}  // namespace harkwell::sortformer
