#pragma once
// The FastConformer side of the encoder-decoder families (Canary, Cohere): their shared encoder and mel
// front-end hyper-parameters with the keys and checks that read them, the front end and encoder weights set
// up at load, and the encoder graph up to each family's own head. The decoder side is encdec_stack.h.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/blocks/conformer.h"
#include "core/encdec/encdec_family.h"
#include "core/encdec/encdec_layer.h"
#include "core/family_setup.h"
#include "core/blocks/fastconformer.h"
#include "core/frontends/frontend_keys.h"
#include "core/key_reader.h"
#include "core/loader.h"
#include "core/frontends/mel_frontend.h"
#include "core/model_weights.h"
#include "core/weights.h"
#include "ggml.h"
#include "harkwell.h"

struct gguf_context;

namespace harkwell::encdec {

// The encoder ("stt.<family>.encoder.*") and front-end ("stt.frontend.*") values; each family's record adds
// its decoder and tokens.
struct EncoderHParams : core::FrontendHParams {
    int32_t encoder_n_layers = 0;
    int32_t encoder_d_model = 0;
    int32_t encoder_n_heads = 0;
    int32_t encoder_d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0;
    bool use_bias = false;  // read and kept; the blocks need every bias whatever it says
};

// The tensors both families hold under these names; each adds its projection and head.
struct EncDecWeights {
    conformer::PreEncodeView pre_encode;
    std::vector<fastconformer::Block> blocks;
    ggml_tensor * token_embd = nullptr;  // [E, V]
    ggml_tensor * pos_enc = nullptr;     // [E, P]
    ggml_tensor * embed_norm_w = nullptr, * embed_norm_b = nullptr;
    std::vector<PrenormLayer> dec_blocks;
    ggml_tensor * final_norm_w = nullptr, * final_norm_b = nullptr;
    ggml_tensor * head_b = nullptr;  // [V]
};

// Reads "<prefix>n_layers" ... "<prefix>use_bias" (prefix "stt.canary.encoder.") in order through r.
void read_encoder_keys(core::KeyReader & r, const std::string & prefix, bool use_bias_fallback, EncoderHParams & hp);
// Reads the "stt.frontend." keys in order through r; pad_mode is optional ("reflect").
void read_frontend_keys(core::KeyReader & r, EncoderHParams & hp);

// 0, or 4 after "<family>: ..." when an encoder size is not positive or d_model is not a multiple of n_heads.
harkwell_status check_encoder(const EncoderHParams & hp, const char * family);
// 0, or 4 after "<family>: ..." unless the front end is the Hann-window, per-feature normalised log mel that
// the shared front end computes, with sizes inside mel_setup::check_sizes and a power-of-two n_fft.
harkwell_status check_frontend(const EncoderHParams & hp, const char * family);

// 0, or 4 after "<family>: unsupported decoder activation ..." unless relu, silu or swish (what the stack runs).
harkwell_status check_decoder_activation(const std::string & activation, const char * family);

// pos_emb_max_len x factor x hop x 1000 / sample_rate, 0 when any is not positive.
int64_t max_audio_ms(const EncoderHParams & hp);
// Encoder frames of n mel frames after subsampling by `factor` (three stride-2 stages for 8).
int predict_t_enc(int n_frames, int factor);

// The front end of the checked values (tables the file stores replace the computed ones): 0 or 4.
harkwell_status install_mel(const EncoderHParams & hp, const gguf_context * gguf, const std::string & path,
                            const char * family, std::optional<MelFrontend> & out);

// "enc.pre_encode." and "enc.blocks." with every bias and batch norm: 0 or 4 (logged by the binders).
harkwell_status bind_encoder(ggml_context * ctx, const EncoderHParams & hp, const char * family,
                             conformer::PreEncodeView & pre_encode, std::vector<fastconformer::Block> & blocks);
// "dec.embed.token.weight" as the file holds it (its shape unchecked), or null after "<family>: missing tensor".
ggml_tensor * find_token_embedding(ggml_context * ctx, const char * family);
// The token embedding [E, V], "dec.embed.pos_enc" [E, P] and "dec.embed.norm", then n_layers decoder layers and
// "<final_norm>.weight" / ".bias" [E]: 0, or 4 at the first part that does not bind (logged by the binder).
harkwell_status bind_decoder(core::Binder & b, const PrenormNames & layer_names, const char * final_norm, int n_layers,
                             int64_t E, int64_t I, int64_t V, int64_t P, EncDecWeights & w);
// After the weights are on their backends: batch norm folded (eps 1e-5) and, on a CPU primary, the F16
// point-wise weights promoted to F32; what that allocates is kept by `weights`. 0, 4 or 8.
harkwell_status fold_encoder(core::ModelWeights & weights, std::vector<fastconformer::Block> & blocks,
                             const char * family);

// The start of a family's load: its variant (`fallback` when the file names none), invariants, capability and
// language keys, tokenizer and hyper-parameters (`read` (gguf, hp)), then the fixed audio limit of its
// position table. 0 or the first failing step's status.
template <class Model, class Read>
harkwell_status read_keys(Model & m, const Loader & loader, const char * fallback, Read read) {
    if (harkwell_status s = family_setup::read_model_keys(m, loader, fallback, read); s != HARKWELL_OK) return s;
    m.caps.max_audio_ms = max_audio_ms(m.hp);
    m.has_ctx_limits = true;
    m.fixed_max_audio = true;
    return HARKWELL_OK;
}

// The load after a family's keys: the layer counts against the file, the front end, the weights `bind`
// (ctx, hp, w) binds, then the encoder folded. 0, 4 or 8.
template <class Model, class Bind>
harkwell_status load_weights(Model & m, const gguf_context * gguf, const std::string & path,
                             const harkwell_model_load_params * params, const char * family, Bind bind) {
    if (harkwell_status s =
            family_setup::check_layer_counts(gguf, m.hp.encoder_n_layers, m.hp.decoder_n_layers, family);
        s != HARKWELL_OK)
        return s;
    if (harkwell_status s = install_mel(m.hp, gguf, path, family, m.mel); s != HARKWELL_OK) return s;
    if (harkwell_status s =
            m.weights.load(m, path.c_str(), params, family, [&] { return bind(m.weights.ctx, m.hp, m.w); });
        s != HARKWELL_OK)
        return s;
    return fold_encoder(m.weights, m.w.blocks, family);
}

// What a family's encoder graph sets itself.
struct EncoderSpec {
    const char * label = nullptr;  // "<label> encoder: ..." messages
    conformer::ConvPolicy policy;
    int mid_block = -1;            // the block whose output is the middle dump, when 1 <= it < the blocks
    // Over the blocks' output [D, T]: sets out.tap_final and out.output (the decoder's [E, T] input).
    std::function<void(ggml_context *, const fastconformer::EncoderGraph &, EncoderRecord &)> head;
};

// The encoder graph of the 8x, 128-mel geometry the families implement: subsampling and blocks, then the
// family's head. A refused request (logged) leaves graph null.
EncoderRecord build_encoder(ggml_context * ctx, const EncoderHParams & hp,
                            const fastconformer::EncoderWeights & weights, int n_frames, ggml_type flash_kv_type,
                            bool flash, const EncoderSpec & spec);

}  // namespace harkwell::encdec
