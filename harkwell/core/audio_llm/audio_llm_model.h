#pragma once
// The records the audio-LLM families build on: a loaded model's tokenizer, weights, packed feed-forward
// matrices and decoder layer views, a session's two decoder caches, and the encoder block of the Whisper
// kind several of them bind. Each family adds its own hyper-parameters, weights and front end.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/audio_llm/audio_llm.h"
#include "core/audio_llm/audio_llm_load.h"
#include "core/blocks/causal_lm.h"
#include "core/frontends/frontend_keys.h"
#include "core/model.h"
#include "core/model_weights.h"
#include "core/tokenizer.h"
#include "core/blocks/transformer.h"
#include "ggml.h"

namespace harkwell::audio_llm {

// One pre-norm encoder block with layer-norm biases; a projection without a bias keeps its slot null.
using EncoderBlock = transformer::EncoderBlockView;

class Model : public harkwell_model {
public:
    const Tokenizer * tokenizer() const override { return &tok; }

    Tokenizer tok;
    core::ModelWeights weights;                   // context, buffer and backends
    causal_lm::PackedGateUpHandles packed;        // freed before the backends it lives on
    std::vector<causal_lm::BlockView> dec_views;  // one per decoder layer

    // The family's gated layers packed into dec_views: 0, or 4 when the packing fails (logged).
    harkwell_status pack_layers(const std::vector<causal_lm::GatedBlock> & layers, const DecoderHParams & dec,
                                const char * family) {
        return causal_lm::pack_decoder_views(backend, dec.hidden_size, dec.intermediate_size, layers, packed,
                                             dec_views, family)
                   ? HARKWELL_OK
                   : HARKWELL_ERR_GGUF_LOAD;
    }

    // The decoder over dec_views with these hyper-parameters; the head is token_embd unless `output` is given.
    DecoderView view_of(const DecoderHParams & dec, ggml_tensor * token_embd, ggml_tensor * output_norm,
                        ggml_tensor * output = nullptr, bool raise_head_precision = false) const {
        return {.token_embd = token_embd, .output_norm = output_norm, .output = output, .layers = dec_views,
                .params = {.n_heads = dec.n_heads, .n_kv_heads = dec.n_kv_heads, .head_dim = dec.head_dim,
                           .n_ctx_orig = dec.max_position_embeddings, .rms_eps = dec.rms_norm_eps,
                           .rope_theta = dec.rope_theta},
                .raise_head_precision = raise_head_precision};
    }
};

// The single-utterance cache, the batched one with its geometry, and the fused-attention switches.
class Session : public harkwell_session {
public:
    causal_lm::KvCache kv;
    causal_lm::KvCache kv_batched;
    int32_t kv_batched_n = 0;
    int32_t kv_batched_ctx = 0;
    bool enc_use_flash = true;
    bool dec_use_flash = true;
};

// The init_context of a family whose sessions are a Session with nothing more to open: new_session with the
// encoder's fused attention on as EncOn and a cache of KvPositions.
template <class S, class M, const ArchOps & Ops, bool EncOn, int KvPositions>
harkwell_status session_entry(harkwell_model * model, const harkwell_session_params * params,
                              harkwell_session ** out) {
    return new_session<S, M>(Ops, model, params, out, EncOn, KvPositions);
}

}  // namespace harkwell::audio_llm
