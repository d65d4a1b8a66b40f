#pragma once
// Parakeet: a FastConformer encoder with one of three heads decoded on the host — a token-and-duration
// transducer (tdt), a plain RNN transducer (rnnt) or CTC. Optional parts of the file add a language prompt
// network mixed into the encoder output, speaker kernels and an embedded Sortformer diariser.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/arch.h"
#include "core/blocks/conformer.h"
#include "core/blocks/fastconformer.h"
#include "core/frontends/frontend_keys.h"
#include "core/host_decode.h"
#include "core/frontends/mel_frontend.h"
#include "core/model.h"
#include "core/model_weights.h"
#include "core/tokenizer.h"
#include "ggml-backend.h"
#include "ggml.h"

struct gguf_context;

namespace harkwell::sortformer {
struct SortformerEmbedded;
struct DiarStreamScratch;
}

namespace harkwell::parakeet {

inline constexpr const char * k_default_variant = "tdt-0.6b-v2";

extern const ArchOps arch;

enum HeadKind : int32_t { kTdt = 0, kRnnt = 1, kCtc = 2 };
enum AttStyle : int32_t { kRegular = 0, kChunkedLimited = 1, kChunkedLimitedWithRc = 2 };

struct ParakeetHParams : core::FrontendHParams {
    int32_t head_kind = kTdt;
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0;
    bool use_bias = false;
    bool xscaling = false;
    int32_t att_context_left = -1;
    int32_t att_context_right = -1;
    std::vector<std::pair<int32_t, int32_t>> att_context_size_choices;
    std::vector<int32_t> att_chunk_left_choices;
    std::vector<int32_t> att_chunk_chunk_choices;
    std::vector<int32_t> att_chunk_right_choices;
    int32_t att_context_style = kRegular;
    int32_t conv_context_left = -1;
    int32_t conv_context_right = -1;
    int32_t conv_norm_type = 0;  // 0 batch_norm, 1 layer_norm
    int32_t pre_encode_cache_size = 0;
    int32_t drop_extra_pre_encoded = 0;
    int32_t sampling_frames_first = 0;
    int32_t pred_hidden = 0;
    int32_t pred_n_layers = 0;
    int32_t pred_vocab = 0;
    int32_t joint_hidden = 0;
    int32_t num_extra_outputs = 0;
    std::string joint_activation;
    std::vector<int32_t> durations;
    int32_t max_symbols = 10;
    int32_t ctc_n_classes = 0;
    bool has_prompt = false;
    int32_t num_prompts = 0;
    int32_t prompt_hidden = 0;
    std::string prompt_field;
    std::string prompt_activation;
    std::vector<std::string> dictionary_locales;
    std::vector<int32_t> dictionary_indices;
    int32_t auto_id = -1;
    bool has_spk_kernel = false;
    std::string spk_kernel_type;
    std::vector<int32_t> spk_kernel_layers;
    bool add_bg_spk_kernel = false;
};

struct ParakeetSpkKernel {
    int32_t layer = 0;
    bool has_bg = false;
    ggml_tensor * w0 = nullptr;
    ggml_tensor * b0 = nullptr;
    ggml_tensor * w3 = nullptr;
    ggml_tensor * b3 = nullptr;
    ggml_tensor * bg_w0 = nullptr;
    ggml_tensor * bg_b0 = nullptr;
    ggml_tensor * bg_w3 = nullptr;
    ggml_tensor * bg_b3 = nullptr;
};

struct ParakeetWeights {
    conformer::PreEncodeView pre_encode;
    std::vector<fastconformer::Block> blocks;
    ggml_tensor * pred_embed = nullptr;
    struct Lstm {
        ggml_tensor * wx = nullptr;
        ggml_tensor * wh = nullptr;
        ggml_tensor * bias = nullptr;
    };
    std::vector<Lstm> pred_lstm;
    ggml_tensor * joint_enc_w = nullptr;
    ggml_tensor * joint_enc_b = nullptr;
    ggml_tensor * joint_pred_w = nullptr;
    ggml_tensor * joint_pred_b = nullptr;
    ggml_tensor * joint_out_w = nullptr;
    ggml_tensor * joint_out_b = nullptr;
    ggml_tensor * ctc_w = nullptr;
    ggml_tensor * ctc_b = nullptr;
    ggml_tensor * prompt_w0 = nullptr;
    ggml_tensor * prompt_b0 = nullptr;
    ggml_tensor * prompt_w2 = nullptr;
    ggml_tensor * prompt_b2 = nullptr;
    std::vector<ParakeetSpkKernel> spk_kernels;
};

// One decoded token: never the blank. frame is the encoder frame it was emitted at.
struct TdtToken {
    int32_t token = 0;
    float confidence = 0.0f;
    int32_t frame = 0;
    int32_t duration = 1;
};

// Host copies of the head, made once at load.
struct HostDecoderWeights {
    int32_t head_kind = kTdt;
    int32_t pred_hidden = 0;  // H
    int32_t pred_vocab = 0;   // V, the last id is the blank
    std::vector<float> embed;  // [V x H]
    std::vector<host_decode::LstmLayer> layers;
    host_decode::Joint joint;
    int32_t n_classes = 0;  // CTC: vocabulary + blank
    int32_t d_enc = 0;
    std::vector<float> ctc_weight;  // [C x D]
    std::vector<float> ctc_bias;    // [C]
    std::vector<int32_t> durations;
    int32_t max_symbols = 0;  // <= 0: no limit
    int32_t blank_id = 0;
};

class ParakeetModel : public harkwell_model {
public:
    ParakeetModel();
    ~ParakeetModel() override;
    const Tokenizer * tokenizer() const override { return &tok; }
    Tokenizer tok;
    ParakeetHParams hp;
    ParakeetWeights w;
    core::ModelWeights weights;  // descriptors, weight buffer, backends; keeps the folded and promoted tensors
    std::optional<MelFrontend> mel;
    HostDecoderWeights host_decoder;
    std::unique_ptr<sortformer::SortformerEmbedded> diarizer;
    std::optional<MelFrontend> diar_mel;
};

// Cache-aware streaming state of one stream (or one speaker of a multi-talker run). Moves carry the tensor
// lists and copy the context and buffer handles: the record never frees them, release() does.
struct ParakeetStreamingCaches {
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    std::vector<ggml_tensor *> last_channel;  // [D, att_context_left] per layer
    std::vector<ggml_tensor *> last_time;     // [k - 1, D]
    std::vector<ggml_tensor *> last_k;        // [D, att_context_left]
    std::vector<ggml_tensor *> last_v;
    ggml_context * pos_proj_ctx = nullptr;
    ggml_backend_buffer_t pos_proj_buffer = nullptr;
    std::vector<ggml_tensor *> pos_proj;  // [D, P] per layer
    int32_t pos_proj_len = -1;
    int32_t channel_len = 0;    // valid frames in the attention caches
    int64_t mel_consumed = 0;   // absolute mel frames consumed
    int64_t pcm_start = 0;      // absolute sample index of the first retained sample
    int32_t att_right = 0;
    int32_t att_left = 0;
    int32_t chunk_shift[2] = {0, 0};       // mel frames consumed by the first / every later chunk
    int32_t chunk_mel_frames[2] = {0, 0};  // mel frames handed to them (later ones with the pre-encode cache)
    int32_t chunk_drop[2] = {0, 0};        // subsampled frames dropped from them
    bool first_chunk = true;
    int32_t chunk_index = 0;
    bool initialized = false;

    void release();
};

struct ParakeetStreamingDecoderState {
    host_decode::LstmState lstm;
    int32_t last_token = -1;
    int64_t frame_offset = 0;  // encoder frames decoded so far
};

class ParakeetSession : public harkwell_session {
public:
    ParakeetSession();
    ~ParakeetSession() override;
    std::vector<float> features;
    std::vector<float> pos_emb_host;
    std::vector<float> enc_out_host;
    std::vector<TdtToken> raw_tokens;
    std::unique_ptr<sortformer::DiarStreamScratch> diar_scratch;

    // Streaming (stream.cpp): the retained audio, the decoder carried from window to window and the
    // buffered window bookkeeping, in samples.
    std::vector<float> pcm;
    int64_t total_samples = 0;
    harkwell_run_params stream_run_params{};
    std::string stream_language;  // what stream_run_params.language points at
    ParakeetStreamingCaches caches;
    ParakeetStreamingDecoderState decoder;
    int32_t window_left_frames = 0, window_chunk_frames = 0, window_right_frames = 0;
    int64_t window_left_samples = 0, window_chunk_samples = 0, window_right_samples = 0;
    int64_t window_end = 0, window_left = 0, window_chunk = 0, window_right = 0;
    bool first_window_done = false;
    int32_t window_index = 0;
    bool buffered = false;
};

// What one multi-talker pass tells the encoder about its target speaker.
struct MultitalkerPass {
    uint8_t mode = 1;  // 0 mask the log-mel features by activity, 1 speaker-kernel supervision
    float threshold = 0.5f;
    float fill_value = -16.6355f;
    std::vector<float> spk_probs;  // per encoder frame
    std::vector<float> bg_probs;
    std::vector<int32_t> frames;   // encoder frames kept, ascending (mode 1)
};

// One speaker's transcript during a multi-talker run.
struct SpeakerDecode {
    int32_t speaker = 0;
    std::vector<TokenEntry> tokens;
    std::vector<WordEntry> words;
    std::vector<SegmentEntry> segments;
    std::string text;
    std::string raw_text;
};

// ---- model (hparams.cpp, load.cpp) ----
void apply_family_invariants(harkwell_model & model);
// 1 null context; 4 after a line naming the key.
harkwell_status read_parakeet_hparams(const gguf_context * gguf, ParakeetHParams & hp);
// Mel bins left after the subsampling (causal for chunked_limited models).
int64_t freq_bins(const ParakeetHParams & hp);
// 1 null context; 4 after a line naming the tensor.
harkwell_status build_parakeet_weights(ggml_context * ctx, ParakeetHParams & hp, ParakeetWeights & w);
bool accepts_ext_kind(const harkwell_model * model, harkwell_ext_slot slot, uint32_t kind);

// ---- host decoding (decode.cpp) ----
harkwell_status build_host_decoder_weights(const ParakeetHParams & hp, const ParakeetWeights & w,
                                           HostDecoderWeights & out);
harkwell_status decode_tdt_greedy(const HostDecoderWeights & dw, const float * enc, int n_frames, int d_enc,
                                  std::vector<TdtToken> & out);
harkwell_status decode_rnnt_greedy(const HostDecoderWeights & dw, const float * enc, int n_frames, int d_enc,
                                   std::vector<TdtToken> & out);
harkwell_status decode_ctc_greedy(const HostDecoderWeights & dw, const float * enc, int n_frames, int d_enc,
                                  std::vector<TdtToken> & out);
// One chunk of a stream: state and last token carry over and are committed only on success.
harkwell_status decode_rnnt_greedy_streaming(const HostDecoderWeights & dw, const float * enc, int n_frames,
                                             int d_enc, host_decode::LstmState & state, int32_t & last_token,
                                             int32_t frame_offset, std::vector<TdtToken> & out);

// ---- transcript assembly (assemble.cpp) ----
bool is_strippable_special(const Tokenizer & tok, int32_t id);
void normalize_transcript_whitespace(std::string & text);
int build_result_from_raw_tokens(ParakeetSession & s, const ParakeetModel & m, const harkwell_run_params & params);

// ---- runs (run.cpp) ----
// Encoder frames after the three stride-2 stages (causal for chunked_limited).
int64_t encoder_frames(const ParakeetHParams & hp, int64_t n_mel_frames);
// [d, P] table, row p for the offset centre - p.
void fill_pos_emb(const ParakeetHParams & hp, int64_t P, std::vector<float> & out);
// M x M additive chunked-attention mask; rows are queries.
void fill_chunked_mask(const ParakeetHParams & hp, int64_t M, std::vector<float> & out);
// x + the layer-0 speaker kernels of x (weighted by the activity masks when given); [D, T] in and out.
ggml_tensor * apply_spk_kernel_injection(ggml_context * ctx, const ParakeetWeights & w, ggml_tensor * x,
                                         ggml_tensor * spk, ggml_tensor * bg);
// The prompt network over the encoder output and a one-hot [num_prompts, T, B, 1].
ggml_tensor * apply_prompt_network(ggml_context * ctx, const ParakeetModel & m, ggml_tensor * enc, ggml_tensor * one_hot);
int32_t resolve_prompt_id(const ParakeetHParams & hp, const char * language);
bool fill_prompt_one_hot(std::vector<float> & out, int P, int T, int B, const std::vector<int32_t> & ids);
harkwell_status run(harkwell_session * session, const float * samples, int32_t n, const harkwell_run_params * params);
harkwell_status run_batch(harkwell_session * session, const float * const * pcm, const int32_t * counts, int32_t n,
                          const harkwell_run_params * params);
harkwell_status run_one_shot_inner(ParakeetSession & s, const ParakeetModel & m, const float * pcm, int32_t n,
                                   const harkwell_run_params & params, const MultitalkerPass * pass = nullptr);

// ---- streaming (stream.cpp) ----
harkwell_status stream_validate(harkwell_session * session, const harkwell_run_params * params,
                                const harkwell_stream_params * stream);
harkwell_status stream_begin(harkwell_session * session, const harkwell_run_params * params,
                             const harkwell_stream_params * stream);
harkwell_status stream_feed(harkwell_session * session, const float * samples, int32_t n, harkwell_stream_update * update);
harkwell_status stream_finalize(harkwell_session * session, harkwell_stream_update * update);
harkwell_status stream_reset(harkwell_session * session);
// T x T additive mask of a buffered window: chunks of `chunk` frames seeing `left` frames before their chunk
// start and `right` after its end, among the first n_valid frames.
void fill_rc_mask(std::vector<float> & mask, int T, int left, int chunk, int right, int n_valid);
// Cache-aware pieces shared with the multi-talker passes. init_streaming_caches creates the per-layer cache
// tensors once (1 for degenerate sizes, 7 / 8 when they cannot be made); emit_streaming_chunk encodes one chunk
// of channel-major mel (num_mels rows of n_frames), carries the caches, decodes the new frames and, on
// success, advances mel_consumed and frame_offset. Masks may be null (n_mask 0).
harkwell_status init_streaming_caches(ParakeetSession & s, const ParakeetModel & m);
void reset_streaming_decoder_state(ParakeetSession & s, const ParakeetModel & m);
void clear_streaming_caches(ParakeetStreamingCaches & c);
harkwell_status emit_streaming_chunk(ParakeetSession & s, const ParakeetModel & m, const float * mel, int n_frames,
                                     int drop_frames, int advance_frames, const float * spk_mask, const float * bg_mask,
                                     int n_mask);
// Encodes pcm[0..n) as one window with chunked attention (L, C, R encoder frames); rows of d into enc_out_host.
harkwell_status encode_buffered_window(ParakeetSession & s, const ParakeetModel & m, const float * pcm, int32_t n,
                                       int L, int C, int R, int valid_frames, int & T);

// ---- multi-talker (multitalker.cpp) ----
harkwell_status run_multitalker(ParakeetSession & s, const ParakeetModel & m, const float * pcm, int32_t n,
                                const harkwell_run_params & params);
// From diariser probabilities (frame-major rows of n_spk, E frames of frame_ms): the passes of every active
// speaker (one whole-utterance pass each when offline, else the streaming passes) and the merged,
// speaker-attributed result. 1 when frame_ms is below one millisecond.
harkwell_status multitalker_from_probs(ParakeetSession & s, const ParakeetModel & m, const float * pcm, int32_t n,
                                       const harkwell_run_params & params, const std::vector<float> & probs,
                                       int32_t E, int32_t n_spk, double frame_ms, uint8_t mode, bool offline = true);
// Chunk by chunk with cache-aware state per speaker: a chunk is encoded and decoded for a speaker only when the
// diariser hears them in it or a neighbouring chunk. Appends one decode per speaker with tokens.
harkwell_status run_streaming_passes(ParakeetSession & s, const ParakeetModel & m, const float * pcm, int32_t n,
                                     const harkwell_run_params & params, const std::vector<float> & probs, int32_t E,
                                     int32_t n_spk, const std::vector<int32_t> & active, bool kernel_mode,
                                     std::vector<SpeakerDecode> & out, int64_t & front_us, int64_t & encoder_us,
                                     int64_t & decoder_us);
// Mode 1: the frames of every chunk of J frames heard in itself or a neighbour (the last reaches one past E).
std::vector<int32_t> kept_frames(const std::vector<float> & spk_probs, int32_t E, int32_t J);
void merge_speaker_decodes(ParakeetSession & s, const std::vector<SpeakerDecode> & decodes);
harkwell_status decode_and_populate(ParakeetSession & s, const ParakeetModel & m, const harkwell_run_params & params,
                                    const float * enc, int T, int d);

}  // namespace harkwell::parakeet
